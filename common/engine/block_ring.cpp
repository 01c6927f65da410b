/* block_ring.cpp -- the counting of the ring of blocks (see block_ring.h). */
#include "block_ring.h"

bool BlockRing::Place(uint64_t n, uint64_t *at, uint64_t *taken) const
{
    if (n == 0) {
        *at = head_;
        *taken = 0;
        return true;
    }
    if (n > size_ - used_)
        return false;
    /* An empty ring starts again at its start, where all of it follows. */
    uint64_t head = used_ == 0 ? 0 : head_;
    uint64_t tail = (head + size_ - used_) % size_;  /* the oldest block */
    if (head >= tail) {
        /* what is held lies between tail and head: free are the end from
         * head and the start up to tail */
        if (size_ - head >= n) {
            *at = head;
            *taken = n;
            return true;
        }
        if (tail >= n) {
            *at = 0;
            *taken = size_ - head + n;
            return true;
        }
        return false;
    }
    /* what is held runs round the end: free is only what lies between,
     * size_ - used_ bytes, which n was found to fit above */
    *at = head;
    *taken = n;
    return true;
}

bool BlockRing::Fits(uint64_t n, uint64_t *taken) const
{
    uint64_t at;
    return Place(n, &at, taken);
}

bool BlockRing::Take(uint64_t n, uint64_t *at, uint64_t *taken)
{
    if (!Place(n, at, taken))
        return false;
    if (n != 0) {
        used_ += *taken;
        head_ = (*at + n) % size_;
    }
    return true;
}

void BlockRing::GiveBack(uint64_t taken)
{
    used_ = taken < used_ ? used_ - taken : 0;
    if (used_ == 0)
        head_ = 0;
}
