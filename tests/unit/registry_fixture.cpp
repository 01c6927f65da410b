#include "registry_fixture.h"

#include <stdio.h>
#include <stdlib.h>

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
    store = dir + "/HKLM.reg";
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
