/* extract.cpp -- kdat extract: chosen entries written beneath a folder.
 *
 * The refusals are unpacker's: a name that leads out of the folder, names a
 * device or has no end, data past the end of the archive, a stream that is
 * not good.  On Windows also a name the system cannot give a file
 * (WindowsNameFault), which it would write under another ("dot." as
 * "dot").  Unlike unpacker, each refusal is reported and the run goes on,
 * an existing file is kept unless --overwrite says otherwise, and nothing
 * beneath the folder is reached through a symbolic link.
 *
 * Where several entries become one file, the tree is the one unpacker
 * leaves, which writes them all in turn (SameFiles): the last one's
 * contents under the first one's spelling.  Only that last one is written;
 * the earlier ones are superseded, never written, so that they meet no
 * file of their name made by this run.
 *
 * Nothing is lost to an interruption or a failure: every file is written
 * under a temporary name in its folder (".NAME.XXXXXXXX.tmp") and given its
 * name only once it is whole and closed, and the temporary file is removed
 * when the run is interrupted.  So an entry's name never holds a cut-short
 * file, and an existing file is never cut before its replacement is whole;
 * a stream that turns out bad leaves the file of that name as it was.
 *
 * The entries are read, inflated and, for large ones, written ahead by the
 * extraction engine's workers (common/engine/engine.h), in the order this
 * one writer names them.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "commands.h"
#include "entry_run.h"
#include "jobs.h"
#include "paths.h"
#include "pattern.h"
#include "platform.h"
#include "progress.h"
#include "reader.h"
#include "sizes.h"

namespace {

/* The slot of the interruption handler for the file being written. */
enum { kSlotExtract = 1 };

/* The folder unpacker would use: beside the archive as the user named it
 * (a link is not followed), named after it up to the first dot of its file
 * name.  Empty when the name gives none. */
std::string DefaultFolder(const std::string &archive)
{
    char full[kLongPathSize], folder[kLongPathSize];
    if (PlatformAbsolutePath(archive.c_str(), full, sizeof full) != 0 ||
        DefaultOutputFolder(full, folder, sizeof folder) != 0)
        return "";
    return folder;
}

/* The entry's file beneath folder as a native path: a run of backslashes is
 * one separator and a leading one belongs to no level, as for unpacker. */
std::string OutputPath(const std::string &folder, const std::string &name)
{
    std::string path = folder;
    size_t i = 0;
    for (;;) {
        while (i < name.size() && name[i] == '\\')
            i++;
        size_t end = name.find('\\', i);
        path += kPathSep;
        if (end == std::string::npos)
            return path + name.substr(i);
        path += name.substr(i, end - i);
        i = end;
    }
}

/* Makes the folders of an entry's file, the levels between folder and it
 * (an existing folder is used). */
void MakeLevels(const std::string &folder, const std::string &path)
{
    for (size_t at = path.find(kPathSep, folder.size() + 1); at != std::string::npos;
         at = path.find(kPathSep, at + 1))
        PlatformMakeDir(path.substr(0, at).c_str());
}

/* Makes the output folder and the folders above it that are missing, as
 * unzip -d and 7z -o do (either separator where the system takes both). */
void MakeOutputFolder(const std::string &folder)
{
    for (size_t i = 1; i < folder.size(); i++)
        if (folder[i] == kPathSep || folder[i] == '/')
            PlatformMakeDir(folder.substr(0, i).c_str());
    PlatformMakeDir(folder.c_str());
}

/* One chosen entry: its record, why it is refused (empty: it is not;
 * system: by this system's names, not for damage), whether a later entry
 * of its file supersedes it, and where its file goes. */
struct Chosen {
    size_t index;
    std::string label;
    Fault refused;
    bool system = false;
    bool superseded = false;
    std::string path;
};

