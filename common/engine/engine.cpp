/* engine.cpp -- the workers and the writer's side of the extraction engine
 * (see engine.h).
 *
 * Who owns what.  Everything the workers and the writer share is in
 * EngineState, guarded by its one mutex `mu`: the claim counter, the
 * slots, the budget (budget.h) and the files written ahead (ahead.h).
 * What the writer alone touches -- the run of small entries it took at
 * once, the blocks it gave back and the budget has not had back yet, its
 * count of names given -- is in WriterSide, never read by a worker.
 *
 * An entry k between the writer and the workers has the slot k % slots:
 *
 *   state     who is at it               what the slot holds
 *   --------  -------------------------  --------------------------------
 *   kFree     no one                     nothing
 *   kClaimed  the worker that claimed    nothing yet: the worker has its
 *             it, without the lock       block and fills it
 *   kDone     waits for the writer       its block (prepared or not: a
 *                                        ring block keeps its place in
 *                                        order), its length, its file
 *
 * Claims go in entry order from next_claim; the writer takes in the same
 * order from writer_next, and no worker claims an entry a whole ring of
 * slots ahead of the writer, so a slot is never reused while it holds an
 * entry the writer has not taken.
 *
 * Waiting.  The writer waits (entry_done) only for the entry it asks for,
 * and is woken by the worker that publishes it.  Workers wait (work_ready)
 * when the next entry does not fit the budget or the slots, and are woken
 * only when a good part of both is free again, not at every entry, so that
 * many tiny entries do not cost a wake-up each.
 */
#include "engine.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>

#include "ahead.h"
#include "budget.h"
#include "inflate.h"
#include "kdat_format.h"
#include "locks.h"

namespace {

/* An array of the engine's own in a block from the system, not the heap:
 * the engine's bookkeeping leaves nothing behind in the heap either once
 * it is given back.  Empty when the block could not be had. */
template <typename T>
class BlockArray {
public:
    BlockArray() = default;
    explicit BlockArray(size_t n) { Reset(n); }
    ~BlockArray() { Reset(0); }
    BlockArray(const BlockArray &) = delete;
    BlockArray &operator=(const BlockArray &) = delete;

    void Reset(size_t n)
    {
        for (size_t i = 0; i < n_; i++)
            p_[i].~T();
        PlatformFreeBlock(p_, n_ * sizeof(T));
        p_ = nullptr;
        n_ = 0;
        if (n == 0)
            return;
        p_ = (T *)PlatformAllocateBlock(n * sizeof(T));
        if (p_ == nullptr)
            return;
        n_ = n;
        for (size_t i = 0; i < n_; i++)
            new (&p_[i]) T();
    }
    size_t size() const { return n_; }
    T &operator[](size_t i) { return p_[i]; }
    T *begin() { return p_; }
    T *end() { return p_ + n_; }

private:
    T *p_ = nullptr;
    size_t n_ = 0;
};

enum class SlotState : uint8_t { kFree, kClaimed, kDone };

struct Slot {
    SlotState state = SlotState::kFree;
    Block block;
    bool prepared = false;  /* the block holds the entry's bytes */
    uint32_t length = 0;
    PlatformAheadFile *file = nullptr;
    bool named = false;  /* its worker gave the file its name */
    uint64_t made = 0;   /* the folder levels its worker made (PlatformNameAheadNew) */
};

/* What a worker needs of an entry it claimed, copied with the lock held,
 * and what it made of it. */
struct Claim {
    size_t k;
    EngineEntry e;
    Plan plan;
    Block block;
    bool ahead;           /* a file is reserved for it, its path in path */
    /* its path, when a file is reserved for it: kept only for those, so
     * that a worker's claims cost no path's room each */
    std::string path;
    bool prepared;
    uint32_t length;
    uint64_t held;
    PlatformAheadFile *file;
    bool write_failed;
    bool named;
    uint64_t made;
};

/* What a worker named or made for an entry the writer did not come to,
 * to be taken back at the stop. */
struct Undo {
    size_t k = 0;
    bool named = false;
    uint64_t made = 0;
};

/* The writer's own: never touched by a worker. */
struct WriterSide {
    std::vector<Slot> run;  /* small entries taken at once: run[i] is entry run_first + i */
    size_t run_first = 0;
    size_t run_next = 0;    /* the first of run not handed out */
    GivenBack pending;      /* given back by the writer, not yet to the budget */
    NamesGiven names;
    int run_named = 0;      /* files named by their workers among run[run_next...] */
    /* entries to take back (Undo), undo[0 .. undo_count); room for every
     * slot and a run, made before the workers start */
    BlockArray<Undo> undo;
    size_t undo_count = 0;
};

}  // namespace

