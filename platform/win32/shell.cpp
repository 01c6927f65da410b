/* shell.cpp -- Explorer's file types for the current user: the registry's
 * HKEY_CURRENT_USER\Software\Classes, and the shell's notice of a change. */
#include "platform.h"

#include <windows.h>
#include <shlobj.h>

#include <string.h>

static_assert(kRegNone == REG_NONE && kRegSz == REG_SZ && kRegNotSupported == ERROR_NOT_SUPPORTED,
              "registry types and results");

/* The key's path below HKEY_CURRENT_USER, or false when it does not fit. */
static bool ClassesPath(const char *subkey, char *path, size_t size)
{
    int n = snprintf(path, size, "Software\\Classes\\%s", subkey);
    return n > 0 && (size_t)n < size;
}

long PlatformUserClassSet(const char *subkey, const char *name, uint32_t type, const char *value)
{
    char path[1024];
    if (!ClassesPath(subkey, path, sizeof path))
        return ERROR_INVALID_PARAMETER;
    HKEY key = NULL;
    LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL);
    if (result != ERROR_SUCCESS)
        return result;
    if (type == REG_SZ)
        result = RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
    else
        result = RegSetValueExA(key, name, 0, REG_NONE, NULL, 0);
    RegCloseKey(key);
    return result;
}

long PlatformUserClassDeleteValue(const char *subkey, const char *name)
{
    char path[1024];
    if (!ClassesPath(subkey, path, sizeof path))
        return ERROR_INVALID_PARAMETER;
    HKEY key = NULL;
    LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_SET_VALUE, &key);
    if (result != ERROR_SUCCESS)
        return result;
    result = RegDeleteValueA(key, name);
    RegCloseKey(key);
    return result;
}

/* Deletes the keys beneath key's subkey path, deepest first, then it:
 * RegDeleteKeyA removes only a key without keys of its own. */
static LONG DeleteBeneath(HKEY parent, const char *path)
{
    HKEY key = NULL;
    LONG result = RegOpenKeyExA(parent, path, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE, &key);
    if (result != ERROR_SUCCESS)
        return result;
    char child[256];
    for (;;) {
        DWORD len = sizeof child;
        /* always the first: each one found is deleted before the next look */
        if (RegEnumKeyExA(key, 0, child, &len, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        result = DeleteBeneath(key, child);
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            return result;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyA(parent, path);
}

long PlatformUserClassDeleteTree(const char *subkey)
{
    char path[1024];
    if (!ClassesPath(subkey, path, sizeof path) || !*subkey)
        return ERROR_INVALID_PARAMETER;
    return DeleteBeneath(HKEY_CURRENT_USER, path);
}

long PlatformUserClassDeleteIfEmpty(const char *subkey)
{
    char path[1024];
    if (!ClassesPath(subkey, path, sizeof path) || !*subkey)
        return ERROR_INVALID_PARAMETER;
    HKEY key = NULL;
    LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key);
    if (result == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS)
        return result;
    DWORD keys = 0, values = 0;
    result = RegQueryInfoKeyA(key, NULL, NULL, NULL, &keys, NULL, NULL, &values, NULL, NULL, NULL, NULL);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return result;
    if (keys || values)
        return ERROR_SUCCESS;
    return RegDeleteKeyA(HKEY_CURRENT_USER, path);
}

void PlatformFileTypesChanged(void)
{
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, NULL, NULL);
}

int PlatformProgramPath(char *buf, size_t len)
{
    if (len == 0)
        return -1;
    DWORD n = GetModuleFileNameA(NULL, buf, (DWORD)len);
    return n > 0 && n < len ? 0 : -1;
}
