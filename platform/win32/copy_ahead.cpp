/* copy_ahead.cpp -- a file written ahead with its bytes copied by the
 * system itself (platform.h).  Windows copies a byte range between two
 * open files itself only on file systems that share blocks between files
 * (ReFS); everywhere the run reads the bytes and writes them ahead
 * (PlatformWriteAhead) instead. */
#include "platform.h"

PlatformAheadFile *PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                     uint64_t keep_free, int *outcome)
{
    (void)path;
    (void)reader;
    (void)offset;
    (void)size;
    (void)keep_free;
    *outcome = kAheadCannotCopy;
    return NULL;
}
