/* memory.cpp -- how the heap treats large blocks, on Windows: as it is.  The
 * process heap gives a large block its own pages and hands them back to the
 * system when the block is released, so no more than the blocks in use are
 * held at once. */
#include "platform.h"

void PlatformReuseReleasedMemory(void)
{
}
