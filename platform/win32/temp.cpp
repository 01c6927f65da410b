/* temp.cpp -- names for files written first and named once whole (temp.h). */
#include "temp.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <bcrypt.h>

bool TempName(const char *name, char *out, size_t size)
{
    unsigned char bytes[4];
    if (BCryptGenRandom(NULL, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        DWORD x = GetTickCount() ^ (GetCurrentProcessId() << 16);
        memcpy(bytes, &x, sizeof bytes);
    }
    char tag[9];
    snprintf(tag, sizeof tag, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    int n = strlen(name) + 14 <= 255 ? snprintf(out, size, ".%s.%s.tmp", name, tag)
                                     : snprintf(out, size, ".%s.tmp", tag);
    return n > 0 && (size_t)n < size;
}
