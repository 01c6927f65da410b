/* files.cpp -- opening archives and 64-bit positions on stdio streams on Linux. */
#include "platform.h"
#include "regular.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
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

FILE *StreamOnRegularFile(int fd, const char *mode, bool for_writing)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NULL;
    }
    if (for_writing)
        return WriteStreamOn(fd);
    FILE *stream = fdopen(fd, mode);
    if (stream == NULL)
        close(fd);
    return stream;
}

/* A stream that writes straight to its descriptor.  fdopen would first ask
 * the system for the descriptor's flags, one call more for every file,
 * to learn what its opener knows.  The stream has no buffer: a block given
 * to fwrite goes to the system in one write, where a buffered stream would
 * write all its whole buffers' worth and copy the rest to be written by
 * fclose, two calls for most files. */
namespace {

ssize_t WriteToDescriptor(void *cookie, const char *buf, size_t size)
{
    int fd = (int)(intptr_t)cookie;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? (ssize_t)done : -1;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

int SeekDescriptor(void *cookie, off64_t *offset, int whence)
{
    off_t at = lseek((int)(intptr_t)cookie, (off_t)*offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int CloseDescriptor(void *cookie)
{
    return close((int)(intptr_t)cookie);
}

}  // namespace

FILE *WriteStreamOn(int fd)
{
    cookie_io_functions_t io = {NULL, WriteToDescriptor, SeekDescriptor, CloseDescriptor};
    FILE *stream = fopencookie((void *)(intptr_t)fd, "wb", io);
    if (stream == NULL)
        close(fd);
    else
        setvbuf(stream, NULL, _IONBF, 0);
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

int PlatformWriteFailure(FILE *stream)
{
    (void)stream;
    return errno;
}
