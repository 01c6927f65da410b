/* engine.h -- the entries of an archive read, inflated and written ahead of
 * their writer, on worker threads: the extraction engine that unpacker and
 * kdat share.
 *
 * A run gives the engine its entries in the order its one writer takes
 * them.  Workers take the entries ahead of the writer, in that order, and
 * do what needs no one else: read an entry's data from the archive by
 * positioned reads, inflate a compressed one into memory, and, for a large
 * entry, write its file ahead of its turn into a file that has no name yet
 * (PlatformWriteAhead; a stored entry's bytes copied into it by the system,
 * PlatformCopyAhead, never read into memory).  The writer takes each entry once (Take), writes it
 * with what it finds, and gives it back once (Give):
 *
 *   Prepared p = engine->Take(k);
 *   if (p.file)  name it (PlatformNameAhead); where it cannot have its
 *                name, write p.data as below (a stored entry the system
 *                copied comes without it: read it as below)
 *   if (p.data)  write p.length bytes of p.data
 *   else         read and inflate the entry itself, as without the engine
 *   engine->Give(p);
 *
 * The promise is that all cores give what one core gives, only sooner:
 *
 *  - A worker reports nothing.  An entry it could not prepare -- its data
 *    outside the archive, a block it could not get, a read or an inflation
 *    that failed -- comes to the writer as not prepared, and the writer
 *    meets the same fault itself, with its own message.  Only a stream
 *    that inflates cleanly within the entry's recorded size is handed over.
 *  - What the workers hold ahead never costs the writer a step that one
 *    core would have taken.  When a step of the writer fails for want of
 *    memory while HoldsMemory(), or for want of a file, an inode, a
 *    descriptor or room on the disk while HoldsFiles(), the writer calls
 *    Stop: the workers stop, and everything held ahead is given back (the
 *    blocks, the region, the files written ahead and not yet named, and
 *    with them their inodes and disk blocks).  The writer then takes the
 *    step again, alone, as one core would; only a second failure is the
 *    run's.  The engine does not start again.
 *  - A file written ahead has no name until the writer gives it one, in
 *    entry order; unnamed, it goes with its descriptor however the process
 *    ends.  What the run leaves on disk is what one core would leave.
 *  - Except for an entry that may_name: no other entry can meet its name
 *    (names_ahead.h), so the worker gives the file its name itself as
 *    soon as it is whole, where the name is free, making its folders
 *    (PlatformNameAheadNew), and the writer finds it named_by_worker.
 *    Whenever the run stops short -- Stop with entries not taken, for a
 *    failure, a shortage or a signal the caller held -- every such file
 *    of an entry the writer did not come to is removed, and every folder
 *    a worker made that no entry it came to needs, before Stop returns:
 *    the tree is again what one core would have left.  Only a kill that
 *    cannot be caught leaves later files, each of them whole.
 *
 * What may be held ahead, and where, is decided in one place (budget.h),
 * by the values of EngineLimits, each with the reason for its size.
 */
#ifndef LUMIVANE_ENGINE_H
#define LUMIVANE_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform.h"
#include "sizes.h"

/* One entry of a run, in the writer's order. */
struct EngineEntry {
    uint64_t data_offset;
    uint32_t size;         /* as recorded: the inflated length wanted */
    uint32_t packed_size;  /* 0: stored */
    bool prepare;          /* false: the writer does it alone (an entry it refuses) */
    /* A worker may give the entry's file its name itself, out of turn,
     * where the name is free (names_ahead.h says which may) */
    bool may_name = false;
};

/* How much the workers may run ahead; the defaults are what the benchmark
 * chose (docs/benchmark.md), and tests lower them to reach the limits. */