/* What became of an entry.  kOutOfFiles and kOutOfMemory are failures
 * that a run without workers might not have met: no file, inode,
 * descriptor or room on the disk; no memory.  kSuperseded: a later entry
 * of the same file is the one written. */
enum class Outcome { kExtracted, kSkipped, kSuperseded, kDamaged, kFailed, kOutOfFiles, kOutOfMemory };

class Extraction {
public:
    Extraction(const Options &o, const FileSource &source, const Archive &a)
        : o_(o), source_(source), a_(a)
    {
    }

    /* Writes one entry, with what the engine prepared of it.  What it has
     * to say is held, not printed: a step that failed for want of what the
     * workers hold is taken again alone, and only the second try's words
     * are the run's (Said, Forget). */
    Outcome Write(const Chosen &c, Prepared *p);

    /* Prints what the last Write had to say, and forgets it. */
    void Said();
    /* Forgets what the last Write had to say: the step is taken again. */
    void Forget() { said_.clear(); }

private:
    /* Writes the entry into out and closes it; what failed is said. */
    Outcome Fill(FILE *out, const Chosen &c, const Prepared &p);
    /* A file that does not exist yet, made without a name and named once
     * whole (no temporary name, no rename).  false, with nothing said and
     * nothing left, where the system makes no such file there or the name
     * could not be given (taken meanwhile, a close that failed): the file
     * is then written through a temporary name, which meets it. */
    bool WriteUnnamed(const Chosen &c, const Prepared &p, Outcome *outcome);
    Outcome WriteThroughTemp(const Chosen &c, const Prepared &p);
    void Say(const std::string &message) { said_.push_back(message); }

    const Options &o_;
    const FileSource &source_;
    const Archive &a_;
    std::vector<std::string> said_;
};

void Extraction::Said()
{
    for (const std::string &m : said_)
        Complain(m);
    said_.clear();
}

Outcome Extraction::Write(const Chosen &c, Prepared *p)
{
    const DirectoryEntry &e = a_.entries[c.index];
    /* a worker named it, where nothing had the name: it is whole there */
    if (p->named_by_worker)
        return Outcome::kExtracted;
    if (!o_.overwrite && PlatformPathKind(c.path.c_str(), NULL) != kTreeMissing) {
        if (o_.skip_existing)
            return Outcome::kSkipped;
        Say(c.path + " exists; not replaced (--overwrite replaces it, -n keeps it and goes on)");
        return Outcome::kFailed;
    }
    if (c.path.size() >= kLongestPath) {
        Say(c.path + " is longer than the " + std::to_string(kLongestPath - 1) +
            " characters a path may have here; extract into a folder nearer the drive's root (-C)");
        return Outcome::kFailed;
    }
    if (p->file != nullptr) {
        /* written ahead, whole: its name is all it needs, and it appears
         * under it at once (never where something has the name already) */
        p->named = PlatformNameAhead(p->file, c.path.c_str()) == 0;
        p->file = nullptr;
        if (p->named)
            return Outcome::kExtracted;
    }
    if (p->data != nullptr && e.packed_size != 0 && p->length != e.size) {
        /* a clean stream, short of its recorded size: damage to kdat */
        Say(c.label + " inflates to " + std::to_string(p->length) + " bytes, not its recorded " +
            std::to_string(e.size) + "; not extracted");
        return Outcome::kDamaged;
    }
    Outcome outcome;
    if ((!o_.overwrite || PlatformPathKind(c.path.c_str(), NULL) == kTreeMissing) && WriteUnnamed(c, *p, &outcome))
        return outcome;
    return WriteThroughTemp(c, *p);
}

/* Every write and the close are checked, a file of no bytes too: what
 * could not reach the disk is never given the entry's name. */
