// Files written ahead of their turn by the workers (Windows, under Wine):
// nothing of them is left under any name but their entry's, in the output
// folder or beside it; a name that is taken in any letter case is never
// replaced; a file is named in the folder the ordinary open would find;
// and what the ordinary open would
// reach differently (a last level Windows rewrites, a path too long for
// the ANSI calls) or the disk's room is left to the run's own writes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform.h"

namespace {

const std::string kBytes(40000, 'k');

std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (strcmp(data.cFileName, ".") != 0 && strcmp(data.cFileName, "..") != 0)
            names.push_back(data.cFileName);
    } while (FindNextFileA(h, &data));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Parent(const std::string &path)
{
    return path.substr(0, path.find_last_of('\\'));
}

// The confining folder "out" in a fresh scratch folder, with a folder "sub"
// in it; returns the path of "out".  The temporary names go beside "out".
std::string Confined()
{
    std::string out = ScratchFolder("out");
    CreateDirectoryA((out + "\\sub").c_str(), NULL);
    EXPECT_EQ(0, PlatformConfineWrites(out.c_str()));
    return out;
}

// What the scratch folder holds when nothing but "out" may be in it.
const std::vector<std::string> kOnlyOut = {"out"};

PlatformAheadFile *Ahead(const std::string &path, uint64_t keep_free = 0)
{
    int failed = 1;
    PlatformAheadFile *file = PlatformWriteAhead(path.c_str(), kBytes.data(), kBytes.size(), keep_free, &failed);
    EXPECT_EQ(0, failed) << path;
    return file;
}

// The access list of a file or folder, in the system's text form.
std::string AccessOf(const std::string &path)
{
    PACL dacl;
    PSECURITY_DESCRIPTOR sd;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl,
                              NULL, &sd) != ERROR_SUCCESS)
        return "<unreadable>";
    char *text = NULL;
    std::string s = "<unconvertible>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, NULL)) {
        s = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return s;
}

DWORD LinksOf(const std::string &path)
{
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, 0, NULL);
    BY_HANDLE_FILE_INFORMATION info = {};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return info.nNumberOfLinks;
}

TEST(PlatformWriteAheadOnWindows, UnseenUntilNamedAndThenTheOrdinaryFile)
{
    std::string out = Confined();
    for (const char *name : {"a.bin", "sub\\b.bin", "sub\\\\c.bin", "sub/d.bin"}) {
        std::string path = out + "\\" + name;
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << name;
        EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out)) << name;
        EXPECT_TRUE(Listing(out + "\\sub").empty()) << name;
        ASSERT_EQ(0, PlatformNameAhead(file, path.c_str())) << name;
        EXPECT_EQ(kBytes, ReadFile(path)) << name;
        EXPECT_EQ(kOnlyOut, Listing(Parent(out))) << name << ": a temporary name is left";
        EXPECT_EQ(1u, LinksOf(path)) << name;

        // the same attributes and access entries as a file the ordinary open makes
        std::string plain = out + "\\sub\\plain";
        int link;
        FILE *f = PlatformOpenForWriting(plain.c_str(), &link);
        ASSERT_NE(nullptr, f);
        fclose(f);
        EXPECT_EQ(GetFileAttributesA(plain.c_str()), GetFileAttributesA(path.c_str())) << name;
        EXPECT_EQ(AccessOf(plain), AccessOf(path)) << name;
        DeleteFileA(path.c_str());
        DeleteFileA(plain.c_str());
    }
}

TEST(PlatformWriteAheadOnWindows, DroppedLeavesNothing)
{
    std::string out = Confined();
    PlatformAheadFile *file = Ahead(out + "\\sub\\a.bin");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(2u, Listing(Parent(out)).size()) << "the temporary name beside the folder";
    PlatformDropAhead(file);
    EXPECT_EQ(kOnlyOut, Listing(Parent(out)));
    EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
    EXPECT_TRUE(Listing(out + "\\sub").empty());
}