class EngineState {
public:
    EngineState(EngineJob j, const EngineLimits &l)
        : job(std::move(j)), limits(l), budget(limits),
          ahead(limits, (bool)job.ahead_path, names_given_up)
    {
    }

    EngineJob job;
    const EngineLimits limits;

    Mutex mu;
    CondVar work_ready;  /* workers wait here for room */
    CondVar entry_done;  /* the writer waits here for its entry */
    CondVar resting;     /* WaitUntilWorkersRest waits here */
    std::atomic<bool> names_given_up{false};
    /* whether the system copies stored entries' bytes into their files
     * itself (PlatformCopyAhead): until it first says it cannot */
    std::atomic<bool> system_copies{true};

    BlockArray<Slot> slots GUARDED_BY(mu);
    Budget budget GUARDED_BY(mu);
    AheadFiles ahead GUARDED_BY(mu);
    size_t next_claim GUARDED_BY(mu) = 0;     /* the first entry no one claimed */
    size_t writer_next GUARDED_BY(mu) = 0;    /* the first entry the writer has not taken */
    size_t writer_waits_for GUARDED_BY(mu) = SIZE_MAX;
    int waiting_workers GUARDED_BY(mu) = 0;
    char ahead_path[kAheadPathSize] GUARDED_BY(mu);  /* where ahead_path writes, for the claim at hand */
    uint64_t wake_epoch GUARDED_BY(mu) = 0;  /* how many times they were woken */
    int started_workers GUARDED_BY(mu) = 0;  /* that have begun their run */
    int ended_workers GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;

    WriterSide writer;
    /* where the bytes are not handed over: the block each worker keeps
     * (EngineLimits::kept_block) */
    size_t kept_size = 0;
    std::vector<PlatformThread *> workers;
    bool stopped = false;
    /* whether workers may name files at all: the room to take them back
     * was had */
    bool naming = false;
};

namespace {

/* What a worker keeps from one entry to the next, so that a small entry
 * costs it no allocation but its result's: a block for packed bytes that
 * are read into it and inflated from there, grown to the largest such
 * entry (at most source_from_heap bytes), and its claims. */
struct WorkerState {
    unsigned char *source = nullptr;
    size_t source_size = 0;
    BlockArray<Claim> batch;
    /* where the bytes are not handed over: the block kept for the entries
     * that fit it; NULL when there is none */
    unsigned char *kept = nullptr;
    size_t kept_size = 0;

    WorkerState(const EngineLimits &limits, size_t keep) : batch((size_t)limits.claim_batch)
    {
        if (keep != 0 && (kept = (unsigned char *)PlatformAllocateBlock(keep)) != nullptr)
            kept_size = keep;
    }
    ~WorkerState()
    {
        PlatformFreeBlock(source, source_size);
        PlatformFreeBlock(kept, kept_size);
    }
    WorkerState(const WorkerState &) = delete;
    WorkerState &operator=(const WorkerState &) = delete;

