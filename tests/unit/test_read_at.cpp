// Positioned reads, from any thread: they must deliver the bytes at any
// offset, say how many came where a read runs past the end, and leave the
// stream's own position where it was.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform.h"

namespace {

std::string Bytes(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 256);
    return s;
}

TEST(PlatformReadAt, ReadsAtOffsetsAndLeavesTheStreamWhereItWas)
{
    std::string dir = ScratchFolder();
    std::string path = dir + Native("\\a.dat");
    const std::string content = Bytes(70000);
    WriteFile(path, content);
    FILE *stream = PlatformOpenForReading(path.c_str());
    ASSERT_NE(nullptr, stream);
    setvbuf(stream, NULL, _IONBF, 0);
    ASSERT_EQ(0, PlatformSeek(stream, 100, SEEK_SET));
    PlatformReader *reader = PlatformOpenReader(stream);
    ASSERT_NE(nullptr, reader);

    struct Case {
        uint64_t offset;
        size_t length;
        size_t read;  // what comes: short at the end of the file
    } cases[] = {
        {0, 16, 16},
        {65535, 4000, 4000},
        {69999, 1, 1},
        {0, 70000, 70000},
        {70000, 0, 0},
        {69999, 2, 1},  // one byte past the end
        {70000, 1, 0},
        {1000000, 8, 0},
        {(uint64_t)1 << 40, 8, 0},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.length + 1, 0);
        EXPECT_EQ(c.read, PlatformReadAt(reader, c.offset, buf.data(), c.length))
            << "offset " << c.offset << ", " << c.length << " bytes";
        if (c.read != 0) {
            EXPECT_EQ(0, memcmp(buf.data(), content.data() + c.offset, c.read)) << "offset " << c.offset;
        }
    }

    // Several threads at once, each at its own offsets.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            char buf[997];
            for (int i = 0; i < 200; i++) {
                uint64_t at = (uint64_t)((t * 7919 + i * 331) % (70000 - sizeof buf));
                if (PlatformReadAt(reader, at, buf, sizeof buf) != sizeof buf ||
                    memcmp(buf, content.data() + at, sizeof buf) != 0)
                    wrong[t]++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(0, wrong[t]) << "thread " << t;

    EXPECT_EQ(100, PlatformTell(stream));
    char next[8];
    ASSERT_EQ(sizeof next, fread(next, 1, sizeof next, stream));
    EXPECT_EQ(0, memcmp(next, content.data() + 100, sizeof next));
    PlatformCloseReader(reader);
    fclose(stream);
}

}  // namespace
