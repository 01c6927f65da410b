/* temp_names.h -- names for files that are written first and named once
 * whole: the rule both platforms share (temp_names.cpp), from random bytes
 * each platform draws its own way.  Internal to platform/. */
#ifndef LUMIVANE_PLATFORM_TEMP_NAMES_H
#define LUMIVANE_PLATFORM_TEMP_NAMES_H

#include <stddef.h>

/* The name a file being written for `name` (one level, no separator) has
 * until it is whole: ".NAME.XXXXXXXX.tmp", the X eight hex digits drawn at
 * random, or ".XXXXXXXX.tmp" where the first would pass the 255 bytes a
 * level may hold.  A dot in front keeps it out of an ordinary listing;
 * the ending says what it is.  Returns false when it does not fit into
 * size bytes, or the system gives no random bytes. */
bool TempName(const char *name, char *out, size_t size);

/* The path of a file being written for target, beside it: target's folder
 * (up to the last of separators) and TempName of its last level.  Returns
 * false when it does not fit into size bytes. */
bool TempPathBeside(const char *target, const char *separators, char *out, size_t size);

/* n bytes from the system's random source: getrandom on Linux,
 * BCryptGenRandom on Windows (each platform's own).  False when the
 * system gives none: no name is made up without it. */
bool RandomBytes(unsigned char *out, size_t n);

#endif
