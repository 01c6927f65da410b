// The Linux registry store: its schema, what it keeps, what it refuses,
// writers that never lose or half-write a change, and a store of any size.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "registry_fixture.h"

using namespace std::string_literals;

static const char kKey[] = "SOFTWARE\\Halcyra\\Kestovar";
static const int64_t kApplicationId = 0x4c565247;  // "LVRG"

struct Value {
    const char *name;
    uint32_t type;
    std::string data;
};

using RegistryStoreTest = StoreTest;

TEST_F(RegistryStoreTest, WritesTheDocumentedSchemaAndReadsEveryValueBackExactly)
{
    const Value values[] = {
        {"SourcePath", 2, "/opt/kestovar/\0"s},
        {"Install Type", 4, "\x01\0\0\0"s},
        {"Odd \"name\" \\ 'x'", 1, "a\"b\\c\td\ne\rf\x01\xe9\0g\0"s},
        {"Caf\xe9 \x80\xff", 1, "bytes of a code page, not UTF-8"},
        {"No NUL", 1, "abc"},
        {"Empty", 1, ""},
        {"Blob", 3, "\x01\xff\x20"s},
        {"Short number", 4, "\x02\x00"s},
        {"", 1234, "\0"s},
        {"Highest type", 0xffffffffu, "x"},
    };
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    for (const Value &v : values)
        ASSERT_EQ(0, PlatformRegSetValue(hk, v.name, v.type, v.data.data(), (uint32_t)v.data.size()));
    PlatformRegCloseKey(hk);

    StoreRows rows = ReadStoreRows(store);
    EXPECT_EQ(kApplicationId, rows.application_id);
    EXPECT_EQ(1, rows.user_version);
    EXPECT_EQ((std::vector<std::string>{"SOFTWARE", "SOFTWARE\\Halcyra", kKey}), rows.keys);
    std::vector<StoredValue> want;
    for (const Value &v : values)
        want.push_back({kKey, v.name, (int64_t)v.type, v.data});
    EXPECT_EQ(want, rows.values);

    for (const Value &v : values) {
        SCOPED_TRACE(v.name);
        ReadBack r = QueryValue(kKey, v.name);
        ASSERT_EQ(0, r.result);
        EXPECT_EQ(v.type, r.type);
        EXPECT_EQ(v.data, r.data);
    }
}

TEST_F(RegistryStoreTest, ReadsAStoreWrittenByAnotherWriterAndKeepsItsValuesOnTheNextWrite)
{
    // Another spelling of the names, and no rows for the keys above the one
    // that holds values.
    WriteStoreRows(store, {"Software\\HALCYRA\\Kestovar"},
                   {{"Software\\HALCYRA\\Kestovar", "sourcepath", 2, "/game/\0"s},
                    {"Software\\HALCYRA\\Kestovar", "Mods", 4, "\x03\0\0\0"s}});
    EXPECT_EQ("/game/\0"s, QueryValue(kKey, "SourcePath").data);
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegOpenKeyForQuery("software", &hk));  // a key above it exists too
    PlatformRegCloseKey(hk);
    ASSERT_EQ(0, PlatformRegOpenKeyForQuery("Software\\halcyra", &hk));
    PlatformRegCloseKey(hk);
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery("Software\\Halcyr", &hk));  // not a level
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery("Software\\Halcyra\\Kestovar\\Saves", &hk));

    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/new/\0", 6));
    PlatformRegCloseKey(hk);
    StoreRows rows = ReadStoreRows(store);
    EXPECT_EQ(std::vector<std::string>{"Software\\HALCYRA\\Kestovar"}, rows.keys);
    EXPECT_EQ((std::vector<StoredValue>{{"Software\\HALCYRA\\Kestovar", "sourcepath", 2, "/new/\0"s},
                                        {"Software\\HALCYRA\\Kestovar", "Mods", 4, "\x03\0\0\0"s}}),
              rows.values);
}