    /* A block of at least n bytes for packed bytes, or NULL. */
    unsigned char *Source(size_t n, size_t least)
    {
        if (n <= source_size)
            return source;
        size_t want = n < least ? least : n;
        unsigned char *bigger = (unsigned char *)PlatformAllocateBlock(want);
        if (bigger == nullptr)
            return nullptr;
        PlatformFreeBlock(source, source_size);
        source = bigger;
        source_size = want;
        return source;
    }
};

/* Reads, and inflates, one claimed entry into its block, taking a block of
 * its own where the budget gave none.  Returns whether it was prepared,
 * with its bytes in *length and for a block of its own the room they take
 * in *held; on failure such a block is freed. */
bool Prepare(WorkerState &w, const EngineLimits &limits, PlatformReader *reader, Claim &c,
             uint32_t *length, uint64_t *held)
{
    const EngineEntry &e = c.e;
    if (c.block.source == BlockSource::kKept)
        c.block.data = w.kept;  /* laid out as a ring's block */
    bool own_block = c.block.source == BlockSource::kHeap;
    if (e.packed_size == 0) {
        size_t n = e.size ? e.size : 1;
        unsigned char *data = own_block ? (unsigned char *)PlatformAllocateBlock(n) : c.block.data;
        if (data == nullptr)
            return false;
        if (PlatformReadAt(reader, e.data_offset, data, e.size) != e.size) {
            if (own_block)
                PlatformFreeBlock(data, n);
            return false;
        }
        c.block.data = data;
        c.block.allocated = own_block ? n : 0;
        *length = e.size;
        *held = n;
        return true;
    }
    /* the packed bytes: after the destination in the ring, in the worker's
     * own block, or (for an entry too large for the rings) in a block of
     * their own, freed once inflated */
    bool in_ring = !own_block && c.plan.transient == 0;
    bool source_own = !in_ring && e.packed_size > limits.source_from_heap;
    unsigned char *source = in_ring      ? c.block.data + c.plan.capacity
                            : source_own ? (unsigned char *)PlatformAllocateBlock(e.packed_size)
                                         : w.Source(e.packed_size, limits.scratch);
    if (source == nullptr)
        return false;
    bool ok = PlatformReadAt(reader, e.data_offset, source, e.packed_size) == e.packed_size;
    size_t capacity = (size_t)c.plan.capacity;
    unsigned char *dest = nullptr;
    if (ok)
        dest = own_block ? (unsigned char *)PlatformAllocateBlock(capacity) : c.block.data;
    uLongf dest_len = (uLongf)capacity;
    /* the writer's own inflation: only a plain success is handed over */
    int result = dest != nullptr ? FastUncompress(dest, &dest_len, source, e.packed_size) : Z_MEM_ERROR;
    if (source_own)
        PlatformFreeBlock(source, e.packed_size);
    /* a bad or over-long stream is the writer's to report, as it would be
     * without workers: it inflates the entry again and meets the same */
    if (result != Z_OK || dest_len > e.size) {
        if (own_block)
            PlatformFreeBlock(dest, capacity);
        return false;
    }
    c.block.data = dest;
    c.block.allocated = own_block ? capacity : 0;
    *length = (uint32_t)dest_len;
    *held = capacity;
    return true;
}

/* Whether entry k, claimed now, may have its file written ahead, as far
 * as it is known before its path is asked for and a file reserved.  Only
 * entries after the one the writer may be at get a path: the writer
 * changes nothing but its own entry's record. */
bool MayWriteAhead(EngineState &s, const EngineEntry &e, size_t k) REQUIRES(s.mu)
{
    return k > s.writer_next && s.job.ahead_path && (e.size >= s.limits.ahead_from || (e.may_name && s.naming));
}

/* Whether a worker may claim the next entry now, and how; kept: the size
 * of the block it keeps (0: none). */
bool MayClaim(EngineState &s, size_t kept, Plan *p) REQUIRES(s.mu)
{
    if (s.next_claim >= s.job.entries.size() ||
        s.next_claim - s.writer_next >= (size_t)s.limits.slots)
        return false;
    const EngineEntry &e = s.job.entries[s.next_claim];
    bool copied = s.job.hand_over && e.packed_size == 0 && s.ahead.Copied(e.size, e.may_name);
    bool room = s.budget.Admit(e, copied, s.job.archive_length, p);
    if (p->prepare && e.packed_size == 0 && s.system_copies.load(std::memory_order_relaxed) &&
        MayWriteAhead(s, e, s.next_claim) && s.ahead.MayReserve(e.size, e.may_name && s.naming))
        return s.budget.AdmitCopy(e, p);  /* its file is the system's copy: no block */
    if (p->prepare && kept != 0 && p->capacity + e.packed_size <= kept && e.size <= kept) {
        /* into the worker's kept block, packed bytes after the inflated
         * ones: held already (need, its bytes, only sizes the claim's
         * batch) */
        p->source = BlockSource::kKept;
        p->transient = 0;
        return true;
    }
    return room;
}

/* Claims the next entry into its slot, with the room MayClaim found; a
 * file is reserved for it when it is to be written ahead. */
void ClaimNext(EngineState &s, const Plan &p, Claim *c) REQUIRES(s.mu)
{
    size_t k = s.next_claim++;
    c->k = k;
    c->e = s.job.entries[k];
    c->plan = p;
    c->block = Block();
    if (p.source == BlockSource::kKept)
        c->block.source = BlockSource::kKept;  /* its worker's, counted as kept */
    else
        c->block = s.budget.Claim(p);
    c->ahead = false;
    if (p.prepare && MayWriteAhead(s, c->e, k) && s.job.ahead_path(k, s.ahead_path, sizeof s.ahead_path)) {
        try {
            c->path = s.ahead_path;
            c->ahead = s.ahead.Reserve(c->e.size, c->e.may_name && s.naming);
        } catch (const std::bad_alloc &) {
            /* no room for its path: the writer writes it in its turn */
        }
    }
    s.slots[k % s.slots.size()].state = SlotState::kClaimed;
}

/* Prepares a claimed entry, without the lock, and writes its file ahead
 * when one is reserved for it.  Twice the window stays free on the disk:
 * the files written ahead, and what the writer writes while they wait for
 * their names, are within it. */
void Work(EngineState &s, WorkerState &w, Claim &c)
{
    c.prepared = false;
    c.length = 0;
    c.held = 0;
    c.file = nullptr;
    c.write_failed = false;
    c.named = false;
    c.made = 0;
    if (c.plan.system_copy) {
        /* a stored entry's file written ahead by the system's own copy from
         * the archive, its bytes never read here: the entry comes to the
         * writer with its file and without its bytes (should it not be
         * written ahead after all, the writer reads them).  Where the
         * system cannot copy, later entries are read and written as any
         * other, and this one comes to the writer as not prepared. */
        int outcome = 0;
        if (c.ahead)
            c.file = PlatformCopyAhead(c.path.c_str(), s.job.reader, c.e.data_offset, c.e.size,
                                       2 * s.limits.window, &outcome);
        if (outcome == kAheadCannotCopy)
            s.system_copies.store(false, std::memory_order_relaxed);
        c.write_failed = outcome == kAheadWriteFailed;
    } else if (c.plan.prepare) {
        c.prepared = Prepare(w, s.limits, s.job.reader, c, &c.length, &c.held);
    }
    if (c.prepared && s.job.on_prepared) {
        try {
            s.job.on_prepared(c.k, c.block.data, c.length);
        } catch (const std::bad_alloc &) {
            /* the caller's work is not done here: the writer does it */
        }
    }
    if (c.prepared && c.ahead) {
        int failed = 0;
        c.file = PlatformWriteAhead(c.path.c_str(), c.block.data, c.length, 2 * s.limits.window, &failed);
        c.write_failed = failed != 0;
    }
    /* no other entry meets its name: it may have it now */
    if (c.file != nullptr && c.e.may_name && s.naming && PlatformNameAheadNew(c.file, c.path.c_str(), &c.made) == 0) {
        PlatformDropAhead(c.file);
        c.file = nullptr;
        c.named = true;
    }
    /* a copy's bytes stay counted while its file waits for the writer */
    if (c.block.source == BlockSource::kFile)
        c.held = c.file != nullptr ? c.e.size : 0;
    if (!s.job.hand_over) {
        /* the bytes are done with: given back now, the entry handed over
         * without them */
        if (c.block.source == BlockSource::kKept) {
            c.block = Block();
        } else if (c.prepared && c.block.source == BlockSource::kHeap) {
            PlatformFreeBlock(c.block.data, c.block.allocated);
            c.block.data = nullptr;
            c.block.allocated = 0;
        }
        c.prepared = false;
        c.length = 0;
        c.held = 0;
    }
}

/* Hands over what a worker made of a claimed entry. */
void Publish(EngineState &s, Claim &c) REQUIRES(s.mu)
{
    s.budget.Settle(c.block, c.plan, c.prepared || c.block.source == BlockSource::kFile ? c.held : 0);
    if (c.ahead)
        s.ahead.Written(c.file, c.write_failed, c.e.may_name && s.naming, c.named);
    Slot &slot = s.slots[c.k % s.slots.size()];
    slot.block = c.block;
    slot.prepared = c.prepared;
    slot.length = c.length;
    slot.file = c.file;
    slot.named = c.named;
    slot.made = c.made;
    slot.state = SlotState::kDone;
}

/* After the writer made room (below). */
void WakeWorkersIfRoom(EngineState &s) REQUIRES(s.mu);

void RunWorker(void *arg)
{
    EngineState &s = *(EngineState *)arg;
    PlatformLowerThreadPriority();  /* the writer first, whenever it can run */
    WorkerState w(s.limits, s.kept_size);
    MutexLock lock(s.mu);
    s.started_workers++;
    if (w.batch.size() == 0) {
        /* no memory for its claims: the others do without it */
        s.ended_workers++;
        s.resting.NotifyAll();
        return;
    }
    /* the region is the first worker's: the writer allocates what it would
     * without workers, and nothing else */
    s.budget.TakeRegion();
    s.budget.Keep((int64_t)w.kept_size);
    const size_t n = s.job.entries.size();
    for (;;) {
        Plan plan;
        while (!s.stopping && s.next_claim < n && !MayClaim(s, w.kept_size, &plan)) {
            /* asleep until woken (WakeWorkers), not by a wakeup of the
             * system's: a worker counted as waiting is one that waits */
            uint64_t epoch = s.wake_epoch;
            s.waiting_workers++;
            s.resting.NotifyAll();
            while (epoch == s.wake_epoch)
                s.work_ready.Wait(s.mu);
        }
        if (s.stopping || s.next_claim >= n) {
            s.budget.Keep(-(int64_t)w.kept_size);  /* unmapped as w ends */
            PlatformEndNamingAhead();  /* a system call only: under the lock */
            s.ended_workers++;
            s.resting.NotifyAll();
            return;
        }
        /* small entries are claimed a run at a time, so that a worker
         * takes the lock once for many of them */
        size_t count = 0;
        uint64_t bytes = 0;
        do {
            ClaimNext(s, plan, &w.batch[count++]);
            bytes += plan.need;
        } while (count < w.batch.size() && bytes < s.limits.claim_batch_bytes && MayClaim(s, w.kept_size, &plan) &&
                 bytes + plan.need <= s.limits.claim_batch_bytes);

        lock.Unlock();
        for (size_t i = 0; i < count; i++)
            Work(s, w, w.batch[i]);
        lock.Lock();
        bool waited_for = false;
        for (size_t i = 0; i < count; i++) {
            Publish(s, w.batch[i]);
            waited_for |= s.writer_waits_for == w.batch[i].k;
        }
        if (waited_for)
            s.entry_done.NotifyOne();
        /* what was held only while at work (bytes not handed over, a
         * copy's file named) is free again */
        WakeWorkersIfRoom(s);
    }
}

/* Every waiting worker goes to look for work again. */
void WakeWorkers(EngineState &s) REQUIRES(s.mu)
{
    s.wake_epoch++;
    s.waiting_workers = 0;
    s.work_ready.NotifyAll();
}

/* After the writer made room: the workers, when a good part is free. */
void WakeWorkersIfRoom(EngineState &s) REQUIRES(s.mu)
{
    if (s.waiting_workers > 0 && s.budget.Roomy() &&
        s.next_claim - s.writer_next <= (size_t)s.limits.slots / 2)
        WakeWorkers(s);
}

/* The writer's: gives back entry k's slot, its block to the pending
 * count, its file dropped; what its worker named or made is to be taken
 * back (TakeBack). */
void Release(EngineState &s, Slot &slot, size_t k)
{
    if ((slot.named || slot.made != 0) && s.writer.undo_count < s.writer.undo.size()) {
        Undo &u = s.writer.undo[s.writer.undo_count++];
        u.k = k;
        u.named = slot.named;
        u.made = slot.made;
    }
    if (slot.block.source == BlockSource::kHeap)
        PlatformFreeBlock(slot.block.data, slot.block.allocated);
    Budget::Count(slot.block, &s.writer.pending);
    if (slot.file != nullptr)
        PlatformDropAhead(slot.file);
    slot = Slot();
}

/* The writer's: gives back the entries of its run it did not come to. */
void DropRun(EngineState &s)
{
    WriterSide &w = s.writer;
    for (size_t i = w.run_next; i < w.run.size(); i++)
        Release(s, w.run[i], w.run_first + i);
    w.run.clear();
    w.run_next = 0;
    w.run_named = 0;
}

/* The writer's, with the workers ended: removes the files the workers
 * named for entries it did not come to, then the folders they made that
 * no entry before `reached` needs, the deepest levels first, so that each
 * is empty when its turn comes. */
void TakeBack(EngineState &s, size_t reached)
{
    WriterSide &w = s.writer;
    char path[kAheadPathSize];
    for (size_t i = 0; i < w.undo_count; i++)
        if (w.undo[i].named && s.job.ahead_path(w.undo[i].k, path, sizeof path))
            PlatformUndoAhead(path, 1, 0);
    for (int level = 63; level >= 0; level--) {
        for (size_t i = 0; i < w.undo_count; i++) {
            const Undo &u = w.undo[i];
            if (!(u.made >> level & 1))
                continue;
            size_t first = s.job.first_needing ? s.job.first_needing(u.k, level) : 0;
            if (first >= reached && s.job.ahead_path(u.k, path, sizeof path))
                PlatformUndoAhead(path, 0, (uint64_t)1 << level);
        }
    }
    w.undo_count = 0;
}

void ReturnPending(EngineState &s) REQUIRES(s.mu)
{
    s.budget.Return(s.writer.pending);
    s.writer.pending = GivenBack();
}

/* Takes the small entries after k that are done, with the lock held once. */
void TakeRun(EngineState &s, size_t k) REQUIRES(s.mu)
{
    WriterSide &w = s.writer;
    w.run.clear();
    w.run_first = k + 1;
    w.run_next = 0;
    for (size_t j = k + 1; j < s.next_claim && w.run.size() < (size_t)s.limits.take_run; j++) {
        Slot &slot = s.slots[j % s.slots.size()];
        if (slot.state != SlotState::kDone || slot.file != nullptr ||
            slot.block.cost > s.limits.take_run_bytes)
            break;
        if (slot.named) {
            s.ahead.NamedTaken();
            w.run_named++;
        }
        w.run.push_back(slot);
        slot = Slot();
        s.writer_next = j + 1;
    }
}

Prepared FromSlot(const Slot &slot)
{
    Prepared p;
    p.data = slot.prepared ? slot.block.data : nullptr;
    p.length = slot.prepared ? slot.length : 0;
    p.file = slot.file;
    p.named_by_worker = slot.named;
    p.named = slot.named;
    p.offered_file = slot.file != nullptr || slot.named;
    p.block = slot.block;
    return p;
}

}  // namespace

