// The Linux registry store: its file format, what it keeps, what it refuses,
// and writers that never lose or half-write the file.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "registry_fixture.h"

using namespace std::string_literals;

static const char kKey[] = "SOFTWARE\\Halcyra\\Kestovar";

static const char kHeader[] =
    "# Lumivane registry store: the machine-wide hive (HKEY_LOCAL_MACHINE).\n"
    "# Rewritten whole by every change; comments are not kept.\n";

struct Value {
    const char *name;
    uint32_t type;
    std::string data;
    const char *line;  // how the file shows it
};

using RegistryStoreTest = StoreTest;

TEST_F(RegistryStoreTest, WritesTheDocumentedFormatAndReadsEveryValueBackExactly)
{
    const Value values[] = {
        {"SourcePath", 2, "/opt/kestovar/\0"s, "\"SourcePath\" REG_EXPAND_SZ 15 \"/opt/kestovar/\\0\""},
        {"Install Type", 4, "\x01\0\0\0"s, "\"Install Type\" REG_DWORD 4 0x00000001"},
        {"Big", 4, "\x78\x56\x34\x12"s, "\"Big\" REG_DWORD 4 0x12345678"},
        {"Odd \"name\" \\", 1, "a\"b\\c\td\ne\rf\x01\xe9\0g\0"s,
         "\"Odd \\\"name\\\" \\\\\" REG_SZ 16 \"a\\\"b\\\\c\\td\\ne\\rf\\x01\\xe9\\0g\\0\""},
        {"No NUL", 1, "abc", "\"No NUL\" REG_SZ 3 \"abc\""},
        {"Empty", 1, "", "\"Empty\" REG_SZ 0 \"\""},
        {"Blob", 3, "\x01\xff\x20"s, "\"Blob\" REG_BINARY 3 hex:01,ff,20"},
        {"Short number", 4, "\x02\x00"s, "\"Short number\" REG_DWORD 2 hex:02,00"},
        {"", 1234, "\0"s, "\"\" 1234 1 hex:00"},
    };
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    for (const Value &v : values)
        ASSERT_EQ(0, PlatformRegSetValue(hk, v.name, v.type, v.data.data(), (uint32_t)v.data.size()));
    PlatformRegCloseKey(hk);

    std::string want = kHeader;
    want += "\n[SOFTWARE]\n\n[SOFTWARE\\Halcyra]\n\n[SOFTWARE\\Halcyra\\Kestovar]\n";
    for (const Value &v : values)
        want += std::string(v.line) + "\n";
    EXPECT_EQ(want, ReadText(store));

    for (const Value &v : values) {
        SCOPED_TRACE(v.name);
        ReadBack r = QueryValue(kKey, v.name);
        ASSERT_EQ(0, r.result);
        EXPECT_EQ(v.type, r.type);
        EXPECT_EQ(v.data, r.data);
    }
}

TEST_F(RegistryStoreTest, ReadsAFileWrittenByHandAndKeepsItsValuesOnTheNextWrite)
{
    // Comments, CR LF line ends, another spelling of the names, and no
    // lines for the keys above the one that holds values.
    WriteText(store,
              "# written by a person\r\n"
              "[Software\\HALCYRA\\Kestovar]\r\n"
              "\"sourcepath\" REG_EXPAND_SZ 7 \"/game/\\0\"\r\n"
              "\"Mods\" REG_DWORD 4 0x00000003\r\n");
    EXPECT_EQ("/game/\0"s, QueryValue(kKey, "SourcePath").data);
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegOpenKeyForQuery("software", &hk));  // a key above it exists too
    PlatformRegCloseKey(hk);

    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/new/\0", 6));
    PlatformRegCloseKey(hk);
    EXPECT_EQ(std::string(kHeader) +
                  "\n[Software\\HALCYRA\\Kestovar]\n"
                  "\"sourcepath\" REG_EXPAND_SZ 6 \"/new/\\0\"\n"
                  "\"Mods\" REG_DWORD 4 0x00000003\n",
              ReadText(store));
}

