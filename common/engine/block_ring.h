/* block_ring.h -- where the blocks of entries in flight are placed in one
 * region of memory that is used over and over.
 *
 * Entries are claimed in order and given back in the same order, so their
 * blocks can follow one another round a ring: each is placed right after
 * the one taken before it, and the oldest is the first given back.  Taken
 * from the heap instead, blocks of every size freed from one end while new
 * ones are taken at the other leave holes that later blocks do not fit, and
 * the heap grows well past what it holds (a quarter more was measured with
 * the window full).  Here the region is all there is: what is held never
 * takes more than its size.
 *
 * The ring only counts: it hands out offsets into a region its user owns.
 * A block never wraps round the end; where it would, the rest of the
 * region up to the end is skipped and the block goes at its start, and
 * what was skipped is given back with it.
 */
#ifndef LUMIVANE_BLOCK_RING_H
#define LUMIVANE_BLOCK_RING_H

#include <stdint.h>

class BlockRing {
public:
    explicit BlockRing(uint64_t size = 0) : size_(size) {}

    uint64_t size() const { return size_; }
    /* Bytes taken and not given back, the skipped ends included. */
    uint64_t used() const { return used_; }

    /* Takes n bytes that follow one another.  Returns true, with their
     * offset in *at (at + n <= size) and in *taken what they cost the ring
     * (n, and the end skipped to place them at the start), or false when
     * they do not fit now.  Zero bytes always fit and cost nothing. */
    bool Take(uint64_t n, uint64_t *at, uint64_t *taken);

    /* Whether Take(n) would succeed now, and what it would cost. */
    bool Fits(uint64_t n, uint64_t *taken) const;

    /* Gives back the oldest bytes taken: a block's cost, as Take gave it,
     * blocks in the order they were taken. */
    void GiveBack(uint64_t taken);

private:
    bool Place(uint64_t n, uint64_t *at, uint64_t *taken) const;

    uint64_t size_;
    uint64_t head_ = 0;  /* where the next block would go, below size_ */
    uint64_t used_ = 0;
};

#endif
