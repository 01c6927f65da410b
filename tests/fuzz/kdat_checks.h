// kdat_checks.h -- hostile archives through kdat's reader, its patterns and
// the cores of kdat diff and delete, in this process (none of them ends
// it).  Each function is the one property of one fuzz target
// (kdat_target.cpp) and of one replay of the shared corpus in make test
// (kdat_replay.cpp); each returns an empty string, or the first problem
// found.  Inputs whose directory does not load pass (there is nothing to
// check), unless bytes in memory were called unreadable.
#ifndef KDAT_CHECKS_H
#define KDAT_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The reader, against the input's own bytes and zlib's one-shot
// uncompress (an independent reader), over the first 64 entries:
//   - a directory that loads has exactly directory_length / 144 records,
//     all lying inside the input, the same bytes as the input's;
//   - an entry that passes has a name unpacker accepts and data inside the
//     input, and its stream delivers exactly its recorded size: for a
//     stored entry its bytes in the input, for a compressed one what
//     uncompress makes of its region;
//   - an entry that uncompress inflates to exactly its size, with a name
//     and a place that pass, is not called damaged.
std::string CheckReader(const uint8_t *data, size_t size);

// The patterns, on each name without wildcards: it matches itself, in any
// letter case; "**\" before it, or before its last level, matches it; the
// levels before its last choose it as a folder.
std::string CheckPatterns(const uint8_t *data, size_t size);

// kdat diff's core on the archive against itself finds nothing changed,
// and stops at no entry but one whose data lie outside it.
std::string CheckSelfDiff(const uint8_t *data, size_t size);

// kdat delete, run on a file of the input with a pattern taken from it,
// either writes an archive of exactly the entries the pattern does not
// choose, each record and data region as it was, in order -- and diff
// then finds the deleted names gone and nothing else -- or ends with
// status 2 where it must refuse (a pattern that chooses nothing, a kept
// entry outside the archive), leaving the file as it was and nothing
// beside it.
std::string CheckDeleteRoundTrip(const uint8_t *data, size_t size);

// kdat mount's tree (kdat/mount.h) of the archive, and of the archive
// stacked on itself, walked through its callbacks: every node listed is
// found by its name and by its name in capitals, no name is empty, "." or
// "..", or holds a separator; every file is the winning entry of its name
// (the last that extract does not refuse before reading it), every such
// winner is a file unless it was named as not shown, and reading a file
// (up to 4 MiB, through the cache and through a stream) gives exactly what
// the reader streams of that entry, or fails as damaged exactly where the
// reader calls it damaged.  The stack has the same files.
std::string CheckMountTree(const uint8_t *data, size_t size);

#endif
