/* prefetch.cpp -- the workers that read and inflate entries ahead of the
 * writers (see prefetch.h).
 *
 * The workers claim entries in directory order from a shared counter.  What
 * an entry holds while it waits for its writer lives in a ring of slots,
 * one per entry between the writer's position and the counter; the ring's
 * length bounds how far ahead the workers may run in entries, the window
 * in bytes.  One mutex guards the counter, the ring and the byte count.
 * Sleepers are woken only when there is something for them: the writer
 * when the entry it waits for is done, the workers when the writer has
 * made room for a good part of the window or of the ring again, not at
 * every entry, so that many tiny entries do not cost a wake-up each.
 */
#include "prefetch.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "archive.h"
#include "block_ring.h"
#include "extract.h"
#include "main.h"
#include "platform.h"

namespace {

/* Past a few workers the one writer is the limit, and more only add to the
 * memory in flight and to the contention for the heap. */
const int kMaxWorkers = 8;
const int32_t kRing = 4096;
/* How many entries, and how many bytes of them, a worker claims at once. */
const int kBatch = 128;
const uint64_t kBatchBytes = 256 * 1024;
/* A stored entry costs a worker no more than a copy, which the writer
 * could make as fast: reading far ahead only spreads the copies over fresh
 * pages that the writer then reads from main memory.  A short reach keeps
 * them where the writer finds them warm.  It holds the stored entries the
 * writer copies, not those whose files the workers write ahead: of these
 * the writer reads nothing, and held to the reach they would stop the
 * workers at every large one, with the compressed entries after it
 * waiting too. */
const uint64_t kStoredWindow = 4 * 1024 * 1024;
/* A small stored entry is read by the writer itself: one read, as a
 * worker's would be, and no handing over. */
const uint32_t kStoredFrom = 4096;

/* Entries from this size on are also written ahead, into a file that gets
 * its name when the writer comes to the entry (PlatformWriteAhead); below
 * it, naming the file costs the writer about what writing it would. */
const uint32_t kAheadFrom = 32 * 1024;
/* Files written ahead and not yet named hold a descriptor each. */
const int kAheadMax = 256;

/* The blocks of entries in flight are placed in one region the size of the
 * window, round rings (block_ring.h), so that what the workers hold never
 * takes more memory than the window, whatever the order of sizes.  The
 * stored entries the writer copies have a ring of their own, the size of
 * their reach: it is small enough to stay in the processor's cache, where
 * the writer then finds the bytes, and the rest of the region goes round
 * far slower.  One above a quarter of that ring goes round the main one.
 * A block above a quarter of the main ring comes from the heap: it would
 * wait for most of the ring to empty before it found room in one piece.
 * Without the region (it could not be had) every block comes from the
 * heap.  The first worker takes the region, as any other block of theirs:
 * the run's own thread allocates what it would without workers, and
 * nothing else. */
const uint64_t kRingAlign = 64;  /* workers' blocks share no cache line */
const uint64_t kStoredRingAt = kPrefetchWindow - kStoredWindow;
unsigned char *ring_memory;
bool ring_asked;
BlockRing blocks, stored_blocks;

BlockRing &RingOf(bool stored)
{
    return stored ? stored_blocks : blocks;
}

enum SlotState { kFree, kWorking, kReady, kNotPrepared };

struct Slot {
    SlotState state = kFree;
    unsigned char *data = nullptr;
    uint32_t length = 0;
    uint64_t held = 0;  /* bytes of the window this entry takes */
    bool stored = false;       /* a stored one the writer copies: in the stored reach */
    bool in_ring = false;      /* held is its cost in a ring */
    bool stored_ring = false;  /* the stored ring, not the main one */
    bool big = false;          /* too large for the rings: from the heap */
    PlatformAheadFile *ahead = nullptr;  /* its file, written ahead */
};

/* What a worker needs of a directory record, copied while the lock is
 * held: the writer changes a record's size once it has taken the entry. */
struct Claim {
    int32_t index;
    uint32_t data_offset, size, packed_size;
    uint64_t capacity;  /* the inflation's destination, for a compressed one */
    uint64_t need;      /* the window bytes it was claimed with */
    uint64_t ring_cost; /* of those, its place in the ring */
    /* Its place in the ring, the inflation's destination followed by the
     * packed bytes when there are more than kSourceFromHeap; NULL when its
     * blocks come from the heap. */
    unsigned char *block;
    /* Its name, when the entry was claimed ahead of the one the writer may
     * be at (whose name it works on in place); empty otherwise. */
    char name[kNameSize];
};

std::mutex mutex;
std::condition_variable work_ready;  /* workers wait here */
std::condition_variable entry_done;  /* the writer waits here */
std::vector<std::thread> workers;
std::vector<Slot> ring;
PlatformReader *reader;
bool running, stopping;
int32_t next_claim;      /* the first entry no one has claimed */
int32_t writer_next;     /* the first entry the writer has not taken */
int32_t writer_waits_for = -1;
int waiting_workers;
uint64_t in_flight;      /* bytes held by claimed entries not yet released */
uint64_t stored_in_flight;  /* of those, the stored entries' */
/* Entries whose blocks come from the heap, too large for the rings: one at
 * a time, so that the rings and they together never hold more than the
 * window and the largest entry. */
int bigs_in_flight;

/* Writing ahead.  It stops for good at the first file that could not be
 * written whole: the files written ahead of entries the writer has not
 * reached are then dropped, before it writes anything more, so that the
 * disk holds nothing the run's own writes would not find there. */
std::condition_variable ahead_idle;  /* the writer waits here for ahead_active to be 0 */
bool ahead_stopped, ahead_dropped;
int ahead_active;  /* files being written ahead now, or not yet in their slots */
int ahead_open;    /* files written ahead and not yet taken */

/* Whether a file was written ahead in this run: never, on a system
 * without unnamed files, and the writer then copies every stored entry. */
bool ahead_written;

/* Writing ahead also ends when most names turn out to be taken, as when a
 * tree is extracted again over itself: every such file is written twice,
 * ahead and then by the writer.  Counted by the writer alone. */
const int kRefusedEnough = 16;
std::atomic<bool> ahead_given_up;
int names_given, names_refused;

/* The window bytes an entry needs, or 0 when a worker will not prepare it:
 * a small stored one, or one whose data lie outside the archive or whose
 * block could not be addressed (the writer then finds out for itself what
 * is wrong). */
uint64_t BytesNeeded(const DirectoryEntry &e, uint64_t *capacity)
{
    *capacity = 0;
    uint64_t length = e.packed_size ? e.packed_size : e.size;
    if ((uint64_t)e.data_offset + length > (uint64_t)archive_length)
        return 0;
    if (e.packed_size == 0)
        return length >= kStoredFrom ? length : 0;
    /* the same destination as the writer's own (extract.cpp) */
    uint64_t c = e.size;
    if (c > InflateBound(e.packed_size))
        c = InflateBound(e.packed_size);
    c += 1;
    if ((uint64_t)(size_t)c != c)
        return 0;
    *capacity = c;
    return length + c;
}

/* The bytes entry e takes in its ring, or 0 when its blocks come from the
 * heap.  Those of a compressed one are its destination and, when there are
 * more than kSourceFromHeap, its packed bytes, held until the writer is done
 * with the entry as its place in the ring is.  Fewer packed bytes are read
 * into a block of the heap (the worker's own, when they fit it) that is
 * freed once they are inflated: held in the ring, they would take room the
 * workers need to run far enough ahead, and the heap holds no more of them
 * than a few, one for each worker at most. */
const uint32_t kScratch = 64 * 1024;
const uint32_t kSourceFromHeap = 1024 * 1024;
bool SourceInRing(uint32_t packed_size)
{
    return packed_size > kSourceFromHeap;
}
uint64_t RingBytes(const DirectoryEntry &e, uint64_t capacity, bool copied, bool *stored_ring)
{
    uint64_t n = e.packed_size == 0 ? e.size : capacity + (SourceInRing(e.packed_size) ? e.packed_size : 0);
    n = (n + kRingAlign - 1) / kRingAlign * kRingAlign;
    /* A stored one the writer copies but too large for the stored ring
     * goes round the main one, as any other: from the heap, blocks of all
     * sizes would leave holes that make it larger than what it holds. */
    *stored_ring = ring_memory != NULL && copied && n <= stored_blocks.size() / 4;
    return ring_memory != NULL && (*stored_ring || n <= blocks.size() / 4) ? n : 0;
}

/* What a worker keeps from one entry to the next, so that a small entry
 * costs it no allocation but its result's: an inflater, reset for each
 * stream, and a block for the packed bytes of small entries.  Without them
 * (they could not be had) it allocates for each entry as it must. */
struct WorkerState {
    z_stream z;
    bool inflater = false;
    unsigned char *scratch = nullptr;

