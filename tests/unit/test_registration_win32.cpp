// WriteGameRegistration on Windows (run under Wine): the record goes into
// the real registry, in the 32-bit view that a 32-bit program sees, with
// the types and data of its four values, and the key's other values kept.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "registration.h"

using namespace std::string_literals;

static void DeleteGameKey()
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halcyra\\Kestovar");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halcyra");
}

static std::string Query(HKEY hKey, const char *name, DWORD *type)
{
    char buf[1024];
    DWORD len = sizeof buf;
    if (RegQueryValueExA(hKey, name, NULL, type, (BYTE *)buf, &len) != ERROR_SUCCESS)
        return "(missing)";
    return std::string(buf, len);
}

TEST(RegistrationOnWindows, WritesTheRecordIntoThe32BitViewAndKeepsOtherValues)
{
    DeleteGameKey();
    HKEY hk;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halcyra\\Kestovar", &hk));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(hk, "Version", 0, REG_SZ, (const BYTE *)"1.20", 5));
    RegCloseKey(hk);

    testing::internal::CaptureStdout();
    WriteGameRegistration("C:\\Program Files\\Halcyra\\Kestovar\\Kestovar.exe",
                          "C:\\Program Files\\Halcyra\\Kestovar\\");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    // 64-bit Windows keeps a 32-bit program's HKLM\SOFTWARE beneath
    // Wow6432Node; a 64-bit reader finds it there.
    HKEY hKey;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Halcyra\\Kestovar", 0,
                                           KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey));
    struct Want {
        const char *name;
        DWORD type;
        std::string data;
    };
    const Want want[] = {
        {"SourcePath", REG_EXPAND_SZ, "C:\\Program Files\\Halcyra\\Kestovar\\\0"s},
        {"Executable", REG_EXPAND_SZ, "C:\\Program Files\\Halcyra\\Kestovar\\Kestovar.exe\0"s},
        {"Install Type", REG_DWORD, "\x01\0\0\0"s},
        {"Swearing Off", REG_DWORD, "\0\0\0\0"s},
        {"Version", REG_SZ, "1.20\0"s},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.name);
        DWORD type = 0;
        EXPECT_EQ(w.data, Query(hKey, w.name, &type));
        EXPECT_EQ(w.type, type);
    }
    RegCloseKey(hKey);
    DeleteGameKey();
}