std::unique_ptr<Engine> Engine::Start(EngineJob job, const EngineLimits &limits)
{
    int count = limits.workers;
    if (count <= 0) {
        int processors = PlatformProcessorCount();
        count = processors < 2 ? 0 : std::min(processors, limits.max_workers);
    }
    if (count == 0 || job.entries.size() < 2 || job.reader == nullptr)
        return nullptr;
    /* an archive of small stored entries only gives the workers nothing to
     * do that the writer would not do as fast itself */
    bool worth = false;
    for (const EngineEntry &e : job.entries) {
        worth |= e.prepare && RegionInside(e.data_offset, RegionLength(e.size, e.packed_size), job.archive_length) &&
                 (e.packed_size != 0 || e.size >= limits.stored_from || e.may_name);
        if (worth)
            break;
    }
    if (!worth)
        return nullptr;

    /* bytes not handed over are held only by the workers at them: no
     * region keeps them in order for the writer, and the kept blocks take
     * at most half the window */
    EngineLimits l = limits;
    bool hand_over = job.hand_over;
    if (!hand_over)
        l.region = false;
    std::unique_ptr<Engine> engine(new Engine());
    engine->s_.reset(new EngineState(std::move(job), l));
    EngineState &s = *engine->s_;
    if (!hand_over)
        s.kept_size = (size_t)std::min<uint64_t>(limits.kept_block, limits.window / 2 / (uint64_t)count) / 4096 * 4096;
    {
        MutexLock lock(s.mu);
        s.slots.Reset((size_t)limits.slots);
        if (s.slots.size() == 0)
            return nullptr;
    }
    s.writer.run.reserve((size_t)limits.take_run);
    for (const EngineEntry &e : s.job.entries)
        if (e.may_name) {
            s.writer.undo.Reset((size_t)limits.slots + (size_t)limits.take_run);
            s.naming = s.writer.undo.size() != 0 && (bool)s.job.first_needing;
            break;
        }
    s.workers.reserve((size_t)count);
    for (int i = 0; i < count; i++) {
        PlatformThread *t = PlatformStartThread(RunWorker, &s, limits.worker_stack);
        if (t == nullptr)
            break;  /* the workers that did start are enough; none is as good */
        s.workers.push_back(t);
    }
    if (s.workers.empty())
        return nullptr;
    return engine;
}

