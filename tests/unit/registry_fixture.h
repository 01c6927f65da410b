// Helpers of the registry and launch tests: a scratch Linux registry store
// per test, reading values back through the platform's own calls, and a
// second reader and writer of the store's documented schema (SQLite's own
// calls, not the platform's).
#ifndef LUMIVANE_REGISTRY_FIXTURE_H
#define LUMIVANE_REGISTRY_FIXTURE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A fresh folder for the running test (beneath the current directory) with
// LUMIVANE_REGISTRY pointing at "HKLM.db" inside it; nothing exists yet.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir;    // the test's folder, absolute
    std::string store;  // the store file
};

struct ReadBack {
    long result;
    uint32_t type;
    std::string data;  // exactly the stored bytes
};

// Opens the key for query and reads one value, as a reader of the record
// would.  result is the first non-zero result of the two calls.
ReadBack QueryValue(const char *key, const char *name);

// One value of the store as its tables hold it.
struct StoredValue {
    std::string key;  // the key's path as its row spells it
    std::string name;
    int64_t type;
    std::string data;
    bool operator==(const StoredValue &o) const
    {
        return key == o.key && name == o.name && type == o.type && data == o.data;
    }
};

// What a store file holds, read with SQLite's own calls.
struct StoreRows {
    int64_t application_id, user_version;
    std::vector<std::string> keys;    // every key's path, in the order written
    std::vector<StoredValue> values;  // in the order first written
};
StoreRows ReadStoreRows(const std::string &path);

// Writes a store of the documented schema at path, as another writer
// would: each key path gets a row (and nothing above it does), then the
// values, in one transaction.
void WriteStoreRows(const std::string &path, const std::vector<std::string> &keys,
                    const std::vector<StoredValue> &values);

// Runs f in a child process and returns its result; a child that has not
// ended after a generous while (it blocked) is stopped and gives -1000.
int RunInChild(const std::function<int()> &f);

void WriteText(const std::string &path, const std::string &bytes);
std::string ReadText(const std::string &path);
bool Exists(const std::string &path);

#endif
