/* writer.h -- a whole archive written beside its target and put in its
 * place only when complete: what kdat pack, update, delete, merge and patch
 * create write with.  Nothing here prints: what is worth saying comes back
 * as text.
 *
 * The layout written: the 16-byte header, then every entry's data in
 * directory order, then the directory; fields the format does not use are
 * zero.  An entry from a file is compressed with zlib at the chosen level
 * and stored as it is when the stream would not be smaller; an entry kept
 * from an old archive is copied byte for byte.  The files are compressed on
 * several threads, the largest first; what is written does not depend on
 * the order in which they finish.
 */
#ifndef LUMIVANE_ARCHIVE_WRITER_H
#define LUMIVANE_ARCHIVE_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdat_format.h"
#include "reader.h"
#include "run_progress.h"

struct PlannedEntry {
    std::string name;        /* as stored: backslash-separated, < 128 bytes */
    bool from_file = true;
    std::string path;        /* the file, when from_file */
    uint64_t size = 0;       /* its length as listed */
    /* from_file: these bytes instead of the file's (size gives their
     * length), compressed as a file's would be */
    std::shared_ptr<const std::vector<unsigned char>> contents;
    DirectoryEntry old{};    /* the record kept, when not from_file */
    /* not from_file: the archive old's data lie in, when it is not the
     * one WriteArchive is given */
    const ByteSource *source = nullptr;
};

/* How WriteArchive writes. */
struct WriteSettings {
    int level = 6;         /* 0 stores every entry, 1-9 zlib's levels */
    int jobs = 0;          /* threads; 0: one per processor */
    /* told of each entry written, when given; when its watcher asks the
     * run to stop (run_progress.h), the run fails, as on a full disk */
    RunProgress *progress = nullptr;
    /* Each entry's name as it is written, in directory order. */
    std::function<void(const std::string &name)> on_written;
    /* What is worth saying though the archive is written: its owner could
     * not be kept. */
    std::function<void(const std::string &note)> on_note;
    /* Whether an existing file of the target's name is replaced; without,
     * one that appears while the archive is written is not. */
    bool replace = true;
    /* Runs once the new file is complete, before it takes the target's
     * place (Windows renames nothing over a file that is open). */
    std::function<void()> before_replace;
    uint64_t largest = kLargestArchive;  /* lowered by tests */
    /* When given (standard output), the complete archive is copied to
     * this stream in place of being put at target, and the new file is
     * removed: target then only names where the new file is made (in the
     * system's temporary folder), as the header can be written only once
     * the directory's place is known. */
    FILE *to_stream = nullptr;
};

/* What WriteArchive made: the bytes of the entries' data before and after
 * packing. */
struct Written {
    uint64_t size = 0, packed = 0;
    std::vector<DirectoryEntry> records;  /* the directory as written */
};

/* Writes the planned entries as an archive in place of target (an absolute
 * path whose links are resolved), through a new file beside it.  old is the
 * archive that kept entries are copied from.  Returns "" when the archive
 * is in place, or what went wrong ("...; TARGET is left as it was"): the
 * target is then as it was and no file of the run is left behind. */
std::string WriteArchive(const std::string &target, const std::vector<PlannedEntry> &plan, const ByteSource *old,
                         const WriteSettings &settings, Written *written = nullptr);

/* The bytes the plan's entries are read from: what a progress line counts. */
uint64_t PlanBytes(const std::vector<PlannedEntry> &plan);

/* Whether the plan can be an archive of at most largest bytes, its
 * directory included, as far as can be told before anything is compressed:
 * exactly when every entry is stored (level 0) or kept; otherwise only
 * once the streams are known, while writing. */
bool PlanFits(const std::vector<PlannedEntry> &plan, int level, uint64_t largest = kLargestArchive);

#endif