Engine::~Engine()
{
    Stop();
}

Prepared Engine::Take(size_t k)
{
    EngineState &s = *s_;
    if (s.stopped)
        return Prepared();
    WriterSide &w = s.writer;
    if (k >= w.run_first && k < w.run_first + w.run.size() && k - w.run_first >= w.run_next) {
        /* taken with the run: give back any the writer passed over */
        while (w.run_first + w.run_next < k) {
            w.run_named -= w.run[w.run_next].named;
            Release(s, w.run[w.run_next], w.run_first + w.run_next);
            w.run_next++;
        }
        Slot &slot = w.run[w.run_next++];
        w.run_named -= slot.named;
        Prepared p = FromSlot(slot);
        slot = Slot();
        return p;
    }
    DropRun(s);
    MutexLock lock(s.mu);
    ReturnPending(s);
    if (k >= s.next_claim) {
        /* the workers are behind: the writer does this one, they go on
         * after it */
        for (size_t j = s.writer_next; j < s.next_claim; j++)
            while (s.slots[j % s.slots.size()].state == SlotState::kClaimed)
                s.entry_done.Wait(s.mu);
        for (size_t j = s.writer_next; j < s.next_claim; j++) {
            Slot &slot = s.slots[j % s.slots.size()];
            if (slot.file != nullptr)
                s.ahead.Taken();
            if (slot.named)
                s.ahead.NamedTaken();
            Release(s, slot, j);
        }
        s.writer_next = s.next_claim = k + 1;
        ReturnPending(s);
        WakeWorkersIfRoom(s);
        return Prepared();
    }
    /* entries the writer passed over are given back; the entry's own slot
     * is its own until taken here, the workers running on no further than
     * a ring of slots ahead of it */
    for (; s.writer_next <= k; s.writer_next++) {
        Slot &slot = s.slots[s.writer_next % s.slots.size()];
        while (slot.state == SlotState::kClaimed) {
            s.writer_waits_for = s.writer_next;
            s.entry_done.Wait(s.mu);
        }
        s.writer_waits_for = SIZE_MAX;
        if (s.writer_next == k)
            break;
        if (slot.file != nullptr)
            s.ahead.Taken();
        if (slot.named)
            s.ahead.NamedTaken();
        Release(s, slot, s.writer_next);
    }
    Slot &slot = s.slots[k % s.slots.size()];
    Prepared p = FromSlot(slot);
    if (slot.file != nullptr)
        s.ahead.Taken();
    if (slot.named)
        s.ahead.NamedTaken();
    bool small = slot.file == nullptr && slot.block.cost <= s.limits.take_run_bytes;
    slot = Slot();
    s.writer_next = k + 1;
    if (small)
        TakeRun(s, k);
    WakeWorkersIfRoom(s);
    return p;
}

