// WriteGameRegistration against the Linux registry store: the four values
// with their types, data and stored lengths, what the key held before, and
// a hive that cannot be written.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "registration.h"
#include "registry_fixture.h"

using namespace std::string_literals;

static const char kKey[] = "SOFTWARE\\Halcyra\\Kestovar";

static std::string Dword(uint32_t v)
{
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
}

static std::string Write(const char *executable, const char *folder)
{
    testing::internal::CaptureStdout();
    WriteGameRegistration(executable, folder);
    return testing::internal::GetCapturedStdout();
}

static void ExpectValue(const char *name, uint32_t type, const std::string &data)
{
    SCOPED_TRACE(name);
    ReadBack r = QueryValue(kKey, name);
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(data, r.data);
}

using RegistrationTest = StoreTest;

TEST_F(RegistrationTest, WritesTheRecordAndKeepsTheKeysOtherValues)
{
    // What the game's own installer might have left: a value of its own,
    // and an older "SourcePath" of another type and length.
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "Version", 1, "1.20\0", 5));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 1, "C:\\Old place\\\0", 14));
    PlatformRegCloseKey(hk);

    EXPECT_EQ("", Write("C:\\Games\\Kestovar\\Kestovar.exe", "C:\\Games\\Kestovar\\"));

    ExpectValue("SourcePath", 2, "C:\\Games\\Kestovar\\\0"s);
    ExpectValue("Executable", 2, "C:\\Games\\Kestovar\\Kestovar.exe\0"s);
    ExpectValue("Install Type", 4, Dword(1));
    ExpectValue("Swearing Off", 4, Dword(0));
    ExpectValue("Version", 1, "1.20\0"s);
}

TEST_F(RegistrationTest, StoresEachStringWholeWithItsNul)
{
    struct Case {
        std::string executable, folder;
        uint32_t executable_len, folder_len;
    };
    const std::string deep = "C:\\" + std::string(496, 'k') + "\\";  // 500 characters
    const Case cases[] = {
        // the longest path a 512-byte buffer holds
        {deep + "Kest.exe" + "abc", deep, 512, 501},
        // a game in the root of a drive
        {"D:\\run.exe", "D:\\", 11, 4},
        // a Linux folder, and a per-cent sign that is only data
        {"/opt/100% kestovar/%s%n.exe", "/opt/100% kestovar/", 28, 20},
    };
    ASSERT_EQ(511u, cases[0].executable.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ("", Write(c.executable.c_str(), c.folder.c_str()));
        ReadBack exe = QueryValue(kKey, "Executable");
        ReadBack dir = QueryValue(kKey, "SourcePath");
        EXPECT_EQ(c.executable_len, exe.data.size());
        EXPECT_EQ(c.executable + '\0', exe.data);
        EXPECT_EQ(c.folder_len, dir.data.size());
        EXPECT_EQ(c.folder + '\0', dir.data);
    }
}

TEST_F(RegistrationTest, AHiveThatCannotBeWrittenGetsAllFiveMessagesOnOneLineAndNoChange)
{
    const std::string all_five =
        "Could not create the registry key."
        "Could not set the event message file."
        "Could not set the event message file."
        "Could not set the supported types."
        "Could not set the supported types.";

    // The store's folder is a file: nothing can be created there, even by
    // the superuser.
    {
        SCOPED_TRACE("folder is a file");
        WriteText(dir + "/blocked", "not a folder");
        std::string inside = dir + "/blocked/HKLM.db";
        setenv("LUMIVANE_REGISTRY", inside.c_str(), 1);
        EXPECT_EQ(all_five, Write("C:\\Games\\Kestovar.exe", "C:\\Games\\"));
        EXPECT_EQ("not a folder", ReadText(dir + "/blocked"));
        EXPECT_NE(0, QueryValue(kKey, "SourcePath").result);
        setenv("LUMIVANE_REGISTRY", store.c_str(), 1);
    }
    // A store that exists but is not a database: the text store of earlier
    // versions is one.
    {
        SCOPED_TRACE("not a database");
        const std::string before = "[SOFTWARE\\Other]\n\"Kept\" REG_DWORD 4 0x00000007\n";
        WriteText(store, before);
        EXPECT_EQ(all_five, Write("C:\\Games\\Kestovar.exe", "C:\\Games\\"));
        EXPECT_EQ(before, ReadText(store));
        EXPECT_FALSE(Exists(store + "-journal"));
    }
    // A store that another program keeps locked for longer than a writer
    // waits for it.
    {
        SCOPED_TRACE("locked by another program");
        std::filesystem::remove(store);
        WriteStoreRows(store, {"SOFTWARE\\Other"}, {{"SOFTWARE\\Other", "Kept", 4, "\x07\0\0\0"s}});
        const std::string before = ReadText(store);
        sqlite3 *holder = NULL;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &holder));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", NULL, NULL, NULL));
        EXPECT_EQ(all_five, Write("C:\\Games\\Kestovar.exe", "C:\\Games\\"));
        sqlite3_exec(holder, "COMMIT", NULL, NULL, NULL);
        sqlite3_close(holder);
        EXPECT_EQ(before, ReadText(store));
        EXPECT_EQ(kRegFileNotFound, QueryValue(kKey, "SourcePath").result);
    }
}
