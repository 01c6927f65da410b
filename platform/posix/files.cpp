/* files.cpp -- opening archives and 64-bit positions on stdio streams on Linux. */
#include "platform.h"
#include "regular.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

/* A FIFO would block in open until a writer came, so the file is opened
 * without blocking and its kind asked of the descriptor itself: there is
 * no moment between a look at the name and the open in which it could be
 * swapped for something else. */
FILE *PlatformOpenForReading(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    return StreamOnRegularFile(fd, "rb");
}

FILE *StreamOnRegularFile(int fd, const char *mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NULL;
    }
    FILE *stream = fdopen(fd, mode);
    if (stream == NULL)
        close(fd);
    return stream;
}

int PlatformSeek(FILE *stream, int64_t offset, int whence)
{
    return fseeko(stream, (off_t)offset, whence);
}

int64_t PlatformTell(FILE *stream)
{
    return (int64_t)ftello(stream);
}