// What is not a store of ours: another program's file or database, or one
// of ours that is damaged or newer.
static void WriteForeignDatabase(const std::string &path, const char *sql)
{
    sqlite3 *db = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, NULL, NULL, NULL)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST_F(RegistryStoreTest, AFileThatIsNotAStoreOfOursIsReadAsNoKeyAndNeverWrittenOver)
{
    const std::vector<std::string> keys = {"SOFTWARE", "SOFTWARE\\Halcyra", kKey};
    const std::vector<StoredValue> record = {{kKey, "SourcePath", 2, "/game/\0"s}};
    const std::string scratch = dir + "/scratch.db";
    auto good_store = [&]() {
        std::filesystem::remove(scratch);
        WriteStoreRows(scratch, keys, record);
        return ReadText(scratch);
    };

    struct Case {
        const char *what;
        std::function<std::string()> bytes;
    };
    const Case cases[] = {
        {"the text store of earlier versions",
         [] { return "[SOFTWARE\\Halcyra\\Kestovar]\n\"SourcePath\" REG_EXPAND_SZ 7 \"/game/\\0\"\n"s; }},
        {"bytes of no format", [] { return std::string(5000, '\xa5'); }},
        {"a store whose pages after the first are overwritten",
         [&] {
             std::string b = good_store();
             for (size_t i = 4096; i < b.size(); i++)
                 b[i] = (char)(i * 7);
             return b;
         }},
        {"another program's database",
         [&] {
             std::filesystem::remove(scratch);
             WriteForeignDatabase(scratch, "CREATE TABLE keys (id INTEGER PRIMARY KEY, path TEXT);");
             return ReadText(scratch);
         }},
        {"a store of a later version",
         [&] {
             good_store();
             WriteForeignDatabase(scratch, "PRAGMA user_version = 2;");
             return ReadText(scratch);
         }},
        {"a store marked as ours without its tables",
         [&] {
             std::filesystem::remove(scratch);
             WriteForeignDatabase(scratch, "CREATE TABLE other (x); PRAGMA application_id = 1280725575;"
                                           " PRAGMA user_version = 1;");
             return ReadText(scratch);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.bytes();
        ASSERT_FALSE(bytes.empty());
        WriteText(store, bytes);
        PlatformKey hk = NULL;
        EXPECT_NE(0, PlatformRegOpenKeyForQuery(kKey, &hk));
        EXPECT_NE(0, PlatformRegCreateKey(kKey, &hk));
        EXPECT_TRUE(bytes == ReadText(store));
        EXPECT_FALSE(Exists(store + "-journal"));
    }
}

TEST_F(RegistryStoreTest, AnEmptyFileIsAStoreWithoutKeys)
{
    WriteText(store, "");
    PlatformKey hk;
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery(kKey, &hk));
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/g/\0", 4));
    PlatformRegCloseKey(hk);
    EXPECT_EQ("/g/\0"s, QueryValue(kKey, "SourcePath").data);
}

TEST_F(RegistryStoreTest, AnswersAQueryAsTheRegistryDoes)
{
    PlatformKey hk;
    EXPECT_EQ(kRegFileNotFound, PlatformRegOpenKeyForQuery(kKey, &hk));  // no file yet
    EXPECT_FALSE(Exists(store));                                          // and none made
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
    EXPECT_EQ(0, PlatformRegQueryValue(hk, "sourcepath", NULL, buf, &len));
    EXPECT_EQ("/games/\0"s, std::string(buf, len));
    // a key opened for reading cannot write
    EXPECT_EQ(kRegAccessDenied, PlatformRegSetValue(hk, "SourcePath", 2, "/x/\0", 4));
    PlatformRegCloseKey(hk);
    EXPECT_EQ("/games/\0"s, QueryValue(kKey, "SourcePath").data);
}

TEST_F(RegistryStoreTest, CreatesItsFolderWithTheFirstKey)
{
    std::string deeper = dir + "/var/lib/lumivane/registry/HKLM.db";
    setenv("LUMIVANE_REGISTRY", deeper.c_str(), 1);
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    PlatformRegCloseKey(hk);
    EXPECT_TRUE(Exists(deeper));
}

TEST_F(RegistryStoreTest, ARelativeStoreIsTakenFromTheFolderTheProgramStartedIn)
{
    // The test program started in the current directory, beneath which the
    // fixture's folder lies; the writes come from another folder, as
    // preflight's come from the game's folder.
    const std::string relative = std::filesystem::relative(store).string();
    ASSERT_EQ('s', relative[0]) << relative;  // the fixture's "setup-scratch/..."
    const std::string elsewhere = dir + "/game";
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path started = std::filesystem::current_path();
    setenv("LUMIVANE_REGISTRY", relative.c_str(), 1);
    std::filesystem::current_path(elsewhere);
    PlatformKey hk;
    long created = PlatformRegCreateKey(kKey, &hk);
    long set = created ? created : PlatformRegSetValue(hk, "SourcePath", 2, "/g/\0", 4);
    if (created == 0)
        PlatformRegCloseKey(hk);
    ReadBack r = QueryValue(kKey, "SourcePath");
    std::filesystem::current_path(started);
    EXPECT_EQ(0, created);
    EXPECT_EQ(0, set);
    EXPECT_EQ(0, r.result);
    EXPECT_TRUE(Exists(store));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));  // neither the store nor its journal
}

