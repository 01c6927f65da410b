/* threads.cpp -- positioned reads and worker threads on Linux. */
#include "platform.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <new>
#include <unistd.h>

/* pread takes the offset with the call and leaves the descriptor's own
 * position, the one the stream reads by, alone: the descriptor itself can
 * serve every thread. */
struct PlatformReader {
    int fd;
};

PlatformReader *PlatformOpenReader(FILE *stream)
{
    int fd = fileno(stream);
    if (fd < 0)
        return NULL;
    PlatformReader *reader = new (std::nothrow) PlatformReader;
    if (reader != NULL)
        reader->fd = fd;
    return reader;
}

int PlatformReadAt(PlatformReader *reader, void *buf, size_t len, int64_t offset)
{
    char *p = (char *)buf;
    while (len > 0) {
        ssize_t n = pread(reader->fd, p, len, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
        offset += n;
    }
    return 0;
}

void PlatformCloseReader(PlatformReader *reader)
{
    delete reader;  /* the descriptor is the stream's */
}

/* The nice value is each thread's own on Linux: who 0 is the calling one. */
void PlatformLowerThreadPriority(void)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < 19)
        setpriority(PRIO_PROCESS, 0, nice + 5 < 19 ? nice + 5 : 19);
}

int PlatformProcessorCount(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}
