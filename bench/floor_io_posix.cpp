/* floor_io_posix.cpp -- the floors' file calls on Linux. */
#include "floor_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenArchive(const char *path)
{
    return open(path, O_RDONLY);
}

bool ReadAt(int fd, void *buf, size_t len, uint64_t offset)
{
    return pread(fd, buf, len, (off_t)offset) == (ssize_t)len;
}

void CloseArchive(int fd)
{
    close(fd);
}

void MakeFolder(const char *path)
{
    mkdir(path, 0777);
}

bool WriteWholeFile(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return false;
    bool whole = write(fd, data, len) == (ssize_t)len;
    return close(fd) == 0 && whole;
}

bool CreateNewFile(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return false;
    bool whole = write(fd, data, len) == (ssize_t)len;
    return close(fd) == 0 && whole;
}

int UsableProcessors(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}
