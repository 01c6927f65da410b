/* temp.h -- what a file written first and named once whole takes on
 * Linux.  Internal to platform/posix/. */
#ifndef LUMIVANE_POSIX_TEMP_H
#define LUMIVANE_POSIX_TEMP_H

#include <sys/types.h>

#include "temp_names.h"

/* The permissions a new file gets: 0666 less the umask, read without
 * changing it (another thread may be making a file at this moment), and
 * read once: the process never changes it. */
mode_t NewFileMode();

#endif