// What lies at a path, without following a link: its kind, its inode, where
// a link leads, a regular file's bytes.
struct Snapshot {
    bool exists;
    mode_t mode;
    ino_t ino;
    std::string link, bytes;
    bool operator==(const Snapshot &o) const
    {
        return exists == o.exists && mode == o.mode && ino == o.ino && link == o.link && bytes == o.bytes;
    }
};

static Snapshot Look(const std::string &path)
{
    Snapshot s = {false, 0, 0, "", ""};
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return s;
    s = {true, st.st_mode, st.st_ino, "", ""};
    if (S_ISLNK(st.st_mode))
        s.link = std::filesystem::read_symlink(path).string();
    if (S_ISREG(st.st_mode))
        s.bytes = ReadText(path);
    return s;
}

// Each hostile store: what is put at the store's path (or beside it), and
// what the two calls must answer: at once, and leaving the store's path,
// its journal's and a link's target as they were.
TEST_F(RegistryStoreTest, RefusesAnythingButARegularFileAtOnceAndLeavesItAsItIs)
{
    const std::string target = dir + "/real.db";
    auto with_record = [&](const std::string &path) {
        WriteStoreRows(path, {"SOFTWARE", "SOFTWARE\\Halcyra", kKey}, {{kKey, "SourcePath", 2, "/game/\0"s}});
    };
    struct Case {
        const char *what;
        std::function<void()> make;
        long query, create;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(store.c_str(), 0644)); }, kRegAccessDenied, kRegAccessDenied},
        {"a link to /dev/full", [&] { std::filesystem::create_symlink("/dev/full", store); },
         kRegAccessDenied, kRegAccessDenied},
        {"/dev/full itself", [&] { setenv("LUMIVANE_REGISTRY", "/dev/full", 1); }, kRegAccessDenied,
         kRegAccessDenied},
        {"a folder", [&] { std::filesystem::create_directory(store); }, kRegAccessDenied, kRegAccessDenied},
        // a link is never followed, not even to a good store
        {"a link to a store that holds the key",
         [&] {
             with_record(target);
             std::filesystem::create_symlink(target, store);
         },
         kRegAccessDenied, kRegAccessDenied},
        {"a link to nothing", [&] { std::filesystem::create_symlink(target, store); }, kRegAccessDenied,
         kRegAccessDenied},
        // SQLite looks at the journal beside the store before it reads
        {"a good store with a FIFO for its journal",
         [&] {
             with_record(store);
             ASSERT_EQ(0, mkfifo((store + "-journal").c_str(), 0644));
         },
         kRegAccessDenied, kRegAccessDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("LUMIVANE_REGISTRY", store.c_str(), 1);
        c.make();
        const std::vector<std::string> paths = {getenv("LUMIVANE_REGISTRY"), store + "-journal", target};
        std::vector<Snapshot> before;
        for (const std::string &p : paths)
            before.push_back(Look(p));

        int answers = RunInChild([&] {
            PlatformKey hk = NULL;
            long query = PlatformRegOpenKeyForQuery(kKey, &hk);
            long create = PlatformRegCreateKey(kKey, &hk);
            fprintf(stderr, "%s: query %ld, create %ld\n", c.what, query, create);
            return (query == c.query ? 0 : 1) | (create == c.create ? 0 : 2);
        });
        EXPECT_EQ(0, answers) << (answers == -1000 ? "it blocked" : "wrong answers (above)");
        for (size_t i = 0; i < paths.size(); i++)
            EXPECT_TRUE(before[i] == Look(paths[i])) << paths[i] << " changed";
    }
}

