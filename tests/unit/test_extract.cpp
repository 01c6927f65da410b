// The folder builder, the two writers and the checks on entries.
#include <string.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "archive.h"
#include "extract.h"
#include "fixture.h"
#include "main.h"
#include "platform.h"

namespace {

std::string Seps(size_t n)
{
    return std::string(n, kPathSep);
}

class BuilderTest : public testing::Test {
protected:
    std::string dir;  // the archive's directory
    size_t cwd_len;

    void SetUp() override
    {
        dir = ScratchFolder("Games\\Kestovar\\data");
        EnterArchiveDir(dir);
        cwd_len = dir.size();
    }

    // Runs the builder on name as ExtractEntry would, and returns the name
    // as it is afterwards.
    std::string Build(const char *name)
    {
        char entry_name[kNameSize];
        snprintf(entry_name, sizeof entry_name, "%s", name);
        snprintf(running_path, kPathSize, "%s", dir.c_str());
        ClearMadeFolders();
        BuildEntryFolders(entry_name);
        return entry_name;
    }
};

// With the archive at C:\Games\Kestovar\data on Windows the first folder is
// "pak0" and 24 backslashes, then "maps": the output folder's own
// separator, one for each character of the current directory's path, and
// the one before the level.
TEST_F(BuilderTest, OneFolderPerLevelMaskedByTheCurrentDirectory)
{
    EXPECT_EQ("maps\\city\\gate.bsp", Build("maps\\city\\gate.bsp"));
    ASSERT_EQ(2u, made_folders.size());
    EXPECT_EQ("pak0" + Seps(cwd_len + 2) + "maps", made_folders[0]);
    EXPECT_EQ("pak0" + Seps(cwd_len + 2) + "maps" + Seps(1) + "city", made_folders[1]);
    EXPECT_EQ(dir + Native("\\maps\\city"), running_path);
    EXPECT_TRUE(IsFolder(dir + Native("\\pak0\\maps\\city")));
}

TEST_F(BuilderTest, LevelsOfUnusualNames)
{
    struct {
        const char *name;
        std::vector<std::string> folders;  // what follows "pak0" and the mask
        const char *made;                  // the deepest folder made
    } cases[] = {
        {"gate.bsp", {}, "pak0"},
        {"\\maps\\gate.bsp", {Seps(1) + "maps"}, "pak0\\maps"},
        {"maps\\\\city\\gate.bsp", {"maps", "maps" + Seps(2) + "city"}, "pak0\\maps\\city"},
        {"\\\\maps\\gate.bsp", {Seps(1), Seps(2) + "maps"}, "pak0\\maps"},
        {"maps\\city\\", {"maps", "maps" + Seps(1) + "city"}, "pak0\\maps\\city"},
        {"maps/city/gate.bsp", {}, "pak0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.name, Build(c.name)) << "the name is mended after the cuts";
        ASSERT_EQ(c.folders.size(), made_folders.size()) << c.name;
        for (size_t i = 0; i < c.folders.size(); i++)
            EXPECT_EQ("pak0" + Seps(cwd_len + 2) + c.folders[i], made_folders[i]) << c.name;
        EXPECT_TRUE(IsFolder(dir + kPathSep + Native(c.made))) << c.name;
    }
}

class WriterTest : public testing::Test {
protected:
    std::string dir;

    void TearDown() override { ReleaseArchive(); }

    void Open(const std::vector<TestEntry> &entries)
    {
        dir = ScratchFolder();
        EnterArchiveDir(dir);
        std::string path = dir + kPathSep + "pak0.dat";
        WriteFile(path, BuildArchive(entries));
        LoadTestArchive(path);
    }

    std::string Out(const char *name) { return ReadFile(dir + kPathSep + Native(std::string("pak0\\") + name)); }
};

TEST_F(WriterTest, StoredAndCompressedEntries)
{
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31 % 251);
    Open({Stored("maps\\a.bin", big), Compressed("maps\\b.bin", big), Stored("empty", "")});
    testing::internal::CaptureStdout();
    for (int32_t i = 0; i < entry_count; i++)
        ExtractEntry(i);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(big, Out("maps\\a.bin"));
    EXPECT_EQ(big, Out("maps\\b.bin"));
    EXPECT_EQ("", Out("empty"));
    EXPECT_EQ("Writing File #0 " + Native("pak0\\maps\\a.bin") + " ...\n"
              "Writing Compressed File #1 " + Native("pak0\\maps\\b.bin") + " ...\n"
              "Writing File #2 pak0" + kPathSep + "empty ...\n", printed);
}

// The inflated length is stored back into the entry's size, and into that
// field alone: zlib's length type is 64 bits wide on 64-bit Linux.
TEST_F(WriterTest, InflatedLengthIsStoredInTheEntrysSize)
{
    TestEntry e = Compressed("short.txt", "abcabcabc");
    e.size = 4000;
    Open({e, Stored("next", "n")});
    uint32_t packed = Files[0].packed_size;
    testing::internal::CaptureStdout();
    ExtractEntry(0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(9u, Files[0].size);
    EXPECT_EQ(packed, Files[0].packed_size);
    EXPECT_EQ(0u, Files[0].unused);
    EXPECT_STREQ("next", Files[1].name);
    EXPECT_EQ("abcabcabc", Out("short.txt"));
}

}  // namespace
