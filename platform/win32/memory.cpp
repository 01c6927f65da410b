/* memory.cpp -- how the heap treats large blocks, on Windows: as it is.  The
 * process heap gives a large block its own pages and hands them back to the
 * system when the block is released, so no more than the blocks in use are
 * held at once. */
#include "platform.h"

#include <windows.h>

void PlatformReuseReleasedMemory(void)
{
}

void *PlatformAllocateBlock(size_t size)
{
    return VirtualAlloc(NULL, size ? size : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void PlatformFreeBlock(void *block, size_t size)
{
    (void)size;
    if (block != NULL)
        VirtualFree(block, 0, MEM_RELEASE);
}
