/* files.cpp -- opening archives and 64-bit positions on stdio streams on Windows. */
#include "platform.h"

#include <errno.h>
#include <io.h>
#include <windows.h>

#include "errors.h"
#include "native.h"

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

int ErrnoOfSystemError(DWORD e)
{
    switch (e) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;  /* a device, network or other fault of the system */
    }
}

int PlatformWriteFailure(FILE *stream)
{
    int reason = errno;
    if (reason != 0 && reason != EINVAL)
        return reason;  /* the C runtime named it */
    int mapped = ErrnoOfSystemError(GetLastError());
    if (mapped != 0 && mapped != EINVAL)
        return mapped;
    /* A write the system took in part and called done (Wine does, as the
     * Linux write below it): the C runtime, left no error to map, says
     * EINVAL.  A volume without room for another piece is why. */
    HANDLE h = stream != NULL ? (HANDLE)_get_osfhandle(_fileno(stream)) : INVALID_HANDLE_VALUE;
    uint64_t free = 0;
    if (h != INVALID_HANDLE_VALUE && native::FreeBytes(h, &free) && free < 64 * 1024)
        return ENOSPC;
    return reason != 0 ? reason : EIO;
}
