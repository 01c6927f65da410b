/* inflate.h -- a whole zlib stream inflated at once, faster than zlib.
 *
 * FastUncompress takes what zlib's uncompress takes and gives what it
 * gives: dest holds *dest_len bytes of room; source_len bytes of source
 * hold a zlib stream, perhaps followed by other bytes.  It returns Z_OK
 * when the stream ends within that room, with *dest_len the bytes it
 * inflated into dest; otherwise what uncompress returns for the same input
 * (Z_BUF_ERROR, Z_DATA_ERROR, Z_MEM_ERROR), with *dest_len and the first
 * *dest_len bytes of dest as uncompress leaves them.  Past *dest_len, dest
 * may hold anything afterwards: libdeflate writes whole words ahead.
 *
 * It tries libdeflate first, which inflates 1.7 times as fast, and keeps
 * its answer only when it is a plain success: the stream ended, its
 * Adler-32 was right and there was room.  Every other case is zlib's
 * alone: the call runs uncompress on the same input and returns exactly
 * what it returns.  So are a room of 0, where zlib's answers are its own,
 * and streams of fewer than 128 bytes, which zlib inflates faster.
 *
 * One exception, libdeflate's and not ours to mend: a stream that breaks
 * deflate's rules in ways libdeflate tolerates and zlib does not comes out
 * Z_OK here where uncompress says Z_DATA_ERROR.  Those are length codes 286
 * and 287 and distance codes 30 and 31 (read as the longest of their kind),
 * a block declaring more than 286 length or 30 distance codes, code lengths
 * repeated past the count declared, and a code of one symbol, or of none
 * for distances, read where zlib finds no code.  No compressor writes such
 * a stream; every stream zlib inflates comes out the same, byte for byte,
 * from both.
 *
 * libdeflate's decompressor is some 11 KB, cleared when made: the calls
 * share a few, kept between calls, so that many small streams do not pay
 * for one each.  Any thread may call, at the same time as any other.
 */
#ifndef LUMIVANE_INFLATE_H
#define LUMIVANE_INFLATE_H

#include <zlib.h>

int FastUncompress(Bytef *dest, uLongf *dest_len, const Bytef *source, uLong source_len);

/* Makes a decompressor now and keeps it for the calls to come.  Called
 * before the first entry's buffers are allocated: made at the first call
 * instead, it would lie above that entry's freed buffers for the rest of
 * the run and keep the heap from shrinking back under it (measured: a
 * one-core extraction of the benchmark set peaked 1.3 MiB higher). */
void PrepareFastUncompress(void);

/* Frees the decompressors kept between calls; the next call makes one
 * again.  For a program that must give back every block before it ends.
 * Harmless while other threads inflate: the one each uses is kept again
 * when it is done. */
void ReleaseFastUncompress(void);

#endif