void Engine::Give(Prepared &p)
{
    EngineState &s = *s_;
    if (p.block.source == BlockSource::kHeap)
        PlatformFreeBlock(p.block.data, p.block.allocated);
    if (s.stopped) {
        /* everything else was given back by Stop */
        if (p.file != nullptr)
            PlatformDropAhead(p.file);
        p = Prepared();
        return;
    }
    if (p.offered_file)
        s.writer.names.Count(p.named, &s.names_given_up);
    if (p.file != nullptr)
        PlatformDropAhead(p.file);
    Budget::Count(p.block, &s.writer.pending);
    bool large = p.block.cost > s.limits.take_run_bytes;
    p = Prepared();
    if (!large && s.writer.pending.window < s.limits.give_back_batch)
        return;
    MutexLock lock(s.mu);
    ReturnPending(s);
    WakeWorkersIfRoom(s);
}

bool Engine::HoldsMemory()
{
    EngineState &s = *s_;
    if (s.stopped)
        return false;
    MutexLock lock(s.mu);
    return s.budget.HoldsMemory();
}

bool Engine::HoldsFiles()
{
    EngineState &s = *s_;
    if (s.stopped)
        return false;
    if (s.writer.run_named > 0)
        return true;
    MutexLock lock(s.mu);
    return s.ahead.MayStandInTheWay();
}

