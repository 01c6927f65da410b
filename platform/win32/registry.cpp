/* registry.cpp -- the machine-wide hive on Windows: the registry calls
 * themselves.  A 32-bit build sees the hive's 32-bit view, as every 32-bit
 * program does, which is where a 32-bit game records itself. */
#include "platform.h"

#include <windows.h>

static_assert(kRegExpandSz == REG_EXPAND_SZ && kRegDword == REG_DWORD, "registry types");
static_assert(kRegFileNotFound == ERROR_FILE_NOT_FOUND && kRegAccessDenied == ERROR_ACCESS_DENIED &&
              kRegMoreData == ERROR_MORE_DATA, "registry results");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "a DWORD is 32 bits");

long PlatformRegCreateKey(const char *subkey, PlatformKey *key)
{
    HKEY hk = NULL;
    LONG result = RegCreateKeyA(HKEY_LOCAL_MACHINE, subkey, &hk);
    *key = result == ERROR_SUCCESS ? (PlatformKey)hk : NULL;
    return result;
}

long PlatformRegOpenKeyForQuery(const char *subkey, PlatformKey *key)
{
    HKEY hKey = NULL;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE, &hKey);
    *key = result == ERROR_SUCCESS ? (PlatformKey)hKey : NULL;
    return result;
}

long PlatformRegSetValue(PlatformKey key, const char *name, uint32_t type,
                         const void *data, uint32_t len)
{
    return RegSetValueExA((HKEY)key, name, 0, type, (const BYTE *)data, len);
}

long PlatformRegQueryValue(PlatformKey key, const char *name, uint32_t *type,
                           void *data, uint32_t *len)
{
    DWORD dwType = 0;
    DWORD dwBufLen = *len;
    LONG result = RegQueryValueExA((HKEY)key, name, NULL, type ? &dwType : NULL,
                                   (BYTE *)data, &dwBufLen);
    *len = dwBufLen;
    if (type)
        *type = dwType;
    return result;
}

long PlatformRegCloseKey(PlatformKey key)
{
    return RegCloseKey((HKEY)key);
}
