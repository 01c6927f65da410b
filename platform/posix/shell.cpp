/* shell.cpp -- Explorer's file types: Linux has no such store, and its
 * desktops read file types from elsewhere, so each call changes nothing
 * and says so (kRegNotSupported).  The program's own path is /proc's. */
#include "platform.h"

#include <unistd.h>

long PlatformUserClassSet(const char *, const char *, uint32_t, const char *)
{
    return kRegNotSupported;
}

long PlatformUserClassDeleteValue(const char *, const char *)
{
    return kRegNotSupported;
}

long PlatformUserClassDeleteTree(const char *)
{
    return kRegNotSupported;
}

long PlatformUserClassDeleteIfEmpty(const char *)
{
    return kRegNotSupported;
}

void PlatformFileTypesChanged(void)
{
}

int PlatformProgramPath(char *buf, size_t len)
{
    if (len == 0)
        return -1;
    ssize_t n = readlink("/proc/self/exe", buf, len);
    if (n <= 0 || (size_t)n >= len)
        return -1;
    buf[n] = '\0';
    return 0;
}