TEST_F(RegistryStoreTest, ADamagedFileIsReadAsNoKeyAndNeverWrittenOver)
{
    const char *damaged[] = {
        "\"Orphan\" REG_SZ 1 \"\\0\"\n",                              // a value before any key
        "[SOFTWARE\\Halcyra\\Kestovar]\n\"A\" REG_SZ 9 \"abc\"\n",     // length disagrees
        "[SOFTWARE\\Halcyra\\Kestovar]\n\"A\" REG_SZ 1 \"\\q\"\n",     // unknown escape
        "[SOFTWARE\\Halcyra\\Kestovar]\n\"A\" REG_SZ 3 \"abc\n",       // unterminated
        "[SOFTWARE\\Halcyra\\Kestovar]\nSourcePath=/x\n",               // not a value line
        "[SOFTWARE\\Halcyra\\Kestovar]\n\"A\" REG_SZ 0 \"\"\n\"a\" REG_SZ 0 \"\"\n",  // twice
        "[SOFTWARE\\Halcyra\\Kestovar]\n[software\\halcyra\\kestovar]\n",             // twice
    };
    for (const char *text : damaged) {
        SCOPED_TRACE(text);
        WriteText(store, text);
        PlatformKey hk = NULL;
        EXPECT_NE(0, PlatformRegOpenKeyForQuery(kKey, &hk));
        EXPECT_NE(0, PlatformRegCreateKey(kKey, &hk));
        EXPECT_EQ(text, ReadText(store));
    }
}

TEST_F(RegistryStoreTest, AnswersAQueryAsTheRegistryDoes)
{
    PlatformKey hk;
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery(kKey, &hk));  // no file yet
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/games/\0", 8));
    PlatformRegCloseKey(hk);
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery("SOFTWARE\\Halcyra\\Other", &hk));

    ASSERT_EQ(0, PlatformRegOpenKeyForQuery(kKey, &hk));
    char buf[16] = "untouched";
    uint32_t len = sizeof buf;
    EXPECT_EQ(kRegFileNotFound, PlatformRegQueryValue(hk, "Missing", NULL, buf, &len));
    len = 7;  // one short
    EXPECT_EQ(kRegMoreData, PlatformRegQueryValue(hk, "SourcePath", NULL, buf, &len));
    EXPECT_EQ(8u, len);
    EXPECT_STREQ("untouched", buf);
    len = 0;
    EXPECT_EQ(0, PlatformRegQueryValue(hk, "SourcePath", NULL, NULL, &len));
    EXPECT_EQ(8u, len);
    len = 8;  // exactly
    EXPECT_EQ(0, PlatformRegQueryValue(hk, "SourcePath", NULL, buf, &len));
    EXPECT_EQ("/games/\0"s, std::string(buf, len));
    // a key opened for reading cannot write
    EXPECT_EQ(kRegAccessDenied, PlatformRegSetValue(hk, "SourcePath", 2, "/x/\0", 4));
    PlatformRegCloseKey(hk);
    EXPECT_EQ("/games/\0"s, QueryValue(kKey, "SourcePath").data);
}

TEST_F(RegistryStoreTest, CreatesItsFolderWithTheFirstKey)
{
    std::string deeper = dir + "/var/lib/lumivane/registry/HKLM.reg";
    setenv("LUMIVANE_REGISTRY", deeper.c_str(), 1);
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    PlatformRegCloseKey(hk);
    EXPECT_TRUE(Exists(deeper));
}

TEST_F(RegistryStoreTest, AFailedWriteLeavesTheOldFileWhole)
{
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/games/\0", 8));
    const std::string before = ReadText(store);
    // the new file cannot be made: the old one must survive untouched
    std::filesystem::create_directory(store + ".new");
    EXPECT_NE(0, PlatformRegSetValue(hk, "Executable", 2, "/games/k.exe\0", 13));
    PlatformRegCloseKey(hk);
    EXPECT_EQ(before, ReadText(store));
}

TEST_F(RegistryStoreTest, WritersAtTheSameTimeLoseNoValue)
{
    enum { kWriters = 4, kEach = 40 };
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; i++) {
                PlatformKey hk;
                std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                uint32_t n = (uint32_t)(w * 1000 + i);
                failed |= PlatformRegCreateKey(kKey, &hk) != 0;
                failed |= PlatformRegSetValue(hk, name.c_str(), 4, &n, 4) != 0;
                PlatformRegCloseKey(hk);
            }
            _exit(failed);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; w++) {
        for (int i = 0; i < kEach; i++) {
            std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
            uint32_t n = (uint32_t)(w * 1000 + i);
            EXPECT_EQ(std::string((const char *)&n, 4), QueryValue(kKey, name.c_str()).data) << name;
        }
    }
}