    WorkerState()
    {
        memset(&z, 0, sizeof z);
        inflater = inflateInit(&z) == Z_OK;
        scratch = (unsigned char *)malloc(kScratch);
    }
    ~WorkerState()
    {
        if (inflater)
            inflateEnd(&z);
        free(scratch);
    }
    WorkerState(const WorkerState &) = delete;
    WorkerState &operator=(const WorkerState &) = delete;
};

/* Inflates as uncompress would, with the worker's own inflater: Z_OK and
 * in *dest_len the bytes inflated when the stream ends within dest_len
 * bytes; anything else when it does not.  (The writer reports what is
 * wrong with a stream: only Z_OK is handed to it.) */
int Inflate(WorkerState &w, unsigned char *dest, uLongf *dest_len, const unsigned char *source,
            uint32_t source_len)
{
    if (!w.inflater || *dest_len > UINT_MAX)
        return uncompress(dest, dest_len, source, source_len);
    if (inflateReset(&w.z) != Z_OK)
        return Z_STREAM_ERROR;
    w.z.next_in = (Bytef *)source;
    w.z.avail_in = source_len;
    w.z.next_out = dest;
    w.z.avail_out = (uInt)*dest_len;
    int result = inflate(&w.z, Z_FINISH);
    *dest_len = w.z.total_out;
    return result == Z_STREAM_END ? Z_OK : result == Z_OK ? Z_BUF_ERROR : result;
}

/* Reads, and inflates, one claimed entry.  Returns the block and its bytes,
 * or NULL whatever went wrong.  *held becomes what the block takes of the
 * window. */
unsigned char *Prepare(WorkerState &w, const Claim &c, uint32_t *length, uint64_t *held)
{
    if (c.packed_size == 0) {
        unsigned char *data = c.block ? c.block : (unsigned char *)malloc(c.size ? c.size : 1);
        if (data == NULL)
            return NULL;
        if (PlatformReadAt(reader, data, c.size, c.data_offset) != 0) {
            if (c.block == NULL)
                free(data);
            return NULL;
        }
        *length = c.size;
        *held = c.size ? c.size : 1;
        return data;
    }
    bool own = w.scratch == NULL || c.packed_size > kScratch;
    bool in_ring = c.block != NULL && SourceInRing(c.packed_size);
    unsigned char *source = in_ring ? c.block + c.capacity
                            : own   ? (unsigned char *)malloc(c.packed_size)
                                    : w.scratch;
    own = own && !in_ring;
    if (source == NULL)
        return NULL;
    if (PlatformReadAt(reader, source, c.packed_size, c.data_offset) != 0) {
        if (own)
            free(source);
        return NULL;
    }
    unsigned char *dest = c.block ? c.block : (unsigned char *)malloc((size_t)c.capacity);
    if (dest == NULL) {
        if (own)
            free(source);
        return NULL;
    }
    uLongf dest_len = (uLongf)c.capacity;
    int result = Inflate(w, dest, &dest_len, source, c.packed_size);
    if (own)
        free(source);
    /* A bad or over-long stream is the writer's to report, as it would
     * be without workers: it inflates the entry again and meets the same. */
    if (result != Z_OK || dest_len > c.size) {
        if (c.block == NULL)
            free(dest);
        return NULL;
    }
    *length = (uint32_t)dest_len;
    *held = c.capacity;
    return dest;
}

/* Whether entry name's file may be written ahead, and its path in what
 * (kPathSize): a name the writer would refuse never is. */
bool AheadPath(const char *name, char *what)
{
    if (name[0] == 0 || memchr(name, 0, kNameSize) == NULL || !IsSafeEntryName(name) ||
        NamesDevice(name) || strlen(output_folder) + strlen(name) >= kPathSize)
        return false;
    ComposeOutputPath(what, name);
    return true;
}

/* Writes a prepared entry's bytes ahead when it may be.  Called without the
 * lock. */
PlatformAheadFile *WriteAhead(std::unique_lock<std::mutex> &lock, const Claim &c,
                              const unsigned char *data, uint32_t length)
{
    char what[kPathSize];
    if (c.name[0] == 0 || length < kAheadFrom || !AheadPath(c.name, what))
        return NULL;
    lock.lock();
    bool go = !ahead_stopped && !ahead_given_up.load(std::memory_order_relaxed) &&
              ahead_open < kAheadMax;
    if (go) {
        ahead_active++;
        ahead_open++;
    }
    lock.unlock();
    if (!go)
        return NULL;
    /* Twice the window stays free: the files written ahead of the writer,
     * and what it writes itself while they wait for their names, are all
     * within the window, so they never take the room one of its own writes
     * needs. */
    int failed = 0;
    PlatformAheadFile *file = PlatformWriteAhead(what, data, length, 2ull * kPrefetchWindow, &failed);
    /* A file written stays active until it is published, so that the
     * writer, dropping every file once writing ahead has stopped, finds
     * each one in its slot. */
    lock.lock();
    if (failed)
        ahead_stopped = true;
    if (file != NULL && ahead_stopped) {
        PlatformDropAhead(file);
        file = NULL;
    }
    if (file == NULL) {
        ahead_active--;
        ahead_open--;
        if (ahead_active == 0)
            ahead_idle.notify_all();
    } else {
        ahead_written = true;
    }
    lock.unlock();
    return file;
}

/* How the next entry would be claimed, as MayClaim found it. */
struct Plan {
    uint64_t need = 0;      /* the window bytes it takes, 0 when no worker prepares it */
    uint64_t capacity = 0;  /* the inflation's destination */
    uint64_t in_ring = 0;   /* its bytes in a ring, 0 when its blocks come from the heap */
    bool copied = false;    /* a stored one the writer will copy, held to the stored reach */
    bool stored_ring = false;  /* its place is in the stored ring */
};

/* Under the lock: whether a worker may claim the next entry now, and how
 * (the need is its cost in the ring, when it goes there).  Whether the
 * writer copies a stored entry is found here once, as writing ahead may
 * end at any time, and ClaimNext places the entry by it. */
bool MayClaim(Plan *p)
{
    if (next_claim >= entry_count || next_claim - writer_next >= kRing)
        return false;
    const DirectoryEntry &e = Files[next_claim];
    p->need = BytesNeeded(e, &p->capacity);
    p->copied = e.packed_size == 0 &&
                (e.size < kAheadFrom || !ahead_written || ahead_stopped ||
                 ahead_given_up.load(std::memory_order_relaxed));
    p->stored_ring = false;
    p->in_ring = p->need != 0 ? RingBytes(e, p->capacity, p->copied, &p->stored_ring) : 0;
    if (p->in_ring != 0) {
        uint64_t cost = 0;
        if (!RingOf(p->stored_ring).Fits(p->in_ring, &cost))
            return false;
        /* and its packed bytes while they are in a block of the heap */
        p->need = cost + (e.packed_size != 0 && !SourceInRing(e.packed_size) ? e.packed_size : 0);
    }
    if (p->need != 0 && p->in_ring == 0 && ring_memory != NULL && bigs_in_flight > 0)
        return false;
    if (p->copied && stored_in_flight != 0 && stored_in_flight + p->need > kStoredWindow)
        return false;
    return in_flight == 0 || in_flight + p->need <= kPrefetchWindow;
}

/* Under the lock: claims the next entry into its slot. */
Claim ClaimNext(const Plan &p)
{
    const DirectoryEntry &e = Files[next_claim];
    Claim c = {next_claim, e.data_offset, e.size, e.packed_size, p.capacity, p.need, 0, NULL, {0}};
    if (p.in_ring != 0) {
        uint64_t at = 0;
        RingOf(p.stored_ring).Take(p.in_ring, &at, &c.ring_cost);  /* MayClaim found it fits */
        c.block = ring_memory + (p.stored_ring ? kStoredRingAt : 0) + at;
    }
    if (next_claim > writer_next)
        memcpy(c.name, e.name, kNameSize);
    Slot &slot = ring[c.index % kRing];
    next_claim++;
    slot.state = kWorking;
    slot.held = p.need;
    slot.stored = p.copied;
    slot.in_ring = c.block != NULL;
    slot.stored_ring = c.block != NULL && p.stored_ring;
    slot.big = p.need != 0 && c.block == NULL && ring_memory != NULL;
    if (slot.big)
        bigs_in_flight++;
    in_flight += p.need;
    if (slot.stored)
        stored_in_flight += p.need;
    return c;
}

/* Under the lock: hands over what Prepare made of a claimed entry. */
void Publish(const Claim &c, unsigned char *data, uint32_t length, uint64_t held,
             PlatformAheadFile *ahead)
{
    Slot &slot = ring[c.index % kRing];
    if (ahead != NULL) {
        ahead_active--;
        if (ahead_stopped) {
            PlatformDropAhead(ahead);
            ahead = NULL;
            ahead_open--;
        }
        if (ahead_active == 0)
            ahead_idle.notify_all();
    }
    if (slot.in_ring) {
        /* its place is held until the writer is done with the entry, its
         * packed bytes in the heap are gone */
        in_flight -= c.need - c.ring_cost;
        slot.held = c.ring_cost;
        slot.data = data;
        slot.length = length;
        slot.ahead = ahead;
        slot.state = data != NULL ? kReady : kNotPrepared;
        return;
    }
    in_flight -= c.need;
    if (slot.stored)
        stored_in_flight -= c.need;
    if (data != NULL) {
        in_flight += held;
        if (slot.stored)
            stored_in_flight += held;
        slot.data = data;
        slot.length = length;
        slot.held = held;
        slot.ahead = ahead;
        slot.state = kReady;
    } else {
        slot.held = 0;
        slot.state = kNotPrepared;
        if (slot.big) {
            slot.big = false;
            bigs_in_flight--;
        }
    }
}

void RunWorker()
{
    PlatformLowerThreadPriority();  /* the writer first, whenever it can run */
    WorkerState w;
    std::unique_lock<std::mutex> lock(mutex);
    if (!ring_asked) {
        ring_asked = true;
        ring_memory = (unsigned char *)malloc(kPrefetchWindow);
        blocks = BlockRing(ring_memory != NULL ? kStoredRingAt : 0);
        stored_blocks = BlockRing(ring_memory != NULL ? kStoredWindow : 0);
    }
    Claim batch[kBatch];
    for (;;) {
        Plan plan;
        while (!stopping && next_claim < entry_count && !MayClaim(&plan)) {
            waiting_workers++;
            work_ready.wait(lock);
            waiting_workers--;
        }
        if (stopping || next_claim >= entry_count)
            return;
        /* Small entries are claimed a run at a time, so that a worker
         * takes the lock once for many of them, not twice for each. */
        int n = 0;
        uint64_t batch_bytes = 0;
        do {
            batch[n++] = ClaimNext(plan);
            batch_bytes += plan.need;
        } while (n < kBatch && batch_bytes < kBatchBytes && MayClaim(&plan) &&
                 batch_bytes + plan.need <= kBatchBytes);

        unsigned char *data[kBatch];
        uint32_t length[kBatch];
        uint64_t held[kBatch];
        PlatformAheadFile *ahead[kBatch];
        lock.unlock();
        for (int k = 0; k < n; k++) {
            data[k] = NULL;
            length[k] = 0;
            held[k] = 0;
            ahead[k] = NULL;
            if (batch[k].need != 0)
                data[k] = Prepare(w, batch[k], &length[k], &held[k]);
            if (data[k] != NULL)
                ahead[k] = WriteAhead(lock, batch[k], data[k], length[k]);
        }
        lock.lock();
        bool waited_for = false;
        for (int k = 0; k < n; k++) {
            Publish(batch[k], data[k], length[k], held[k], ahead[k]);
            waited_for |= writer_waits_for == batch[k].index;
        }
        if (waited_for)
            entry_done.notify_one();
    }
}

/* Under the lock, after the writer made room. */
void WakeWorkersIfRoom()
{
    if (waiting_workers > 0 && in_flight <= kPrefetchWindow / 2 &&
        stored_in_flight <= kStoredWindow / 2 && next_claim - writer_next <= kRing / 2)
        work_ready.notify_all();
}

/* The writer's side, which only it touches.  Small entries are taken a run
 * at a time: with the lock held once, the writer takes the entry it asks
 * for and the ready ones after it, and serves the calls for them without
 * the lock; the window bytes it gives back for them wait for the next time
 * it takes the lock, or until they come to a good sum.  An entry that holds
 * more, or has a file written ahead, ends a run and is given back at once. */
struct Taken {
    unsigned char *data;
    uint32_t length;
    uint64_t held;
    bool stored;
    bool in_ring;
    bool stored_ring;
    bool big;
};
const int kRun = 64;
const uint64_t kRunHeld = 64 * 1024;
const uint64_t kReleaseBatch = 256 * 1024;
Taken run[kRun];
int32_t run_first;
int run_count;
Taken writer_took;  /* the entry the writer has taken and not released */

Taken TakenFrom(const Slot &slot)
{
    return Taken{slot.data, slot.length, slot.held, slot.stored, slot.in_ring, slot.stored_ring, slot.big};
}

/* What the writer released and has not given back yet. */
struct Pending {
    uint64_t bytes = 0, stored = 0;      /* of the window */
    uint64_t ring = 0, stored_ring = 0;  /* places in the rings */
    int bigs = 0;
};
Pending pending;

/* Under the lock: gives back the window bytes the writer released, and
 * their places in the rings, which are the oldest held there. */
void GiveBackReleased()
{
    in_flight -= pending.bytes;
    stored_in_flight -= pending.stored;
    blocks.GiveBack(pending.ring);
    stored_blocks.GiveBack(pending.stored_ring);
    bigs_in_flight -= pending.bigs;
    pending = Pending();
}

/* Frees an entry's block, unless it is in a ring, and counts what the
 * writer gives back of it. */
void Release(const Taken &t)
{
    if (!t.in_ring)
        free(t.data);
    pending.bigs += t.big;
    pending.bytes += t.held;
    if (t.stored)
        pending.stored += t.held;
    if (t.in_ring)
        (t.stored_ring ? pending.stored_ring : pending.ring) += t.held;
}

/* Frees what is left of a run (entries the writer never came to). */
void DropRun()
{
    for (int i = 0; i < run_count; i++)
        Release(run[i]);
    run_count = 0;
}

/* Under the lock, after the writer took entry index from the ring: takes
 * the small entries after it that are ready, or are not to be prepared. */
void TakeRun(int32_t index)
{
    run_first = index + 1;
    run_count = 0;
    for (int32_t j = index + 1; j < next_claim && run_count < kRun; j++) {
        Slot &slot = ring[j % kRing];
        if ((slot.state != kReady && slot.state != kNotPrepared) || slot.ahead != NULL ||
            slot.held > kRunHeld)
            break;
        run[run_count++] = TakenFrom(slot);
        slot = Slot();
        writer_next = j + 1;
    }
}

/* Under the lock, once writing ahead has stopped: waits for the files still
 * being written ahead and drops every one not yet named. */
void DropFilesAhead(std::unique_lock<std::mutex> &lock)
{
    while (ahead_active > 0)
        ahead_idle.wait(lock);
    for (Slot &slot : ring) {
        if (slot.ahead == NULL)
            continue;
        PlatformDropAhead(slot.ahead);
        slot.ahead = NULL;
        ahead_open--;
    }
    ahead_dropped = true;
}

}  // namespace