// Whatever holds the name already, in any letter case, is the ordinary
// open's to meet: it stays as it was, and the file written ahead is gone.
TEST(PlatformNameAheadOnWindows, NeverTakesANameThatIsTaken)
{
    struct Case {
        const char *what;
        const char *there;  // the name that exists, beside "sub\a.bin"'s place
        bool folder;
    } cases[] = {
        {"a file", "a.bin", false},
        {"a file in other letters", "A.BIN", false},
        {"a folder", "a.bin", true},
        {"a folder in other letters", "A.Bin", true},
    };
    for (const Case &c : cases) {
        std::string out = Confined();
        std::string path = out + "\\sub\\a.bin";
        std::string there = out + "\\sub\\" + c.there;
        if (c.folder)
            ASSERT_TRUE(CreateDirectoryA(there.c_str(), NULL)) << c.what;
        else
            WriteFile(there, "old");
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << c.what;
        EXPECT_EQ(-1, PlatformNameAhead(file, path.c_str())) << c.what;
        EXPECT_EQ((std::vector<std::string>{c.there}), Listing(out + "\\sub")) << c.what;
        if (!c.folder) {
            EXPECT_EQ("old", ReadFile(there)) << c.what;
        }
        EXPECT_EQ(kOnlyOut, Listing(Parent(out))) << c.what;
    }
}

// The file is named in the folder the ordinary open would find at its
// turn, or not at all: a file in the folder's place stays as it is, and a
// folder put in place of the first one gets it.  (Under Wine a file takes
// nothing from its folder, so the refusal of a folder whose files would
// inherit other access entries cannot be shown here.)
TEST(PlatformNameAheadOnWindows, NamesInTheFolderTheOrdinaryOpenFinds)
{
    struct Case {
        const char *what;
        void (*change)(const std::string &out);
        int result;
    } cases[] = {
        {"a file in the folder's place",
         [](const std::string &out) {
             ASSERT_TRUE(RemoveDirectoryA((out + "\\sub").c_str()));
             WriteFile(out + "\\sub", "in the way");
         },
         -1},
        {"the folder swapped for another",
         [](const std::string &out) {
             ASSERT_TRUE(MoveFileA((out + "\\sub").c_str(), (out + "\\old").c_str()));
             ASSERT_TRUE(CreateDirectoryA((out + "\\sub").c_str(), NULL));
         },
         0},
    };
    for (const Case &c : cases) {
        std::string out = Confined();
        std::string path = out + "\\sub\\a.bin";
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << c.what;
        c.change(out);
        EXPECT_EQ(c.result, PlatformNameAhead(file, path.c_str())) << c.what;
        EXPECT_EQ(c.result == 0 ? kBytes : "<missing>", ReadFile(path)) << c.what;
        EXPECT_TRUE(Listing(out + "\\old").empty()) << c.what;
        EXPECT_EQ(kOnlyOut, Listing(Parent(out))) << c.what;
    }
}

// What the ordinary open would reach another way, or not at all, and the
// disk's room are left to the run's own writes: nothing is written ahead,
// without a fault of its own.
TEST(PlatformWriteAheadOnWindows, LeavesToTheRunsOwnWrites)
{
    std::string out = Confined();
    struct Case {
        const char *what;
        std::string path;
        uint64_t keep_free;
    } cases[] = {
        {"less room than asked to keep", out + "\\a.bin", UINT64_MAX / 2},
        {"a path outside the confining folder", Parent(out) + "\\a.bin", 0},
        {"a last level ending in a dot, which Windows cuts", out + "\\a.bin.", 0},
        {"a last level ending in a blank", out + "\\sub\\a.bin ", 0},
        {"a character no file name holds", out + "\\a?.bin", 0},
        {"a path longer than the ANSI calls take", out + "\\" + std::string(MAX_PATH - out.size(), 'f'), 0},
    };
    for (const Case &c : cases) {
        int failed = 1;
        EXPECT_EQ(nullptr, PlatformWriteAhead(c.path.c_str(), kBytes.data(), kBytes.size(), c.keep_free, &failed))
            << c.what;
        EXPECT_EQ(0, failed) << c.what;
    }
    EXPECT_EQ(kOnlyOut, Listing(Parent(out)));
    EXPECT_EQ((std::vector<std::string>{"sub"}), Listing(out));
}

