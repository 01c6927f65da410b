/* ahead.h -- which files the workers write ahead of their turn, and how
 * many they hold.
 *
 * A worker that has prepared an entry of ahead_from bytes or more writes
 * it into a file without a name (PlatformWriteAhead), which the writer
 * names in the entry's turn.  Writing ahead stops for the rest of the run
 * when a file could not be written whole (the disk is filling: what is
 * left of it is the writer's), and when most names turn out to be taken
 * already, as when a tree is extracted again over itself and every file
 * would be written twice, ahead and then by the writer.  Files written
 * ahead and not yet taken are at most files_ahead, each holding a
 * descriptor.
 *
 * Whether stored entries are written ahead decides how the budget holds
 * them: a stored entry whose file a worker writes is not one the writer
 * copies, and is not held to the stored reach.  Until a first file has
 * been written (never, on a system without unnamed files), every stored
 * entry is one the writer copies.
 *
 * Every method is called with the engine's lock held.  Whether names keep
 * being refused is counted by the writer, which sets given_up (read here
 * without the lock: it only ever turns true).
 */
#ifndef LUMIVANE_ENGINE_AHEAD_H
#define LUMIVANE_ENGINE_AHEAD_H

#include <atomic>

#include "engine.h"

class AheadFiles {
public:
    AheadFiles(const EngineLimits &limits, bool wanted, const std::atomic<bool> &given_up)
        : limits_(limits), wanted_(wanted), given_up_(given_up) {}

    /* Whether the stored entry of this size will be copied by the writer
     * rather than written ahead. */
    bool Copied(uint32_t size, bool may_name) const
    {
        return (size < limits_.ahead_from && !may_name) || !written_ || stopped_ ||
               given_up_.load(std::memory_order_relaxed);
    }

    /* Whether the entry of size bytes may have its file written ahead;
     * when it may, the file is counted from here on, until Written finds
     * it was not written or Taken gives it to the writer. */
    /* An entry that may be named by its worker is not held to files_ahead:
     * its file holds a descriptor only while the worker has it, and counts
     * as open only when it is left without its name.  While its worker
     * has it, it is counted as being named. */
    bool Reserve(uint32_t size, bool may_name);
    /* Whether Reserve would, changing nothing. */
    bool MayReserve(uint32_t size, bool may_name) const;

    /* A worker's file written (NULL: it was not), failed when it could not
     * be written whole, named when the worker gave it its name. */
    void Written(PlatformAheadFile *file, bool failed, bool may_name, bool named);

    /* A file left its slot: taken by the writer, or dropped. */
    void Taken() { open_--; }

    /* A file its worker named left its slot. */
    void NamedTaken() { named_--; }

    /* Whether files written ahead may stand in the writer's way: some are
     * held, being named or named ahead, or one could not be written whole
     * (the disk is filling). */
    bool MayStandInTheWay() const { return open_ > 0 || named_ > 0 || naming_ > 0 || stopped_; }

private:
    const EngineLimits &limits_;
    bool wanted_;
    bool written_ = false;  /* a file was written ahead in this run */
    bool stopped_ = false;  /* a file could not be written whole */
    int open_ = 0;          /* files reserved or written and not yet taken */
    int named_ = 0;         /* files named by their workers and not yet taken */
    int naming_ = 0;        /* entries reserved to be named by their workers, not yet published */
    const std::atomic<bool> &given_up_;
};

/* The writer's count of the names it could give files written ahead, and
 * could not; it gives up writing ahead when most are refused. */
class NamesGiven {
public:
    void Count(bool named, std::atomic<bool> *given_up);

private:
    int given_ = 0, refused_ = 0;
};

#endif