TEST_F(RegistryStoreTest, TheFolderAboveTheStoreMayBeALink)
{
    std::filesystem::create_directories(dir + "/real");
    std::filesystem::create_directory_symlink(dir + "/real", dir + "/linked");
    setenv("LUMIVANE_REGISTRY", (dir + "/linked/HKLM.db").c_str(), 1);
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/g/\0", 4));
    PlatformRegCloseKey(hk);
    EXPECT_EQ("/g/\0"s, QueryValue(kKey, "SourcePath").data);
    EXPECT_EQ(1u, ReadStoreRows(dir + "/real/HKLM.db").values.size());
}

TEST_F(RegistryStoreTest, AChangeKeepsTheFileItsOwnerAndItsPermissions)
{
    PlatformKey hk;
    ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
    ASSERT_EQ(0, chmod(store.c_str(), 0600));
    if (geteuid() == 0) {  // the superuser writes a store that someone else owns
        ASSERT_EQ(0, chown(store.c_str(), 65534, 65534));
    }
    struct stat before;
    ASSERT_EQ(0, stat(store.c_str(), &before));
    ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/g/\0", 4));
    PlatformRegCloseKey(hk);
    struct stat after;
    ASSERT_EQ(0, stat(store.c_str(), &after));
    EXPECT_EQ(0600u, after.st_mode & 07777);
    EXPECT_EQ(before.st_ino, after.st_ino);  // changed in place, not replaced
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ("/g/\0"s, QueryValue(kKey, "SourcePath").data);
}

TEST_F(RegistryStoreTest, AFailedWriteLeavesTheOldStoreWhole)
{
    const std::string journal = store + "-journal";
    struct Case {
        const char *what;
        bool full_disk;  // the file may not grow: the large value cannot fit
        bool journal_blocked;
    };
    const Case cases[] = {
        {"the disk is full", true, false},
        {"the journal cannot be made", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(store);
        PlatformKey hk;
        ASSERT_EQ(0, PlatformRegCreateKey(kKey, &hk));
        ASSERT_EQ(0, PlatformRegSetValue(hk, "SourcePath", 2, "/games/\0", 8));
        const std::string before = ReadText(store);
        if (c.journal_blocked)
            std::filesystem::create_directory(journal);
        const std::string large(200000, 'x');
        int failed = RunInChild([&] {
            if (c.full_disk) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit r = {(rlim_t)before.size(), (rlim_t)before.size()};
                setrlimit(RLIMIT_FSIZE, &r);
            }
            return PlatformRegSetValue(hk, "Executable", 2, large.data(), (uint32_t)large.size()) != 0;
        });
        PlatformRegCloseKey(hk);
        EXPECT_EQ(1, failed);
        EXPECT_TRUE(before == ReadText(store));
        std::filesystem::remove(journal);
        EXPECT_EQ("/games/\0"s, QueryValue(kKey, "SourcePath").data);
        EXPECT_EQ(kRegFileNotFound, QueryValue(kKey, "Executable").result);
    }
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

// What the process has read from files so far, and its peak resident
// memory since the last reset, both from the kernel's own counts.
static long long ProcCount(const char *file, const char *field)
{
    std::ifstream f(file);
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, strlen(field), field) == 0)
            return atoll(line.c_str() + strlen(field));
    return -1;
}