void StartPrefetch(void)
{
    int processors = PlatformProcessorCount();
    int count = processors < kMaxWorkers ? processors : kMaxWorkers;
    if (processors < 2 || entry_count < 2 || running)
        return;
    /* An archive of small stored entries only gives the workers nothing
     * to do that the writer would not do as fast itself. */
    bool worth = false;
    for (int32_t i = 0; i < entry_count && !worth; i++) {
        uint64_t capacity;
        worth = BytesNeeded(Files[i], &capacity) != 0;
    }
    if (!worth)
        return;
    reader = PlatformOpenReader(archive_stream);
    if (reader == NULL)
        return;
    ring_memory = NULL;
    ring_asked = false;
    blocks = stored_blocks = BlockRing();
    try {
        ring.resize(kRing);
        next_claim = writer_next = 0;
        writer_waits_for = -1;
        in_flight = stored_in_flight = 0;
        writer_took = Taken();
        pending = Pending();
        bigs_in_flight = 0;
        stopping = false;
        ahead_stopped = ahead_dropped = ahead_written = false;
        ahead_active = ahead_open = 0;
        ahead_given_up = false;
        names_given = names_refused = 0;
        workers.reserve(count);
        for (int i = 0; i < count; i++)
            workers.emplace_back(RunWorker);
    } catch (...) {
        /* the workers that did start are enough; none is as good */
    }
    running = true;
    if (workers.empty())
        StopPrefetch();
}

