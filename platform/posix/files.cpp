/* files.cpp -- 64-bit positions on stdio streams on Linux. */
#include "platform.h"

#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

int PlatformSeek(FILE *stream, int64_t offset, int whence)
{
    return fseeko(stream, (off_t)offset, whence);
}

int64_t PlatformTell(FILE *stream)
{
    return (int64_t)ftello(stream);
}
