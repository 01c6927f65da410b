/* temp.cpp -- the random bytes of temporary names on Windows
 * (temp_names.h): the system's own source, in bcrypt.dll. */
#include "temp_names.h"

#include <windows.h>
#include <bcrypt.h>

void RandomBytes(unsigned char *out, size_t n)
{
    if (BCryptGenRandom(NULL, out, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return;
    DWORD x = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (size_t i = 0; i < n; i++, x = x * 1103515245u + 12345u)
        out[i] = (unsigned char)(x >> 16);
}
