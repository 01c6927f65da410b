/* floor_io_win32.cpp -- the floors' file calls on Windows, through the C
 * runtime (MinGW has no pread, and its mkdir takes no mode).  Every file is
 * opened in binary mode, or the runtime would rewrite line ends.  A new
 * file of the parallel floor is made by CreateFileA with CREATE_NEW, the
 * system's own create-only-if-absent. */
#include "floor_io.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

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

bool CreateNewFile(const char *path, const void *data, size_t len)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    bool whole = WriteFile(h, data, (DWORD)len, &done, NULL) && done == (DWORD)len;
    return CloseHandle(h) && whole;
}

int UsableProcessors(void)
{
    DWORD_PTR mine = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system))
        return 1;
    int n = 0;
    for (; mine != 0; mine &= mine - 1)
        n++;
    return n > 0 ? n : 1;
}
