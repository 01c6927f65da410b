/* reader.h -- the archive reader of positioned reads (platform.h), shared
 * by the reads themselves (threads.cpp) and the copies the kernel makes
 * from it (ahead.cpp). */
#ifndef LUMIVANE_POSIX_READER_H
#define LUMIVANE_POSIX_READER_H

struct PlatformReader {
    int fd;  /* the stream's own descriptor, not closed with the reader */
};

#endif
