// LoadArchive on archives it accepts.  The archives it refuses end the
// process; the end-to-end cases cover those.
#include <string.h>

#include <gtest/gtest.h>

#include "archive.h"
#include "fixture.h"
#include "platform.h"

namespace {

class LoadArchiveTest : public testing::Test {
protected:
    void TearDown() override { ReleaseArchive(); }

    void Load(const std::string &bytes)
    {
        std::string dir = ScratchFolder();
        std::string path = dir + kPathSep + "pak0.dat";
        WriteFile(path, bytes);
        LoadTestArchive(path);
    }
};

TEST_F(LoadArchiveTest, MinimalStoredArchive)
{
    std::string bytes = BuildArchive({Stored("a.txt", "hello")});
    ASSERT_EQ(165u, bytes.size());
    Load(bytes);
    ASSERT_EQ(1, entry_count);
    EXPECT_TRUE(HasArchiveMagic(FileHeader->magic));
    EXPECT_EQ(21u, FileHeader->directory_offset);
    EXPECT_EQ(144u, FileHeader->directory_length);
    EXPECT_STREQ("a.txt", Files[0].name);
    EXPECT_EQ(16u, Files[0].data_offset);
    EXPECT_EQ(5u, Files[0].size);
    EXPECT_EQ(0u, Files[0].packed_size);
    // The directory ends exactly at the end of the file: neither flag is set.
    EXPECT_EQ(165, PlatformTell(archive_stream));
    EXPECT_FALSE(feof(archive_stream));
    EXPECT_FALSE(ferror(archive_stream));
}

TEST_F(LoadArchiveTest, EmptyDirectory)
{
    Load(BuildArchive({}));
    EXPECT_EQ(0, entry_count);
    EXPECT_NE(nullptr, Files);
}

TEST_F(LoadArchiveTest, RecordsInOrderWhereverTheDirectoryLies)
{
    std::vector<TestEntry> entries = {Stored("one", "1"), Compressed("two", "22"), Stored("three", "333")};
    for (int after : {-1, 0, 1, 2}) {
        Load(BuildArchive(entries, after));
        ASSERT_EQ(3, entry_count) << after;
        EXPECT_STREQ("one", Files[0].name);
        EXPECT_STREQ("two", Files[1].name);
        EXPECT_NE(0u, Files[1].packed_size);
        EXPECT_STREQ("three", Files[2].name);
        EXPECT_EQ(3u, Files[2].size);
        ReleaseArchive();
    }
}

TEST_F(LoadArchiveTest, UnusedFieldsAndBytesAfterTheNameChangeNothing)
{
    TestEntry e = Stored("a.txt", "hello");
    e.unused = 0xFFFFFFFF;
    e.name = std::string("a.txt") + '\0' + std::string(100, '\xAA');
    Load(BuildArchive({e}, 1 << 30, 0xDEADBEEF));
    ASSERT_EQ(1, entry_count);
    EXPECT_STREQ("a.txt", Files[0].name);
    EXPECT_EQ(5u, Files[0].size);
}

// Only whole records are loaded: the table is never written past its end
// (the sanitizer build would see it), and the last partial record is not an
// entry.
TEST_F(LoadArchiveTest, PartialRecordIsDropped)
{
    Load(BuildArchive({Stored("a", "1"), Stored("b", "2")}, 1 << 30, 0, 143));
    EXPECT_EQ(2, entry_count);
    EXPECT_EQ(2u * 144 + 143, FileHeader->directory_length);
}

}  // namespace
