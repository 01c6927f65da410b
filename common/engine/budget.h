/* budget.h -- what the workers may hold ahead of the writer, and the one
 * place that gives it and takes it back.
 *
 * Memory for entries' bytes is bounded by the window.  It lies in one
 * region of the window's size, allocated once by the first worker and used
 * over and over, so that what is held never takes more memory than the
 * window, however the sizes of the entries alternate:
 *
 *   region:  [ main ring ........................ | stored ring ]
 *             window - stored_reach                  stored_reach
 *
 * Each block goes right after the one taken before it in its ring and is
 * given back in the same order (block_ring.h); entries are claimed and
 * given back in entry order, so the rings never leave holes.
 *
 *   placement of an entry's block     when
 *   -------------------------------   ---------------------------------------
 *   stored ring                       a stored entry the writer copies, of at
 *                                     most a quarter of the stored ring
 *   main ring                         any other of at most a quarter of the
 *                                     main ring: larger ones would wait for
 *                                     most of the ring to empty before they
 *                                     found room in one piece
 *   heap                              the rest, one at a time, so that rings
 *                                     and heap together never hold more than
 *                                     the window and the largest entry
 *   file (no block)                   a stored entry whose file the system
 *                                     copies (AdmitCopy), while the file
 *                                     waits for its name
 *   none (the writer does it)         a small stored entry, data outside the
 *                                     archive, a block no address can hold
 *
 * Without the region (it could not be had, or the bytes are not handed
 * over) every block comes from the heap, the window alone bounding them,
 * but where a worker keeps a block (counted in the window while kept) and
 * an entry fits it.  The first entry claimed when nothing is held but the
 * kept blocks is let in whatever its size.
 *
 * A compressed entry's block is its inflation's destination; its packed
 * bytes follow the destination in the ring when there are more than
 * source_from_heap, and are otherwise read into the heap and given back
 * once inflated ("transient" bytes).
 *
 * Every method is called with the engine's lock held.
 */
#ifndef LUMIVANE_ENGINE_BUDGET_H
#define LUMIVANE_ENGINE_BUDGET_H

#include <stdint.h>

#include "block_ring.h"
#include "engine.h"

/* How an entry is to be claimed, as Admit found it. */
struct Plan {
    bool prepare = false;     /* false: no worker prepares it, it takes nothing */
    BlockSource source = BlockSource::kNone;
    uint64_t capacity = 0;    /* the inflation's destination, for a compressed one */
    uint64_t ring_bytes = 0;  /* its place in a ring, before alignment costs */
    uint64_t need = 0;        /* window bytes while it is prepared */
    uint64_t transient = 0;   /* of need, packed bytes in the heap until inflated */
    bool copied = false;      /* a stored one the writer copies */
    /* a stored one whose file the system copies from the archive: no
     * block (AdmitCopy) */
    bool system_copy = false;
};

/* What the writer gave back and the budget has not had back yet. */
struct GivenBack {
    uint64_t window = 0, stored = 0;            /* bytes */
    uint64_t main_ring = 0, stored_ring = 0;    /* places */
    int heap_blocks = 0;
};

class Budget {
public:
    explicit Budget(const EngineLimits &limits) : limits_(limits) {}
    ~Budget();
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;

    /* The region, asked for once; without it, blocks come from the heap. */
    void TakeRegion();
    void FreeRegion();

    /* How entry e would be claimed, into *p, and whether there is room for
     * it now.  copied: a stored entry that the writer will copy (not one
     * whose file is to be written ahead). */
    bool Admit(const EngineEntry &e, bool copied, uint64_t archive_length, Plan *p) const;

    /* How the stored entry e would be claimed when the system copies its
     * bytes into its file (PlatformCopyAhead): no block, its bytes counted
     * in the window until its file has its name, so that the files
     * waiting for the writer hold no more of the disk than the window.
     * Whether there is room for it now. */
    bool AdmitCopy(const EngineEntry &e, Plan *p) const;

    /* Takes the room Admit found.  A ring block comes with its place in the
     * region; a heap block is the worker's to allocate (data NULL). */
    Block Claim(const Plan &p);

    /* Once a worker is done with the entry: its transient bytes are given
     * back, and for a heap block the room its bytes now take (held; 0 when
     * it prepared nothing and freed the block).  A ring block keeps its
     * place until the writer gives it back, prepared or not. */
    void Settle(Block &b, const Plan &p, uint64_t held);

    /* Adds a block the writer is done with to g; the heap block's memory is
     * freed by the writer. */
    static void Count(const Block &b, GivenBack *g);
    /* Takes back what the writer gave back, oldest ring places first. */
    void Return(const GivenBack &g);

    /* Counts (or, negative, gives back) a block a worker keeps for the
     * entries that fit it (EngineLimits::kept_block): held as long as it
     * is kept, whatever it holds. */
    void Keep(int64_t bytes);

    /* Whether enough is free again for waiting workers to be worth waking:
     * a good part of the window and of the stored reach. */
    bool Roomy() const;
    bool HoldsMemory() const { return region_ != nullptr || held_ > 0; }

    uint64_t Held() const { return held_; }
    uint64_t HighestHeld() const { return highest_held_; }
    int HighestHeapBlocks() const { return highest_heap_; }

private:
    const EngineLimits &limits_;
    unsigned char *region_ = nullptr;
    bool region_asked_ = false;
    BlockRing main_, stored_;
    uint64_t held_ = 0;         /* window bytes held by claimed entries not given back */
    uint64_t held_stored_ = 0;  /* of those, the stored entries' the writer copies */
    uint64_t kept_ = 0;         /* of held_, the blocks workers keep (Keep) */
    int heap_blocks_ = 0;       /* blocks from the heap while the region exists */
    uint64_t highest_held_ = 0;
    int highest_heap_ = 0;
};

#endif