void StopPrefetch(void)
{
    if (!running)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        work_ready.notify_all();
    }
    for (std::thread &t : workers)
        t.join();
    std::vector<std::thread>().swap(workers);
    for (Slot &slot : ring) {
        if (!slot.in_ring)
            free(slot.data);
        PlatformDropAhead(slot.ahead);
        slot = Slot();
    }
    DropRun();
    pending = Pending();
    std::vector<Slot>().swap(ring);
    free(ring_memory);
    ring_memory = NULL;
    blocks = stored_blocks = BlockRing();
    PlatformCloseReader(reader);
    reader = NULL;
    running = false;
}

unsigned char *TakePrepared(int32_t index, uint32_t *length, PlatformAheadFile **ahead)
{
    *ahead = NULL;
    if (!running)
        return NULL;
    writer_took = Taken();
    if (run_count > 0 && index >= run_first && index < run_first + run_count) {
        /* taken with the run: the entries before it were too */
        Taken &t = run[index - run_first];
        unsigned char *data = t.data;
        *length = t.length;
        writer_took = t;
        t = Taken();
        if (index == run_first + run_count - 1)
            run_count = 0;
        return data;
    }
    DropRun();
    std::unique_lock<std::mutex> lock(mutex);
    GiveBackReleased();
    if (index >= next_claim) {
        /* the workers are behind: the writer does this one, they go on
         * after it */
        writer_next = next_claim = index + 1;
        if (ahead_stopped && !ahead_dropped)
            DropFilesAhead(lock);
        WakeWorkersIfRoom();
        return NULL;
    }
    /* The entry's slot is its own until it is taken here: while the writer
     * waits, the workers run on no further than the entry a whole ring of
     * slots ahead of it. */
    writer_next = index;
    Slot &slot = ring[index % kRing];
    while (slot.state == kWorking) {
        writer_waits_for = index;
        entry_done.wait(lock);
    }
    writer_waits_for = -1;
    if (ahead_stopped && !ahead_dropped)
        DropFilesAhead(lock);
    unsigned char *data = slot.data;
    *length = slot.length;
    *ahead = slot.ahead;
    if (slot.ahead != NULL)
        ahead_open--;
    writer_took = TakenFrom(slot);
    bool small = slot.ahead == NULL && slot.held <= kRunHeld;
    slot = Slot();
    writer_next = index + 1;
    if (small)
        TakeRun(index);
    WakeWorkersIfRoom();
    return data;
}

int NameFileAhead(PlatformAheadFile *file, const char *path)
{
    if (PlatformNameAhead(file, path) == 0) {
        names_given++;
        return 0;
    }
    if (++names_refused >= kRefusedEnough && names_refused > names_given)
        ahead_given_up = true;
    return -1;
}

void ReleasePrepared(unsigned char *data)
{
    Taken t = writer_took;
    writer_took = Taken();
    if (data != t.data)
        free(data);  /* the writer's own: the entry was not prepared */
    Release(t);
    if (!running || t.held == 0 || (t.held <= kRunHeld && pending.bytes < kReleaseBatch))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    GiveBackReleased();
    WakeWorkersIfRoom();
}
