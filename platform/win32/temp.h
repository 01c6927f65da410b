/* temp.h -- names for files that are written first and named once whole,
 * on Windows.  Internal to platform/win32/. */
#ifndef LUMIVANE_WIN32_TEMP_H
#define LUMIVANE_WIN32_TEMP_H

#include <stddef.h>

/* The name a file being written for `name` (one level) has until it is
 * whole: ".NAME.XXXXXXXX.tmp", the X eight hex digits from the system's
 * random source, or ".XXXXXXXX.tmp" where the first would pass the 255
 * characters a level may hold.  Returns false when it does not fit into
 * size bytes. */
bool TempName(const char *name, char *out, size_t size);

#endif
