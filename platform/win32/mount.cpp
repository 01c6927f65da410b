/* mount.cpp -- Windows has no read-only folder a program can serve without
 * a driver of its own: every call says so. */
#include <stdio.h>
#include <sys/stat.h>

#include "platform.h"

namespace {

const char kNotHere[] = "mounting an archive as a folder is not available on Windows";

}  // namespace

extern "C" {

int PlatformMountAvailable(char *why, size_t size)
{
    snprintf(why, size, "%s", kNotHere);
    return 0;
}

PlatformMount *PlatformMountStart(const char *, const char *, const PlatformMountTree *, int, char *why,
                                  size_t size)
{
    snprintf(why, size, "%s", kNotHere);
    return NULL;
}

int PlatformMountServe(PlatformMount *, int)
{
    return -1;
}

int PlatformMountOffer(PlatformMount *, uint64_t, uint64_t, const void *, size_t)
{
    return -1;
}

int PlatformMountVisit(PlatformMount *, const char *)
{
    return -1;
}

int PlatformUnmount(const char *, char *why, size_t size)
{
    snprintf(why, size, "%s", kNotHere);
    return -1;
}

int64_t PlatformModifiedTime(const char *path)
{
    struct __stat64 st;
    return _stat64(path, &st) == 0 ? (int64_t)st.st_mtime : -1;
}

}  /* extern "C" */