Outcome Extraction::Fill(FILE *out, const Chosen &c, const Prepared &p)
{
    const DirectoryEntry &e = a_.entries[c.index];
    bool write_failed = false;
    int reason = 0;
    auto put = [&](const unsigned char *data, size_t n) {
        write_failed = fwrite(data, 1, n, out) != n || ferror(out);
        if (write_failed)
            reason = PlatformWriteFailure(out);
        return !write_failed;
    };
    Fault f;
    if (p.data != nullptr)
        put(p.data, p.length);
    else
        f = StreamEntry(source_, e, put);
    if (PlatformCloseWritten(out) != 0 && !write_failed) {
        write_failed = true;
        reason = errno;
    }
    if (write_failed) {
        Say(c.path + " cannot be written whole (" + strerror(reason) + "); removed");
        return Outcome::kOutOfFiles;
    }
    if (f) {
        Say(c.label + " " + f.text + "; not extracted");
        return f.no_memory ? Outcome::kOutOfMemory : f.unreadable ? Outcome::kFailed : Outcome::kDamaged;
    }
    return Outcome::kExtracted;
}

bool Extraction::WriteUnnamed(const Chosen &c, const Prepared &p, Outcome *outcome)
{
    FILE *out = NULL;
    PlatformAheadFile *file = PlatformStartUnnamed(c.path.c_str(), a_.entries[c.index].size, &out);
    if (file == nullptr)
        return false;
    *outcome = Fill(out, c, p);
    if (*outcome != Outcome::kExtracted) {
        PlatformDropAhead(file);  /* and nothing of it is left */
        return true;
    }
    return PlatformNameAhead(file, c.path.c_str()) == 0;
}

Outcome Extraction::WriteThroughTemp(const Chosen &c, const Prepared &p)
{
    char temp[kLongPathSize];
    int through_link = 0;
    FILE *out = PlatformCreateTempFor(c.path.c_str(), temp, sizeof temp, &through_link, kSlotExtract);
    if (out == NULL) {
        int reason = errno;
        if (through_link) {
            Say(c.label + " is reached through a symbolic link; not extracted");
            return Outcome::kFailed;
        }
        Say(c.path + " cannot be created (" + strerror(reason) + ")");
        return Outcome::kOutOfFiles;
    }
    Outcome outcome = Fill(out, c, p);
    if (outcome == Outcome::kExtracted) {
        int exists = 0;
        if (PlatformPlaceFile(temp, c.path.c_str(), o_.overwrite, &exists) != 0) {
            int reason = errno;
            outcome = Outcome::kFailed;
            if (exists && o_.skip_existing)
                outcome = Outcome::kSkipped;  /* it appeared while this one was written: kept */
            else if (exists)
                Say(c.path + " exists; not replaced (--overwrite replaces it, -n keeps it and goes on)");
            else
                Say(c.path + " cannot be given its name (" + strerror(reason) + ")");
        } else {
            PlatformRemoveOnInterrupt(kSlotExtract, NULL);
            return outcome;
        }
    }
    PlatformRemoveFile(temp);
    PlatformRemoveOnInterrupt(kSlotExtract, NULL);
    return outcome;
}

}  // namespace