// A worker names its file out of turn where nothing has the name yet,
// making the folders on its way that are missing and saying which; what
// it gave is taken back whole, the folders only when empty.  A name taken
// in any letter case, or a level that is a file, is the run's to meet:
// nothing is changed.
TEST(PlatformNameAheadNewOnWindows, NamesOutOfTurnAndIsTakenBack)
{
    struct Case {
        const char *what;
        const char *name;  // beneath "out", which holds "sub"
        const char *there;  // a file that exists before, or nullptr
        int result;
        uint64_t made;
        int undone;  // PlatformUndoAhead of the file and the folders made
        std::vector<std::string> left;  // in "out" after the undo
    } cases[] = {
        {"in a folder that exists", "sub\\a.bin", nullptr, 0, 0, 0, {"sub"}},
        {"in two folders made", "new\\deep\\a.bin", nullptr, 0, 3, 0, {"sub"}},
        {"beneath a folder that exists", "sub\\new\\a.bin", nullptr, 0, 2, 0, {"sub"}},
        {"a name taken", "sub\\a.bin", "sub\\a.bin", -1, 0, 0, {"sub"}},
        {"a name taken in other letters", "sub\\a.bin", "SUB\\A.BIN", -1, 0, 0, {"sub"}},
        {"a level that is a file", "file\\a.bin", "file", -1, 0, 0, {"file", "sub"}},
    };
    for (const Case &c : cases) {
        std::string out = Confined();
        if (c.there != nullptr) {
            std::string there = out + "\\" + c.there;
            CreateDirectoryA(Parent(there).c_str(), NULL);
            WriteFile(there, "old");
        }
        std::string path = out + "\\" + c.name;
        PlatformAheadFile *file = Ahead(path);
        ASSERT_NE(nullptr, file) << c.what;
        uint64_t made = 99;
        EXPECT_EQ(c.result, PlatformNameAheadNew(file, path.c_str(), &made)) << c.what;
        EXPECT_EQ(c.made, made) << c.what;
        PlatformDropAhead(file);
        PlatformEndNamingAhead();
        EXPECT_EQ(kOnlyOut, Listing(Parent(out))) << c.what << ": a temporary name is left";
        if (c.result == 0) {
            EXPECT_EQ(kBytes, ReadFile(path)) << c.what;
            EXPECT_EQ(1u, LinksOf(path)) << c.what;
        } else {
            EXPECT_EQ("old", ReadFile(out + "\\" + c.there)) << c.what;
        }
        EXPECT_EQ(c.undone, PlatformUndoAhead(path.c_str(), c.result == 0, made)) << c.what;
        EXPECT_EQ(c.left, Listing(out)) << c.what;
        if (c.there != nullptr) {
            EXPECT_EQ("old", ReadFile(out + "\\" + c.there)) << c.what;
        }
    }
}

// A folder made by a worker that then holds another entry's file stays:
// its removal fails, and says so.
TEST(PlatformNameAheadNewOnWindows, UndoSaysWhatItCouldNotRemove)
{
    std::string out = Confined();
    std::string path = out + "\\made\\a.bin";
    PlatformAheadFile *file = Ahead(path);
    ASSERT_NE(nullptr, file);
    uint64_t made = 0;
    ASSERT_EQ(0, PlatformNameAheadNew(file, path.c_str(), &made));
    PlatformDropAhead(file);
    EXPECT_EQ(1u, made);
    WriteFile(out + "\\made\\later.bin", "later");
    EXPECT_EQ(-1, PlatformUndoAhead(path.c_str(), 1, made));
    EXPECT_EQ((std::vector<std::string>{"later.bin"}), Listing(out + "\\made"));
}

}  // namespace