struct EngineLimits {
    /* Bytes of entries held ahead, in one region used over and over.
     * Larger gained nothing measurable; smaller left the workers idle
     * behind one large entry. */
    uint64_t window = 64ull << 20;
    /* Of the window, a ring for the stored entries the writer copies, small
     * enough to stay in the processor's cache, where the writer then finds
     * their bytes: reading stored entries far ahead only spreads the copies
     * over pages the writer reads back from main memory. */
    uint64_t stored_reach = 4ull << 20;
    /* Entries between the writer and the workers (slots).  A ring of tiny
     * entries needs thousands to keep the workers busy; past 4096 the
     * tiny set gained nothing. */
    int32_t slots = 4096;
    /* A smaller stored entry is read by the writer itself: one read, as a
     * worker's would be, and no handing over. */
    uint32_t stored_from = 4096;
    /* Entries from this size on are also written ahead, into a file named
     * in the writer's turn; below it, naming the file costs the writer
     * about what writing it would. */
    uint32_t ahead_from = 32 * 1024;
    /* Files written ahead and not yet taken, each holding a descriptor. */
    int files_ahead = 256;
    /* A worker claims entries a run at a time (at most this many, or this
     * many bytes), so that tiny entries do not cost a lock each. */
    int claim_batch = 128;
    uint64_t claim_batch_bytes = 256 * 1024;
    /* The writer takes small ready entries a run at a time for the same
     * reason, and gives their bytes back once they come to a good sum. */
    int take_run = 64;
    uint64_t take_run_bytes = 64 * 1024;
    uint64_t give_back_batch = 256 * 1024;
    /* Packed bytes up to this many are read into the heap (a worker's own
     * scratch block when they fit it) and freed once inflated, instead of
     * held in the ring until the writer is done with the entry. */
    uint32_t source_from_heap = 1024 * 1024;
    uint32_t scratch = 64 * 1024;
    /* Where the bytes are not handed over (EngineJob::hand_over), each
     * worker keeps one block from one entry to the next, for an entry's
     * packed and inflated bytes together where they fit, so that most
     * entries cost no mapping and no fresh pages; a larger entry has
     * blocks of its own, given back once done.  Mapping and unmapping a
     * block for each entry of a megabyte or more held every other
     * thread's page faults behind it: the whole run 1.3 times as long.
     * The kept blocks take at most half the window, and each at most
     * this much. */
    uint32_t kept_block = 4 * 1024 * 1024;
    /* Whether to ask for the region at all; without it every block comes
     * from the heap, as where the region cannot be had (tests). */
    bool region = true;
    /* One worker for each processor: with the workers naming most files
     * themselves, the one writer is no longer what bounds a run.  The bound
     * only keeps a machine of hundreds of processors from starting hundreds
     * of threads for one archive. */
    int max_workers = 64;
    /* Workers to start; 0: one for each processor the process may use, up
     * to max_workers, and none on one processor. */
    int workers = 0;
    /* A worker's stack: it keeps its claims and blocks elsewhere, and
     * needs no more (PlatformStartThread). */
    size_t worker_stack = 256 * 1024;
};

/* The longest path of a file written ahead, with its NUL. */
enum { kAheadPathSize = kLongPathSize };

/* What the run tells the engine besides its entries. */
struct EngineJob {
    PlatformReader *reader;   /* the archive, for positioned reads from any thread */
    uint64_t archive_length;
    std::vector<EngineEntry> entries;
    /* The path entry k's file is to have, for writing it ahead, into path
     * (size bytes: kAheadPathSize), or false where it must never be written
     * ahead -- or where it does not fit: the writer then writes that file
     * in its turn, as it would without workers.  Called by a worker with
     * the engine's lock held, and only for entries after the one the writer
     * may be at, so that it may read what the writer changes in its own
     * entry's turn.  Empty: no file is written ahead. */
    std::function<bool(size_t k, char *path, size_t size)> ahead_path;
    /* Called by a worker, without the engine's lock, on the bytes of entry
     * k it has prepared (read, or inflated cleanly), before they are
     * handed over: work of the caller's own done where the bytes are, on
     * every core (a digest).  What it leaves for entry k is the writer's to
     * read once it has taken k; where it runs short of memory (bad_alloc)
     * it leaves nothing, and the writer does the work itself.  Empty:
     * nothing. */
    std::function<void(size_t k, const unsigned char *data, size_t length)> on_prepared;
    /* Whether the writer is handed the bytes the workers prepared.  false:
     * on_prepared is all the run does with them, so a worker gives them
     * back as soon as it returns and hands the entry over without them,
     * as not prepared (the run knows from what on_prepared left which
     * entries were done).  Nothing then waits for the writer: a worker
     * holds an entry's bytes only while it is at that entry, in a block it
     * keeps for the entries that fit it (kept_block) or in one of its own,
     * and no entry waits for room behind a larger one the writer has not
     * come to. */
    bool hand_over = true;
    /* For an entry that may_name: the first entry whose path holds its
     * folder at level (0: the first beneath the output folder); a folder
     * a worker made for entries the writer never came to is taken back at
     * a stop unless that first entry is one it came to.  Called by the
     * writer in Stop, the workers ended.  Needed when any entry may_name. */
    std::function<size_t(size_t k, int level)> first_needing;
};