int ExtractCommand(const Options &o)
{
    const std::string &path = o.archive;
    uint32_t started = PlatformMilliseconds();
    Archive archive;
    int status;
    std::unique_ptr<FileSource> source = OpenArchive(path, &archive, &status);
    if (!source)
        return status;

    std::vector<std::string> wanted;
    if (!GatherPatterns(o, false, &wanted))
        return kExitFailed;
    Patterns patterns(wanted, o.excludes);
    std::vector<size_t> picked = ChooseEntries(archive, &patterns);
    uint64_t bytes = 0;
    for (size_t i : picked)
        bytes += archive.entries[i].size;
    if (ReportUnused(path, patterns, archive))
        status = kExitFailed;
    if (picked.empty())
        return status;

    if (o.dir.empty() && ReadsPipe(path)) {
        Complain(ArchiveShown(path) + " is a pipe, with no file name to name the output folder after; "
                 "give one with -C");
        return kExitFailed;
    }
    std::string folder = o.dir.empty() ? DefaultFolder(path) : o.dir;
    if (folder.empty()) {
        Complain(path + ": its file name gives no name for the output folder; give one with -C");
        return kExitFailed;
    }
    while (folder.size() > 1 && folder.back() == kPathSep)
        folder.pop_back();
    MakeOutputFolder(folder);
    if (PlatformPathKind(folder.c_str(), NULL) == kTreeFile ||
        PlatformConfineWrites(folder.c_str()) != 0) {
        Complain(folder + " cannot be made or used as the output folder");
        return kExitFailed;
    }

    /* What is refused is known before anything is read; the others go to
     * the workers in the order they are written. */
    std::vector<Chosen> chosen;
    std::vector<bool> writes;
    for (size_t i : picked) {
        const DirectoryEntry &e = archive.entries[i];
        Chosen c;
        c.index = i;
        c.label = path + ": entry #" + std::to_string(i) + " " + Printable(EntryName(e));
        c.refused = CheckEntryPlace(archive, e);
        if (!c.refused && PlatformWindowsFileNames()) {
            if (const char *why = WindowsNameFault(EntryName(e).c_str())) {
                c.refused.text = why;
                c.system = true;
            }
        }
        if (!c.refused && e.packed_size != 0 && e.size > InflateBound(e.packed_size))
            c.refused = StreamEntry(*source, e, nullptr);  /* its own message, at once */
        writes.push_back(!c.refused);
        chosen.push_back(std::move(c));
    }
    std::vector<SameFile> same = SameFiles(archive, picked, writes);
    std::vector<bool> prepare(chosen.size());
    for (size_t k = 0; k < chosen.size(); k++) {
        Chosen &c = chosen[k];
        c.superseded = writes[k] && same[k].last != k;
        if (writes[k] && !c.superseded)
            c.path = OutputPath(folder, EntryName(archive.entries[picked[same[k].first]]));
        prepare[k] = !c.path.empty();
    }

    Extraction extraction(o, *source, archive);
    /* the names of -v take the place of the progress line */
    Progress progress(!o.quiet && !o.verbose, "extracting", chosen.size(), bytes);
    EntryRunSettings settings;
    settings.jobs = o.jobs;
    settings.progress = &progress;
    settings.progress_bytes = [](const DirectoryEntry &e) { return (uint64_t)e.size; };
    /* the names no other entry meets, as they are written (a file
     * superseded by a later entry has the first one's name) */
    std::vector<const char *> names(chosen.size(), nullptr);
    std::vector<std::string> spelt(chosen.size());
    for (size_t k = 0; k < chosen.size() && ThreadCount(o.jobs) > 1; k++)
        if (!chosen[k].path.empty()) {
            spelt[k] = EntryName(archive.entries[picked[same[k].first]]);
            names[k] = spelt[k].c_str();
        }
    /* the scan only where workers may run */
    std::unique_ptr<NamesAhead> names_ahead;
    if (ThreadCount(o.jobs) > 1) {
        names_ahead.reset(new NamesAhead(names));
        settings.names_ahead = names_ahead.get();
    }
    settings.ahead_path = [&chosen](size_t k, char *out, size_t size) {
        const std::string &p = chosen[k].path;
        if (p.empty() || p.size() >= size)
            return false;
        memcpy(out, p.c_str(), p.size() + 1);
        return true;
    };
    size_t extracted = 0, skipped = 0, superseded = 0;
    bool damaged = false, failed = status != kExitOk;
    Outcome outcome = Outcome::kExtracted;
    /* the note of an interruption, set again after each entry: made in a
     * buffer of its own, so that an entry short of memory meets no
     * allocation of the note's */
    const std::string note_of = Counted(chosen.size()) + (chosen.size() == 1 ? " entry" : " entries") +
                                "; what was extracted is in " + Printable(folder);
    char note[kInterruptNoteSize];
    auto left = [&](size_t done) {
        char count[32];
        CountedInto(done, count, sizeof count);
        snprintf(note, sizeof note, "kdat: interrupted after %s of %s", count, note_of.c_str());
        PlatformSetInterruptNote(note);
    };
    left(0);
    /* --json: each entry under what became of it */
    std::string lists[4];  /* extracted, kept, superseded, not extracted */
    size_t listed[4] = {0, 0, 0, 0};
    RunEntries(
        *source, archive, picked, prepare, settings,
        [&](size_t k, Prepared *p, bool alone) {
            const Chosen &c = chosen[k];
            if (c.refused) {
                Complain(c.label + " " + c.refused.text + "; not extracted");
                outcome = c.refused.unreadable || c.system ? Outcome::kFailed : Outcome::kDamaged;
                return StepEnd::kDone;
            }
            if (c.superseded) {
                outcome = Outcome::kSuperseded;
                return StepEnd::kDone;
            }
            /* a second try alone says only its own words */
            if (alone)
                extraction.Forget();
            if (!p->named_by_worker)
                MakeLevels(folder, c.path);
            outcome = extraction.Write(c, p);
            return outcome == Outcome::kOutOfFiles    ? StepEnd::kShortOfFiles
                   : outcome == Outcome::kOutOfMemory ? StepEnd::kShortOfMemory
                                                      : StepEnd::kDone;
        },
        [&](size_t k) {
            const Chosen &c = chosen[k];
            extraction.Said();
            if (outcome == Outcome::kExtracted && o.verbose && !o.json)
                printf("%s\n", Printable(c.path.substr(folder.size() + 1)).c_str());
            if (outcome == Outcome::kExtracted)
                extracted++;
            else if (outcome == Outcome::kSkipped)
                skipped++;
            else if (outcome == Outcome::kSuperseded)
                superseded++;
            else if (outcome == Outcome::kDamaged)
                damaged = true;
            else
                failed = true;
            if (o.json) {
                int which = outcome == Outcome::kExtracted    ? 0
                            : outcome == Outcome::kSkipped    ? 1
                            : outcome == Outcome::kSuperseded ? 2
                                                              : 3;
                lists[which] += std::string(listed[which]++ ? ",\n  " : "\n  ") + "{\"index\": " +
                                std::to_string(c.index) + ", " + JsonName(EntryName(archive.entries[c.index])) +
                                (which == 0 ? ", \"path\": " + JsonString(c.path) : std::string()) + "}";
            }
            left(k + 1);
        });
    WhenInterrupted("");
    progress.Finish();
    if (o.json) {
        const char *names[4] = {"extracted", "kept", "superseded", "not_extracted"};
        std::string doc = "{\"archive\": " + JsonString(path) + ", \"folder\": " + JsonString(folder);
        for (int w = 0; w < 4; w++)
            doc += std::string(",\n \"") + names[w] + "\": [" + lists[w] + (listed[w] ? "\n ]" : "]");
        doc += ",\n \"totals\": {\"entries\": " + std::to_string(chosen.size());
        for (int w = 0; w < 4; w++)
            doc += std::string(", \"") + names[w] + "\": " + std::to_string(listed[w]);
        printf("%s}}\n", doc.c_str());
    } else if (!o.quiet) {
        std::string kept = skipped ? ", " + Counted(skipped) + " kept as they were" : "";
        if (superseded)
            kept += ", " + Counted(superseded) + " superseded by a later entry of the same name";
        printf("extracted %s of %s %s into %s%s, in %s\n", Counted(extracted).c_str(),
               Counted(chosen.size()).c_str(), chosen.size() == 1 ? "entry" : "entries", Printable(folder).c_str(),
               kept.c_str(), SecondsSince(started).c_str());
    }
    return failed ? kExitFailed : damaged ? kExitDamaged : kExitOk;
}
