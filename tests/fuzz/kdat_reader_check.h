// kdat_reader_check.h -- one hostile archive through the reader behind kdat
// list, test and extract, and through the cores of kdat diff and delete,
// in this process (none of them ends it).
//
// CheckReaderInput loads the directory from the bytes in memory and runs
// every entry (the first kMaxEntries) through the checks and the stream
// that kdat test and kdat extract use, then checks that:
//   - a directory that loads has exactly directory_length / 144 records,
//     all lying inside the input;
//   - an entry that passes has a name unpacker accepts and data inside the
//     input, and its stream delivers exactly its recorded size: for a
//     stored entry its bytes in the input, for a compressed one what zlib's
//     one-shot uncompress makes of its region (an independent reader);
//   - an entry that zlib's uncompress inflates to exactly its size, with a
//     name and a place that pass, is not called damaged;
//   - a name without wildcards matches itself, in any letter case;
//   - kdat diff's core finds nothing changed between the archive and
//     itself, and stops at no entry but one whose data lie outside it;
//   - kdat delete, run on a file of the input with a pattern taken from
//     it, either writes an archive of exactly the entries the pattern does
//     not choose, each record and data region as it was, in order -- and
//     diff then finds the deleted names gone and nothing else -- or ends
//     with status 2 where it must refuse (a pattern that chooses nothing,
//     a kept entry outside the archive), leaving the file as it was and
//     nothing beside it.
// Returns an empty string, or the first problem found.
#ifndef KDAT_READER_CHECK_H
#define KDAT_READER_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

std::string CheckReaderInput(const uint8_t *data, size_t size);

#endif
