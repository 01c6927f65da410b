// The run's own new file, made without its name and written through a
// stream (PlatformStartUnnamed), on either system: nothing of it is seen
// until it is named, and then it is the file the ordinary open makes, with
// one name only; a name taken meanwhile is never replaced; dropped, it
// leaves nothing, beside the output folder either.  A path the confined
// writes do not reach makes none.
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code e;
    for (const fs::directory_entry &d : fs::directory_iterator(dir, e))
        names.push_back(d.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlatformStartUnnamed, SeenOnlyWhenNamedAndNeverOverAnother)
{
    struct Case {
        const char *what;
        bool taken_meanwhile;  // another program makes the name before it is given
        bool named;            // else dropped
        int result;
        const char *left;      // what the name holds at the end, or nullptr for nothing
    } cases[] = {
        {"a free name", false, true, 0, "new"},
        {"a name taken while it was written", true, true, -1, "old"},
        {"dropped", false, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        std::string out = ScratchFolder("out");
        fs::create_directory(out + Native("\\sub"));
        ASSERT_EQ(0, PlatformConfineWrites(out.c_str())) << c.what;
        std::string path = out + Native("\\sub\\a.bin");
        FILE *stream = nullptr;
        PlatformAheadFile *file = PlatformStartUnnamed(path.c_str(), 3, &stream);
        ASSERT_NE(nullptr, file) << c.what;
        ASSERT_NE(nullptr, stream) << c.what;
        EXPECT_EQ(3u, fwrite("new", 1, 3, stream)) << c.what;
        EXPECT_EQ(0, PlatformCloseWritten(stream)) << c.what;
        EXPECT_TRUE(Listing(out + Native("\\sub")).empty()) << c.what << ": seen before its name";
        if (c.taken_meanwhile)
            WriteFile(path, "old");
        if (c.named)
            EXPECT_EQ(c.result, PlatformNameAhead(file, path.c_str())) << c.what;
        else
            PlatformDropAhead(file);
        EXPECT_EQ(c.left != nullptr ? std::string(c.left) : "<missing>", ReadFile(path)) << c.what;
        EXPECT_EQ(std::vector<std::string>{"out"}, Listing(fs::path(out).parent_path().string()))
            << c.what << ": a temporary name is left";
        if (c.left != nullptr && !c.taken_meanwhile) {
            std::string plain = out + Native("\\sub\\plain");
            int link = 0;
            FILE *f = PlatformOpenForWriting(plain.c_str(), &link);
            ASSERT_NE(nullptr, f) << c.what;
            fclose(f);
            EXPECT_EQ(fs::status(plain).permissions(), fs::status(path).permissions()) << c.what;
            EXPECT_EQ(1u, fs::hard_link_count(path)) << c.what;
        }
    }
    FILE *stream = nullptr;
    std::string outside = fs::path(ScratchFolder("out")).parent_path().string() + Native("\\a.bin");
    EXPECT_EQ(nullptr, PlatformStartUnnamed(outside.c_str(), 3, &stream)) << "a path outside the confining folder";
    EXPECT_EQ(nullptr, stream);
}

}  // namespace