/* Where the blocks of an entry's bytes come from (budget.h): a ring of the
 * region, a block of its own for one too large for the rings ("heap"), the
 * block its worker keeps where the bytes are not handed over, or none: a
 * stored entry whose file the system copies, its bytes counted in the
 * window while the file waits for its name ("file"). */
enum class BlockSource : uint8_t { kNone, kMainRing, kStoredRing, kHeap, kKept, kFile };

/* A block of an entry's bytes, as the budget gave it.  Every block is the
 * region's or one of its own from the system (PlatformAllocateBlock),
 * never the heap's: given back, it leaves nothing of itself in the
 * process. */
struct Block {
    unsigned char *data = nullptr;
    BlockSource source = BlockSource::kNone;
    uint64_t cost = 0;     /* window bytes it takes; for a ring block, its place in the ring */
    size_t allocated = 0;  /* a block of its own: its size, to free it */
    bool copied = false;   /* a stored entry the writer copies: counted in the stored reach */
};

/* An entry as the writer takes it. */
struct Prepared {
    unsigned char *data = nullptr;      /* its bytes; NULL: not prepared, or copied into its file */
    uint32_t length = 0;                /* how many: the size, or the bytes inflated */
    PlatformAheadFile *file = nullptr;  /* its file written ahead; the writer's to name */
    bool named = false;                 /* set by the writer when it named the file */
    bool named_by_worker = false;       /* the file has its name already: nothing to write */
    /* the engine's, for Give */
    Block block;
    bool offered_file = false;
};

class EngineState;

class Engine {
public:
    /* Starts the workers for the run, or returns NULL when they would do
     * nothing the writer would not do as fast: one processor, fewer than
     * two entries, nothing worth preparing, or no worker that could be
     * started. */
    static std::unique_ptr<Engine> Start(EngineJob job, const EngineLimits &limits = EngineLimits());
    ~Engine();

    /* Entry k as a worker prepared it, waiting while one is at it.  Entries
     * are taken in increasing order; one not taken before a later one is
     * never prepared.  After Stop, nothing is prepared. */
    Prepared Take(size_t k);

    /* Gives back what Take gave: frees its block, drops its file when the
     * writer did not name it. */
    void Give(Prepared &p);

    /* Whether the workers hold memory the writer could use, or files (and
     * so descriptors, inodes, disk blocks) that stand in its way. */
    bool HoldsMemory();
    bool HoldsFiles();

    /* Stops and joins the workers and gives back everything held ahead.
     * Harmless when done already. */
    void Stop();

    /* For tests: the most window bytes ever held at once, the most heap
     * blocks, and how many entries the workers have claimed so far. */
    uint64_t HighestHeld();
    int HighestHeapBlocks();
    size_t Claimed();

    /* For tests, which steer the workers by it instead of by the clock:
     * waits until every worker has gone as far ahead as the limits let it
     * and rests -- it waits for room the writer has to give back, or it has
     * ended -- with everything it claimed handed over. */
    void WaitUntilWorkersRest();

private:
    Engine() = default;
    std::unique_ptr<EngineState> s_;
};

#endif
