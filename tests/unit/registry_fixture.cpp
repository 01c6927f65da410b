#include "registry_fixture.h"

#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform.h"

void StoreTest::SetUp()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path("setup-scratch") /
                                                        info->test_suite_name() / info->name());
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    dir = p.string();
    store = dir + "/HKLM.db";
    setenv("LUMIVANE_REGISTRY", store.c_str(), 1);
}

void StoreTest::TearDown()
{
    unsetenv("LUMIVANE_REGISTRY");
}

ReadBack QueryValue(const char *key, const char *name)
{
    ReadBack r = {0, 0, ""};
    PlatformKey k = NULL;
    r.result = PlatformRegOpenKeyForQuery(key, &k);
    if (r.result != 0)
        return r;
    char buf[4096];
    uint32_t len = sizeof buf;
    r.result = PlatformRegQueryValue(k, name, &r.type, buf, &len);
    if (r.result == 0)
        r.data.assign(buf, len);
    PlatformRegCloseKey(k);
    return r;
}

static std::string Column(sqlite3_stmt *st, int i)
{
    const void *bytes = sqlite3_column_blob(st, i);
    return bytes ? std::string((const char *)bytes, sqlite3_column_bytes(st, i)) : std::string();
}

StoreRows ReadStoreRows(const std::string &path)
{
    StoreRows rows = {-1, -1, {}, {}};
    sqlite3 *db = NULL;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    const char *queries[] = {
        "SELECT application_id, user_version FROM pragma_application_id, pragma_user_version",
        "SELECT path FROM keys ORDER BY id",
        "SELECT k.path, v.name, v.type, v.data FROM key_values v JOIN keys k ON k.id = v.key"
        " ORDER BY v.rowid",
    };
    for (int q = 0; q < 3; q++) {
        sqlite3_stmt *st = NULL;
        if (sqlite3_prepare_v2(db, queries[q], -1, &st, NULL) != SQLITE_OK) {
            ADD_FAILURE() << queries[q] << ": " << sqlite3_errmsg(db);
            break;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (q == 0) {
                rows.application_id = sqlite3_column_int64(st, 0);
                rows.user_version = sqlite3_column_int64(st, 1);
            } else if (q == 1) {
                rows.keys.push_back(Column(st, 0));
            } else {
                rows.values.push_back({Column(st, 0), Column(st, 1), sqlite3_column_int64(st, 2), Column(st, 3)});
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

// The schema as docs/architecture.md documents it.
static const char kDocumentedSchema[] =
    "CREATE TABLE keys ("
    " id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE COLLATE NOCASE CHECK (typeof(path) = 'text'));"
    "CREATE TABLE key_values ("
    " key INTEGER NOT NULL REFERENCES keys (id),"
    " name TEXT NOT NULL COLLATE NOCASE CHECK (typeof(name) = 'text'),"
    " type INTEGER NOT NULL CHECK (typeof(type) = 'integer' AND type BETWEEN 0 AND 4294967295),"
    " data BLOB NOT NULL CHECK (typeof(data) = 'blob'),"
    " UNIQUE (key, name));"
    "PRAGMA application_id = 1280725575;"
    "PRAGMA user_version = 1;";

void WriteStoreRows(const std::string &path, const std::vector<std::string> &keys,
                    const std::vector<StoredValue> &values)
{
    sqlite3 *db = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN", NULL, NULL, NULL));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, kDocumentedSchema, NULL, NULL, NULL)) << sqlite3_errmsg(db);
    sqlite3_stmt *key = NULL, *value = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO keys (path) VALUES (?)", -1, &key, NULL));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "INSERT INTO key_values (key, name, type, data)"
                                            " VALUES ((SELECT id FROM keys WHERE path = ?), ?, ?, ?)",
                                            -1, &value, NULL));
    for (const std::string &k : keys) {
        sqlite3_bind_text(key, 1, k.data(), (int)k.size(), SQLITE_TRANSIENT);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(key)) << sqlite3_errmsg(db);
        sqlite3_reset(key);
    }
    for (const StoredValue &v : values) {
        sqlite3_bind_text(value, 1, v.key.data(), (int)v.key.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(value, 2, v.name.data(), (int)v.name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(value, 3, v.type);
        sqlite3_bind_blob(value, 4, v.data.data() ? v.data.data() : "", (int)v.data.size(), SQLITE_TRANSIENT);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(value)) << sqlite3_errmsg(db);
        sqlite3_reset(value);
    }
    sqlite3_finalize(key);
    sqlite3_finalize(value);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL));
    sqlite3_close(db);
}

int RunInChild(const std::function<int()> &f)
{
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0)
        return -1001;
    if (pid == 0) {
        alarm(30);  // a child that blocked ends here; nothing is timed
        _exit(f() & 0xff);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1001;
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? -1000 : -WTERMSIG(status);
    return WEXITSTATUS(status);
}

void WriteText(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}
