/* cat.cpp -- kdat cat: the data of chosen entries on standard output,
 * exactly, in archive order.
 *
 * Nothing of an entry is written unless all of it is sound: a compressed
 * entry of up to kWhole bytes is inflated whole into memory and checked
 * (its checksum, its recorded size) before its first byte goes out; a
 * larger one is inflated twice, once to check it and once to write it, so
 * that memory stays bounded at the price of the second inflation.  A
 * stored entry has nothing to check but its name and place.  An entry
 * that extract refuses (a name that leads out of the folder, names a
 * device or has no end) or one found damaged is named on standard error,
 * nothing of it written, and the next one follows; the run then ends with status 2, as it does when standard
 * output cannot take the bytes.
 *
 * Only the directory and the chosen entries' data are read: one entry out
 * of a large archive costs one read of the directory and one of its data.
 */
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "commands.h"
#include "entry_run.h"
#include "inflate.h"
#include "pattern.h"
#include "platform.h"
#include "reader.h"

namespace {

/* Entries up to this size are inflated whole in memory: the most a run
 * holds at once. */
const uint32_t kWhole = 64u << 20;

enum { kPiece = 256 * 1024 };

class Output {
public:
    /* Writes to standard output; false once a write has failed. */
    bool Put(const unsigned char *data, size_t n)
    {
        if (!failed_ && n != 0 && fwrite(data, 1, n, stdout) != n)
            failed_ = true;
        return !failed_;
    }
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
};

/* Writes one entry whose place was checked, or returns what keeps it from
 * being written whole (its text completes "entry #N NAME ..."; "sink":
 * standard output failed). */
Fault CatEntry(const ByteSource &source, const DirectoryEntry &e, Output *out)
{
    auto put = [out](const unsigned char *p, size_t n) { return out->Put(p, n); };
    if (e.packed_size == 0)
        return StreamEntry(source, e, put);
    if (e.size <= kWhole && e.size <= InflateBound(e.packed_size)) {
        std::vector<unsigned char> packed(e.packed_size);
        if (source.ReadAt(e.data_offset, packed.data(), packed.size()) != packed.size()) {
            Fault f;
            f.text = "cannot be read";
            f.unreadable = true;
            return f;
        }
        /* one byte of room more than recorded, to tell a stream that holds
         * more */
        std::vector<unsigned char> data((size_t)e.size + 1);
        uLongf length = (uLongf)data.size();
        int z = FastUncompress(data.data(), &length, packed.data(), (uLong)packed.size());
        if (z == Z_OK && length == e.size) {
            put(data.data(), length);
            return Fault();
        }
        /* not clean: streamed without writing, to say what is wrong */
        Fault f = StreamEntry(source, e, nullptr);
        if (!f)
            f.text = "has bad compressed data";  /* the two inflaters part; it is not written */
        return f;
    }
    if (Fault f = StreamEntry(source, e, nullptr))
        return f;
    return StreamEntry(source, e, put);
}

}  // namespace

int CatCommand(const Options &o)
{
    const std::string &path = o.archive;
    if (PlatformBinaryStdout() != 0) {
        Complain("standard output cannot be set to take bytes as they are; nothing written");
        return kExitFailed;
    }
    Archive archive;
    int status;
    std::unique_ptr<FileSource> source = OpenArchive(path, &archive, &status);
    if (!source)
        return kExitFailed;  /* nothing to print is a failure, damaged or not */
    std::vector<std::string> wanted;
    if (!GatherPatterns(o, true, &wanted))
        return kExitFailed;
    Patterns patterns(wanted, o.excludes);
    std::vector<size_t> picked = ChooseEntries(archive, &patterns);
    bool failed = ReportUnused(path, patterns, archive);

    Output out;
    /* what extract refuses (its name, its place) is not written here
     * either; the rest the workers may read and inflate ahead */
    std::vector<Fault> refused;
    std::vector<bool> prepare;
    for (size_t i : picked) {
        const DirectoryEntry &e = archive.entries[i];
        refused.push_back(CheckEntryPlace(archive, e));
        prepare.push_back(!refused.back() && (e.packed_size == 0 || e.size <= InflateBound(e.packed_size)));
    }
    EntryRunSettings settings;
    settings.jobs = o.jobs;
    Fault f;
    RunEntries(
        *source, archive, picked, prepare, settings,
        [&](size_t k, Prepared *p, bool) {
            const DirectoryEntry &e = archive.entries[picked[k]];
            f = refused[k];
            if (f || out.Failed())
                return StepEnd::kDone;
            if (p->data != nullptr && p->length == e.size) {
                /* read, or inflated whole with a good checksum, to its
                 * recorded size: sound, and written as it is */
                out.Put(p->data, p->length);
                return StepEnd::kDone;
            }
            f = CatEntry(*source, e, &out);
            return f.no_memory ? StepEnd::kShortOfMemory : StepEnd::kDone;
        },
        [&](size_t k) {
            const DirectoryEntry &e = archive.entries[picked[k]];
            if (out.Failed())
                return;
            if (f) {
                Complain(path + ": entry #" + std::to_string(picked[k]) + " " + Printable(EntryName(e)) + " " +
                         f.text + "; not written");
                failed = true;
            } else if (o.verbose) {
                fprintf(stderr, "%s\n", Printable(EntryName(e)).c_str());
            }
        });
    /* once standard output failed nothing more is written; that it failed
     * is said, and the run ends with status 2, once kdat's command is over
     * (main) */
    return failed || out.Failed() ? kExitFailed : kExitOk;
}
