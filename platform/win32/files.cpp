/* files.cpp -- opening archives and 64-bit positions on stdio streams on Windows. */
#include "platform.h"

#include <errno.h>
#include <io.h>
#include <windows.h>

/* A name such as CON, COM1 or a pipe opens something that is not a file on
 * disk; only a disk file is an archive. */
FILE *PlatformOpenForReading(const char *path)
{
    FILE *stream = fopen(path, "rb");
    if (stream == NULL)
        return NULL;
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(stream));
    DWORD attributes = GetFileAttributesA(path);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        fclose(stream);
        return NULL;
    }
    return stream;
}

int PlatformSeek(FILE *stream, int64_t offset, int whence)
{
    return _fseeki64(stream, offset, whence);
}

int64_t PlatformTell(FILE *stream)
{
    return _ftelli64(stream);
}

FILE *PlatformOpenForWriting(const char *path, int *through_link)
{
    *through_link = 0;
    return fopen(path, "wb");
}

int PlatformRemoveFile(const char *path)
{
    return remove(path);
}