void Engine::Stop()
{
    EngineState &s = *s_;
    if (s.stopped)
        return;
    {
        MutexLock lock(s.mu);
        s.stopping = true;
        WakeWorkers(s);
    }
    for (PlatformThread *t : s.workers)
        PlatformJoinThread(t);
    std::vector<PlatformThread *>().swap(s.workers);
    /* the first entry the writer did not come to */
    WriterSide &w = s.writer;
    size_t reached;
    {
        MutexLock lock(s.mu);
        reached = w.run.empty() ? s.writer_next : w.run_first + w.run_next;
    }
    DropRun(s);
    {
        MutexLock lock(s.mu);
        for (size_t j = s.writer_next; j < s.next_claim; j++) {
            Slot &slot = s.slots[j % s.slots.size()];
            if (slot.file != nullptr)
                s.ahead.Taken();
            Release(s, slot, j);
        }
        for (Slot &slot : s.slots) {
            if (slot.file != nullptr)
                s.ahead.Taken();
            Release(s, slot, 0);
        }
        s.writer.pending = GivenBack();
        s.budget.FreeRegion();
        s.slots.Reset(0);
        s.stopped = true;
    }
    TakeBack(s, reached);
}

void Engine::WaitUntilWorkersRest()
{
    EngineState &s = *s_;
    if (s.stopped)
        return;
    MutexLock lock(s.mu);
    while (s.started_workers < (int)s.workers.size() ||
           s.waiting_workers + s.ended_workers < s.started_workers)
        s.resting.Wait(s.mu);
}

uint64_t Engine::HighestHeld()
{
    MutexLock lock(s_->mu);
    return s_->budget.HighestHeld();
}

int Engine::HighestHeapBlocks()
{
    MutexLock lock(s_->mu);
    return s_->budget.HighestHeapBlocks();
}

size_t Engine::Claimed()
{
    MutexLock lock(s_->mu);
    return s_->next_claim;
}
