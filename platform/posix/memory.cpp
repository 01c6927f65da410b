/* memory.cpp -- how the heap treats large blocks, on Linux. */
#include "platform.h"

#include <limits.h>
#include <malloc.h>
#include <sys/mman.h>

/* The C library maps each large block on its own and raises that bar to the
 * largest block released so far, so that blocks below it come from the heap
 * while the heap keeps what it held: two entries' worth at once, and fresh
 * zeroed pages for every mapped one.  Taking every block from the heap and
 * keeping the heap's top once grown lets each entry reuse the pages of the
 * one before.  Threads that allocate would each get an arena of their own,
 * with address space reserved 64 MiB at a time and pages that no other
 * thread reuses; one arena keeps all blocks in the one heap. */
void PlatformReuseReleasedMemory(void)
{
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

void *PlatformAllocateBlock(size_t size)
{
    void *p = mmap(NULL, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

void PlatformFreeBlock(void *block, size_t size)
{
    if (block != NULL)
        munmap(block, size ? size : 1);
}
