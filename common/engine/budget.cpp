/* budget.cpp -- the window, the rings and the heap blocks (see budget.h). */
#include "budget.h"

#include "kdat_format.h"
#include "platform.h"

namespace {

/* Blocks of different workers share no cache line. */
const uint64_t kAlign = 64;

uint64_t Aligned(uint64_t n)
{
    return (n + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

Budget::~Budget()
{
    FreeRegion();
}

void Budget::TakeRegion()
{
    if (region_asked_)
        return;
    region_asked_ = true;
    if (limits_.region && (uint64_t)(size_t)limits_.window == limits_.window)
        region_ = (unsigned char *)PlatformAllocateBlock((size_t)limits_.window);
    uint64_t stored = region_ != nullptr ? limits_.stored_reach : 0;
    main_ = BlockRing(region_ != nullptr ? limits_.window - stored : 0);
    stored_ = BlockRing(stored);
}

void Budget::FreeRegion()
{
    PlatformFreeBlock(region_, (size_t)limits_.window);
    region_ = nullptr;
    main_ = stored_ = BlockRing();
}

bool Budget::Admit(const EngineEntry &e, bool copied, uint64_t archive_length, Plan *p) const
{
    *p = Plan();
    if (!e.prepare || !RegionInside(e.data_offset, RegionLength(e.size, e.packed_size), archive_length))
        return true;  /* the writer finds out for itself what is wrong */
    if (e.packed_size == 0) {
        if (e.size < limits_.stored_from && !e.may_name)
            return true;
        p->ring_bytes = e.size;
        p->need = e.size;
        p->copied = copied;
    } else {
        /* the writer's own destination */
        uint64_t c = InflateCapacity(e.size, e.packed_size);
        if ((uint64_t)(size_t)c != c)
            return true;
        p->capacity = c;
        bool source_in_ring = e.packed_size > limits_.source_from_heap;
        p->ring_bytes = c + (source_in_ring ? e.packed_size : 0);
        p->transient = source_in_ring ? 0 : e.packed_size;
        p->need = e.packed_size + c;
    }
    p->prepare = true;

    uint64_t n = Aligned(p->ring_bytes);
    if (region_ != nullptr && copied && n <= stored_.size() / 4)
        p->source = BlockSource::kStoredRing;
    else if (region_ != nullptr && n <= main_.size() / 4)
        p->source = BlockSource::kMainRing;
    else
        p->source = BlockSource::kHeap;

    if (p->source != BlockSource::kHeap) {
        uint64_t cost = 0;
        const BlockRing &ring = p->source == BlockSource::kStoredRing ? stored_ : main_;
        if (!ring.Fits(n, &cost))
            return false;
        p->need = cost + p->transient;
    } else if (region_ != nullptr && heap_blocks_ > 0) {
        return false;
    }
    if (p->copied && held_stored_ != 0 && held_stored_ + p->need > limits_.stored_reach)
        return false;
    return held_ == kept_ || held_ + p->need <= limits_.window;
}

void Budget::Keep(int64_t bytes)
{
    held_ += (uint64_t)bytes;
    kept_ += (uint64_t)bytes;
    if (held_ > highest_held_)
        highest_held_ = held_;
}

bool Budget::AdmitCopy(const EngineEntry &e, Plan *p) const
{
    p->source = BlockSource::kFile;
    p->capacity = 0;
    p->ring_bytes = 0;
    p->need = e.size;
    p->transient = 0;
    p->copied = false;
    p->system_copy = true;
    return held_ == kept_ || held_ + p->need <= limits_.window;
}

Block Budget::Claim(const Plan &p)
{
    Block b;
    if (!p.prepare)
        return b;
    b.source = p.source;
    b.copied = p.copied;
    if (p.source == BlockSource::kHeap || p.source == BlockSource::kFile) {
        b.cost = p.need;
        if (region_ != nullptr && p.source == BlockSource::kHeap)
            heap_blocks_++;
    } else {
        bool stored = p.source == BlockSource::kStoredRing;
        BlockRing &ring = stored ? stored_ : main_;
        uint64_t at = 0, cost = 0;
        ring.Take(Aligned(p.ring_bytes), &at, &cost);  /* Admit found that it fits */
        b.data = region_ + (stored ? main_.size() : 0) + at;
        b.cost = cost;
    }
    held_ += p.need;
    if (b.copied)
        held_stored_ += p.need;
    if (held_ > highest_held_)
        highest_held_ = held_;
    if (heap_blocks_ > highest_heap_)
        highest_heap_ = heap_blocks_;
    return b;
}

void Budget::Settle(Block &b, const Plan &p, uint64_t held)
{
    if (!p.prepare)
        return;
    if (b.source != BlockSource::kHeap && b.source != BlockSource::kFile) {
        /* the ring place stays; the packed bytes in the heap are gone */
        held_ -= p.transient;
        if (b.copied)
            held_stored_ -= p.transient;
        return;
    }
    held_ -= b.cost;
    if (b.copied)
        held_stored_ -= b.cost;
    b.cost = held;
    held_ += held;
    if (b.copied)
        held_stored_ += held;
    if (held == 0) {
        if (region_ != nullptr && b.source == BlockSource::kHeap)
            heap_blocks_--;
        b.source = BlockSource::kNone;
    }
}

void Budget::Count(const Block &b, GivenBack *g)
{
    if (b.source == BlockSource::kNone)
        return;
    g->window += b.cost;
    if (b.copied)
        g->stored += b.cost;
    if (b.source == BlockSource::kMainRing)
        g->main_ring += b.cost;
    else if (b.source == BlockSource::kStoredRing)
        g->stored_ring += b.cost;
    else if (b.source == BlockSource::kHeap)
        g->heap_blocks++;
}

void Budget::Return(const GivenBack &g)
{
    held_ -= g.window;
    held_stored_ -= g.stored;
    main_.GiveBack(g.main_ring);
    stored_.GiveBack(g.stored_ring);
    if (region_ != nullptr)
        heap_blocks_ -= g.heap_blocks;
}

bool Budget::Roomy() const
{
    return held_ <= limits_.window / 2 && held_stored_ <= limits_.stored_reach / 2;
}