TEST_F(RegistryStoreTest, ALargeStoreIsReadAFewPagesAtATime)
{
    // 40,000 keys with a value each, and one value of 100 MB.
    enum { kKeys = 40000 };
    const uint32_t kLarge = 100u * 1000 * 1000;
    std::vector<std::string> keys;
    std::vector<StoredValue> values;
    for (int i = 0; i < kKeys; i++) {
        keys.push_back("SOFTWARE\\Vendor " + std::to_string(i % 97) + "\\Product number " + std::to_string(i));
        values.push_back({keys.back(), "InstallPath", 2, "/opt/product/" + std::to_string(i) + "/\0"s});
    }
    keys.push_back(kKey);
    WriteStoreRows(store, keys, values);
    {
        sqlite3 *db = NULL;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &db));
        char sql[256];
        snprintf(sql, sizeof sql,
                 "INSERT INTO key_values (key, name, type, data)"
                 " SELECT id, 'Large', 3, zeroblob(%u) FROM keys WHERE path = 'SOFTWARE\\Halcyra\\Kestovar'",
                 kLarge);
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, NULL, NULL, NULL)) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    ASSERT_GT(std::filesystem::file_size(store), (uintmax_t)kLarge);

    int result = RunInChild([&] {
        // the peak so far is forgotten, so that what follows is measured alone
        if (!(std::ofstream("/proc/self/clear_refs") << "5"))
            return 10;
        long long read_before = ProcCount("/proc/self/io", "rchar: ");
        long long start_kib = ProcCount("/proc/self/status", "VmRSS:");
        int wrong = 0;
        ReadBack r = QueryValue("software\\vendor 33\\product number 39997", "installpath");  // 39997 % 97
        wrong |= r.result != 0 || r.data != "/opt/product/39997/\0"s;
        PlatformKey hk;
        char small[512];
        uint32_t len = sizeof small;
        wrong |= PlatformRegOpenKeyForQuery(kKey, &hk) != 0;
        wrong |= PlatformRegQueryValue(hk, "Large", NULL, small, &len) != kRegMoreData || len != kLarge;
        len = 0;
        wrong |= PlatformRegQueryValue(hk, "Large", NULL, NULL, &len) != 0 || len != kLarge;
        PlatformRegCloseKey(hk);
        wrong |= PlatformRegCreateKey("SOFTWARE\\Vendor 1\\Product number 40001", &hk) != 0;
        wrong |= PlatformRegSetValue(hk, "InstallPath", 2, "/n/\0", 4) != 0;
        PlatformRegCloseKey(hk);
        wrong |= QueryValue("SOFTWARE\\Vendor 1\\Product number 40001", "InstallPath").data != "/n/\0"s;
        long long read = ProcCount("/proc/self/io", "rchar: ") - read_before;
        long long peak_kib = ProcCount("/proc/self/status", "VmHWM:");
        fprintf(stderr, "read %lld bytes, resident %lld KiB at the start, %lld KiB at the peak\n", read,
                start_kib, peak_kib);
        if (wrong)
            return 1;
        // a few pages of each index and table, not the file
        if (read_before < 0 || read > 1024 * 1024)
            return 2;
        // SQLite's page cache is 2 MiB at most
        if (start_kib < 0 || peak_kib < 0 || peak_kib - start_kib > 16 * 1024)
            return 3;
        return 0;
    });
    EXPECT_EQ(0, result) << "1: a wrong answer, 2: too much read, 3: too much memory held";
    if (result == 0)
        std::filesystem::remove(store);  // 100 MB of scratch
}
