// The split of the chosen path and the cut of the archive's directory.
#include <string.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "main.h"
#include "paths.h"
#include "platform.h"

namespace {

struct SplitCase {
    const char *full, *dir, *file, *base, *archive_dir;
};

// Written with backslashes; each platform's separator stands in for them.
const SplitCase kSplitCases[] = {
    {"C:\\Games\\data\\objects.dat", "C:\\Games\\data\\", "objects.dat", "objects", "C:\\Games\\data"},
    {"C:\\Program Files\\Game\\data\\objects.dat", "C:\\Program Files\\Game\\data\\", "objects.dat",
     "objects", "C:\\Program Files\\Game\\data"},
    {"D:\\mods\\bob's.dat", "D:\\mods\\", "bob's.dat", "bob's", "D:\\mods"},
    {"C:\\Games\\data\\objects.big.dat", "C:\\Games\\data\\", "objects.big.dat", "objects", "C:\\Games\\data"},
    {"C:\\Games\\data\\objects", "C:\\Games\\data\\", "objects", "objects", "C:\\Games\\data"},
    {"C:\\my.games\\objects.dat", "C:\\my.games\\", "objects.dat", "objects", "C:\\my.games"},
    {"C:\\objects.dat", "C:\\", "objects.dat", "objects", "C:"},
    {"objects.dat", "", "objects.dat", "objects", "objects.dat"},
    {"C:\\data\\.dat", "C:\\data\\", ".dat", "", "C:\\data"},
    {"C:\\data\\", "C:\\data\\", "", "", "C:\\data"},
};

TEST(SplitChosenPath, WorkedExamples)
{
    for (const SplitCase &c : kSplitCases) {
        char full[kPathSize], dir[kPathSize], file[kPathSize], base[kPathSize];
        snprintf(full, sizeof full, "%s", Native(c.full).c_str());
        SplitChosenPath(full, dir, file, base);
        EXPECT_EQ(Native(c.dir), dir) << c.full;
        EXPECT_EQ(c.file, std::string(file)) << c.full;
        EXPECT_EQ(c.base, std::string(base)) << c.full;
        EXPECT_EQ(Native(c.full), full) << "the full path is left as it was";
    }
}

TEST(SplitChosenPath, LongestPath)
{
    char full[kPathSize], dir[kPathSize], file[kPathSize], base[kPathSize];
    std::string path = Native("C:\\" + std::string(400, 'd') + "\\" + std::string(105, 'f') + ".x");
    ASSERT_EQ(511u, path.size());
    snprintf(full, sizeof full, "%s", path.c_str());
    SplitChosenPath(full, dir, file, base);
    EXPECT_EQ(404u, strlen(dir));
    EXPECT_EQ(std::string(105, 'f'), base);
    EXPECT_EQ(path, full);
}

// The folder kdat extracts into when none is named is the one unpacker
// makes: the directory part and the base name of the same split.
TEST(DefaultOutputFolder, AgreesWithTheSplit)
{
    for (const SplitCase &c : kSplitCases) {
        char folder[kPathSize];
        int result = DefaultOutputFolder(Native(c.full).c_str(), folder, sizeof folder);
        if (c.base[0] == 0) {
            EXPECT_EQ(-1, result) << c.full << ": no base name, no folder";
            EXPECT_STREQ("", folder);
        } else {
            EXPECT_EQ(0, result) << c.full;
            EXPECT_EQ(Native(c.dir) + c.base, folder) << c.full;
        }
    }
    char small[8];
    EXPECT_EQ(-1, DefaultOutputFolder(Native("C:\\data\\objects.dat").c_str(), small, sizeof small));
}

TEST(CutArchiveDir, WorkedExamples)
{
    for (const SplitCase &c : kSplitCases) {
        if (c.file[0] == 0)
            continue;
        char dir[kPathSize];
        snprintf(dir, sizeof dir, "%s", Native(c.full).c_str());
        CutArchiveDir(dir);
        EXPECT_EQ(Native(c.archive_dir), dir) << c.full;
    }
}

// The root of the tree: on Windows a path that opens with a separator keeps
// it; on Linux the root's own separator goes, leaving nothing of the
// directory after the (empty) drive prefix, as "C:\objects.dat" leaves "C:".
TEST(CutArchiveDir, SeparatorAtTheStart)
{
    char dir[kPathSize];
    snprintf(dir, sizeof dir, "%cobjects.dat", kPathSep);
    CutArchiveDir(dir);
    if (kDrivePrefixLen == 0)
        EXPECT_STREQ("", dir);
    else
        EXPECT_EQ(std::string(1, kPathSep) + "objects.dat", dir);
}

TEST(AbsolutePath, RelativeNamesResolveAgainstTheCurrentDirectory)
{
    std::string dir = ScratchFolder("sub");
    std::string top = dir.substr(0, dir.size() - 4);
    ASSERT_EQ(0, PlatformChangeDir(top.c_str()));
    char out[kPathSize];
    struct {
        std::string in, want;
    } cases[] = {
        {"pak0.dat", top + kPathSep + "pak0.dat"},
        {Native("sub\\pak0.dat"), top + kPathSep + Native("sub\\pak0.dat")},
        {Native(".\\sub\\pak0.dat"), top + kPathSep + Native("sub\\pak0.dat")},
        {top + kPathSep + "pak0.dat", top + kPathSep + "pak0.dat"},
        {"", ""},
    };
    for (auto &c : cases) {
        ASSERT_EQ(0, PlatformAbsolutePath(c.in.c_str(), out, sizeof out)) << c.in;
        EXPECT_EQ(c.want, out) << c.in;
    }
    std::string too_long(600, 'x');
    EXPECT_EQ(-1, PlatformAbsolutePath(too_long.c_str(), out, sizeof out));
    EXPECT_STREQ("", out);
}

}  // namespace

namespace {

// The folder builder reads the current directory once for every folder it
// makes; the reading must follow every change, back and forth.
TEST(DriveDir, ReportsTheDirectoryOfTheLastChange)
{
    char start[kPathSize];
    ASSERT_NE(nullptr, PlatformDriveDir(0, start, sizeof start));
    std::string a = ScratchFolder("a");
    std::string b = ScratchFolder("b");
    char buf[kPathSize];
    for (const std::string &dir : {a, b, a, b}) {
        ASSERT_EQ(0, PlatformChangeDir(dir.c_str()));
        EXPECT_EQ(buf, PlatformDriveDir(0, buf, sizeof buf));
        EXPECT_EQ(dir, buf);
        EXPECT_EQ(dir, PlatformDriveDir(0, buf, sizeof buf)) << "asked twice";
    }
    char small[4] = "xyz";
    EXPECT_EQ(nullptr, PlatformDriveDir(0, small, sizeof small));
    EXPECT_STREQ("", small);
    PlatformChangeDir(start);
}

}  // namespace
