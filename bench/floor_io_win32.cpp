/* floor_io_win32.cpp -- the floor's file calls on Windows, through the C
 * runtime (MinGW has no pread, and its mkdir takes no mode).  Every file is
 * opened in binary mode, or the runtime would rewrite line ends. */
#include "floor_io.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

int OpenArchive(const char *path)
{
    return _open(path, _O_RDONLY | _O_BINARY);
}

bool ReadAt(int fd, void *buf, size_t len, uint64_t offset)
{
    if (_lseeki64(fd, (__int64)offset, SEEK_SET) != (__int64)offset)
        return false;
    return _read(fd, buf, (unsigned)len) == (int)len;
}

void CloseArchive(int fd)
{
    _close(fd);
}

void MakeFolder(const char *path)
{
    _mkdir(path);
}

bool WriteWholeFile(const char *path, const void *data, size_t len)
{
    int fd = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    bool whole = _write(fd, data, (unsigned)len) == (int)len;
    return _close(fd) == 0 && whole;
}
