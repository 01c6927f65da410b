// inflate_check.h -- one input of the inflaters' differential fuzzing: the
// same stream through libdeflate, zlib's uncompress and FastUncompress.
//
// An input is a flags byte, two bytes (little-endian) that choose the room,
// and the stream:
//   flags bit 0: before anything, the four bytes after the deflate data
//                that libdeflate reads become the Adler-32 of what it
//                inflated, so that the fuzzer reaches streams whose
//                trailer is right without finding it by chance;
//   flags bit 1: the same by zlib's reading of the deflate data.
//   room below 0xF000: that many bytes; from 0xF000 on: the length the
//                stream inflates to with ample room (zlib's, or
//                libdeflate's where zlib fails), less 0xF800, plus the
//                value (a few bytes short of the stream, or over it).
//
// The checks:
//   - wherever libdeflate succeeds, uncompress gives Z_OK with the same
//     length and bytes, or refuses the stream for one of the reasons that
//     inflate.h names as the known exception (zlib's message says which);
//   - FastUncompress gives exactly uncompress's result, length and bytes,
//     or, in that exception, libdeflate's.
#ifndef LUMIVANE_INFLATE_CHECK_H
#define LUMIVANE_INFLATE_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// Empty when every check holds, else what failed.
std::string CheckInflateInput(const uint8_t *data, size_t size);

#endif
