/* pattern.h -- which entries a command line's patterns choose */
#ifndef KDAT_PATTERN_H
#define KDAT_PATTERN_H

#include <string>

/* Whether the archive's name matches the pattern, letters compared without
 * regard to case as Windows compares file names.  "?" is one character and
 * "*" any run of characters within one level; "**" is any run across
 * levels, and "**\" also stands for no level at all.  Levels are split by
 * backslashes; a slash in the pattern counts as one, so that a pattern can
 * be typed as a path on Linux. */
bool MatchesPattern(const std::string &pattern, const std::string &name);

#endif
