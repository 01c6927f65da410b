/* sizes.h -- the buffer sizes that the programs and the platform layer share
 *
 * Every path, and every command line a program composes, lives in a fixed
 * buffer of kPathSize bytes: 511 characters and the NUL.  The size has a
 * header of its own so that a program that needs only the size, and the
 * platform layer that fills the callers' buffers, take nothing else with it.
 */
#ifndef LUMIVANE_SIZES_H
#define LUMIVANE_SIZES_H

enum { kPathSize = 512 };

#endif
