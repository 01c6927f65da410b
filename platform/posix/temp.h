/* temp.h -- names for files that are written first and named once whole,
 * on Linux.  Internal to platform/posix/. */
#ifndef LUMIVANE_POSIX_TEMP_H
#define LUMIVANE_POSIX_TEMP_H

#include <stddef.h>
#include <sys/types.h>

/* The name a file being written for `name` (one level, no slash) has
 * until it is whole: ".NAME.XXXXXXXX.tmp", the X eight hex digits from the
 * system's random source, or ".XXXXXXXX.tmp" where the first would pass
 * the 255 bytes a level may hold.  A dot in front keeps it out of an
 * ordinary listing; the ending says what it is.  Returns false when it
 * does not fit into size bytes. */
bool TempName(const char *name, char *out, size_t size);

/* The permissions a new file gets: 0666 less the umask, read without
 * changing it (another thread may be making a file at this moment). */
mode_t NewFileMode();

#endif
