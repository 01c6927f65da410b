/* memory.cpp -- how the heap treats large blocks, on Linux. */
#include "platform.h"

#include <limits.h>
#include <malloc.h>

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
