/* entry_run.h -- the chosen entries of an archive taken one after another,
 * in order, with the extraction engine's workers reading and inflating
 * ahead: the one way every command that reads entries drives the engine
 * (test, extract, sum and list --sha256, cat; merge and conflicts through
 * the digests).
 *
 * The caller's step is given each entry in turn, with what the workers
 * prepared of it (its data in memory, or its file written ahead) or
 * nothing, and does with it what its command does.  When the step ends
 * short of files (no file, inode, descriptor or room on the disk) while the
 * workers hold files, or short of memory while they hold memory -- a step
 * that throws std::bad_alloc then counts as short of memory -- the workers
 * are stopped, everything they hold given back, and the step taken again
 * alone, as one core takes it: only that second try counts.  The engine
 * does not start again.  On every way out the workers are stopped and what
 * they hold given back.
 */
#ifndef LUMIVANE_ARCHIVE_ENTRY_RUN_H
#define LUMIVANE_ARCHIVE_ENTRY_RUN_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "engine.h"
#include "names_ahead.h"
#include "reader.h"
#include "run_progress.h"

/* How a step ended. */
enum class StepEnd {
    kDone,           /* whatever it found: its result is the entry's */
    kShortOfFiles,   /* it failed for want of a file, an inode, a descriptor or disk */
    kShortOfMemory,  /* it failed for want of memory */
};

struct EntryRunSettings {
    int jobs = 0;  /* threads as ThreadCount takes them; 1: no workers */
    /* Stored entries from this size on are read by the workers (0: the
     * engine's own threshold). */
    uint32_t stored_from = 0;
    /* Where entry k's file is to be written ahead (see EngineJob); empty:
     * nothing is written ahead. */
    std::function<bool(size_t k, char *path, size_t size)> ahead_path;
    /* Shown before each entry, told of each one done (may be null); when
     * its watcher asks the run to stop (run_progress.h), no further entry
     * is taken. */
    RunProgress *progress = nullptr;
    /* The bytes an entry counts for on the progress line (default: its
     * data as stored). */
    std::function<uint64_t(const DirectoryEntry &e)> progress_bytes;
    /* Work done on a worker's core on the bytes it prepared (see
     * EngineJob::on_prepared; k indexes chosen). */
    std::function<void(size_t k, const unsigned char *data, size_t length)> on_prepared;
    /* false: on_prepared is all the step needs of the bytes, which the
     * step is then never given (see EngineJob::hand_over). */
    bool hand_over = true;
    /* Runs before the workers start, so that what it sets up does not
     * meet a shortage of their making. */
    std::function<void()> before_workers;
    /* Which entries (k indexes chosen) a worker may name itself, with
     * ahead_path (names_ahead.h); null: none.  While workers may name
     * files, the run holds the signals that would end the process
     * (PlatformHoldStopSignals): one that comes ends it after the step at
     * hand and its done, once what the workers named after it is taken
     * back, as it would have ended it there. */
    const NamesAhead *names_ahead = nullptr;
};

/* The step: entry k of chosen (archive.entries[chosen[k]]) with what the
 * workers prepared of it (*prepared may be empty; the step may take its
 * file, setting prepared->file to null once it has named it); alone when
 * it is the second try. */
using EntryStep = std::function<StepEnd(size_t k, Prepared *prepared, bool alone)>;

/* Takes every chosen entry through step, in order; done(k) follows the
 * step's last try of each (may be empty).  prepare[k]: whether the
 * workers may read entry k at all (its place checked, its stream
 * plausible). */
void RunEntries(const FileSource &source, const Archive &archive, const std::vector<size_t> &chosen,
                const std::vector<bool> &prepare, const EntryRunSettings &settings, const EntryStep &step,
                const std::function<void(size_t k)> &done = {});

#endif
