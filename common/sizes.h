/* sizes.h -- the buffer sizes of the programs
 *
 * Every path, and every command line a program composes, of the three
 * setup programs lives in a fixed buffer of kPathSize bytes: 511
 * characters and the NUL.  The size has a
 * header of its own so that a program that needs only the size takes
 * nothing else with it.  The platform layer knows no such size: each call
 * that fills a buffer is given the buffer's size.
 */
#ifndef LUMIVANE_SIZES_H
#define LUMIVANE_SIZES_H

enum { kPathSize = 512 };

/* kdat's, the archive library's and the engine's path buffers: room for
 * the longest path either system opens (4096 on Linux, with its NUL; 260
 * on Windows).  A path that does not fit is refused with a message, never
 * cut. */
enum { kLongPathSize = 4096 };

#endif
