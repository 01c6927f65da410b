/* regular.h -- a stdio stream on a descriptor, only when it is a regular file
 *
 * The files are opened with O_NONBLOCK, so that a named pipe in a file's
 * place cannot block the open; what comes back is then asked of the
 * descriptor itself.  O_NONBLOCK means nothing to a regular file, so it
 * stays set.  Internal to platform/posix/. */
#ifndef LUMIVANE_POSIX_REGULAR_H
#define LUMIVANE_POSIX_REGULAR_H

#include <stdio.h>

/* A stream in mode on fd when fd is a regular file; otherwise, or when no
 * stream can be made, fd is closed and NULL comes back.  for_writing: a
 * stream of WriteStreamOn, mode aside. */
FILE *StreamOnRegularFile(int fd, const char *mode, bool for_writing = false);

/* A stream for writing on fd, a regular file open for writing, with no
 * call to the system of its own; it has no descriptor to give fileno.  fd
 * is closed when none can be made. */
FILE *WriteStreamOn(int fd);

#endif
