/* files.cpp -- 64-bit positions on stdio streams on Windows. */
#include "platform.h"

int PlatformSeek(FILE *stream, int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence);
}

int64_t PlatformTell(FILE *stream)
{
    return _ftelli64(stream);
}
