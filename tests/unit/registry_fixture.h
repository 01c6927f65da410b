// Helpers of the registry and launch tests: a scratch Linux registry store
// per test, and reading values back through the platform's own calls.
#ifndef LUMIVANE_REGISTRY_FIXTURE_H
#define LUMIVANE_REGISTRY_FIXTURE_H

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

// A fresh folder for the running test (beneath the current directory) with
// LUMIVANE_REGISTRY pointing at "HKLM.reg" inside it; nothing exists yet.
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

void WriteText(const std::string &path, const std::string &bytes);
std::string ReadText(const std::string &path);
bool Exists(const std::string &path);

#endif
