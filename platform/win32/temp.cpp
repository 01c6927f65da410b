/* temp.cpp -- the random bytes of temporary names on Windows
 * (temp_names.h): the system's own source, in bcrypt.dll. */
#include "temp_names.h"

#include <windows.h>
#include <bcrypt.h>

bool RandomBytes(unsigned char *out, size_t n)
{
    return BCryptGenRandom(NULL, out, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
