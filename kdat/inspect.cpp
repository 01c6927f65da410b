/* inspect.cpp -- kdat list and kdat test: what an archive holds, and
 * whether every entry of it can be extracted whole. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "commands.h"
#include "digest.h"
#include "entry_run.h"
#include "platform.h"
#include "pattern.h"
#include "progress.h"
#include "reader.h"

std::string Ratio(uint64_t size, uint64_t packed)
{
    if (size == 0)
        return "-";
    char text[16];
    double saved = 100.0 * (1.0 - (double)packed / (double)size);
    snprintf(text, sizeof text, "%.0f%%", saved < 0 ? 0 : saved);
    return text;
}

/* With --sha256, the digests of the chosen entries (empty for one that
 * cannot be had whole, named on standard error); whether all were had. */
static bool ListDigests(const Options &o, const FileSource &source, const Archive &archive,
                        const std::vector<size_t> &picked, std::vector<std::string> *digests,
                        bool *unreadable)
{
    digests->assign(picked.size(), "");
    bool whole = true;
    uint64_t bytes = 0;
    for (size_t i : picked)
        bytes += RegionLength(archive.entries[i]);
    Progress progress(!o.quiet, "summing", picked.size(), bytes);
    HashEntries(source, archive, picked, {}, ThreadCount(o.jobs), &progress,
                [&](size_t k, const std::string &hex, const Fault &f) {
                    (*digests)[k] = hex;
                    if (!f)
                        return;
                    Complain(o.archive + ": entry #" + std::to_string(picked[k]) + " " +
                             Printable(EntryName(archive.entries[picked[k]])) + " " + f.text +
                             "; it has no SHA-256");
                    whole = false;
                    *unreadable |= f.unreadable;
                });
    return whole;
}

int ListCommand(const Options &o)
{
    const std::string &path = o.archive;
    Archive archive;
    int status;
    std::unique_ptr<FileSource> source = OpenArchive(path, &archive, &status);
    if (!source)
        return status;
    std::vector<std::string> wanted;
    if (!GatherPatterns(o, false, &wanted))
        return kExitFailed;
    Patterns chosen(wanted, o.excludes);
    std::vector<size_t> picked = ChooseEntries(archive, &chosen);
    std::vector<std::string> digests;
    bool unreadable = false;
    bool whole = !o.sha256 || ListDigests(o, *source, archive, picked, &digests, &unreadable);

    uint64_t total_size = 0, total_packed = 0;
    size_t listed = 0;
    /* one buffered stream: a hundred thousand lines are one write each
     * block, not one each */
    std::string out;
    /* the table's column of digests; "-" for an entry that has none */
    auto column = [&](size_t k) {
        if (!o.sha256)
            return std::string();
        char cell[80];
        snprintf(cell, sizeof cell, "%-64s  ", digests[k].empty() ? "-" : digests[k].c_str());
        return std::string(cell);
    };
    if (o.json) {
        out += "{\"archive\": " + JsonString(path) + ", \"entries\": [";
    } else if (!o.quiet) {
        char head[160];
        snprintf(head, sizeof head, "%7s %12s %12s %6s  %-*s%s\n", "index", "size", "packed", "ratio",
                 o.sha256 ? 66 : 0, o.sha256 ? "sha256" : "", "name");
        out += head;
    }
    for (size_t k = 0; k < picked.size(); k++) {
        size_t i = picked[k];
        const DirectoryEntry &e = archive.entries[i];
        std::string name = EntryName(e);
        uint64_t packed = RegionLength(e);
        total_size += e.size;
        total_packed += packed;
        if (o.json) {
            char nums[200];
            snprintf(nums, sizeof nums,
                     "%s\n  {\"index\": %zu, \"size\": %u, \"packed_size\": %u, \"stored\": %s, "
                     "\"data_offset\": %u, ",
                     listed ? "," : "", i, e.size, e.packed_size, e.packed_size ? "false" : "true",
                     e.data_offset);
            out += nums;
            out += "\"name\": " + JsonString(name) + ", \"name_hex\": \"" + HexBytes(name) + "\"";
            if (o.sha256)
                out += ", \"sha256\": " + (digests[k].empty() ? std::string("null") : "\"" + digests[k] + "\"");
            out += "}";
        } else {
            char line[96];
            char packed_text[24];
            if (e.packed_size)
                snprintf(packed_text, sizeof packed_text, "%u", e.packed_size);
            else
                snprintf(packed_text, sizeof packed_text, "stored");
            snprintf(line, sizeof line, "%7zu %12u %12s %6s  ", i, e.size, packed_text,
                     Ratio(e.size, packed).c_str());
            out += line + column(k) + Printable(name) + "\n";
        }
        listed++;
        if (out.size() > 65536) {
            fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    size_t n = archive.entries.size();
    std::string counted = listed == n ? Counted(n) + (n == 1 ? " entry" : " entries")
                                      : Counted(listed) + " of " + Counted(n) + (n == 1 ? " entry" : " entries");
    char tail[240];
    if (o.json)
        snprintf(tail, sizeof tail,
                 "%s],\n \"totals\": {\"entries\": %zu, \"size\": %llu, \"packed_size\": %llu}}\n",
                 listed == 0 ? "" : "\n", listed, (unsigned long long)total_size,
                 (unsigned long long)total_packed);
    else if (!o.quiet)
        snprintf(tail, sizeof tail, "%7s %12llu %12llu %6s  %s%s\n", "", (unsigned long long)total_size,
                 (unsigned long long)total_packed, Ratio(total_size, total_packed).c_str(),
                 o.sha256 ? std::string(66, ' ').c_str() : "", counted.c_str());
    else
        tail[0] = 0;
    out += tail;
    /* a failed write is said, and the run ends with status 2, once kdat's
     * command is over (main) */
    fwrite(out.data(), 1, out.size(), stdout);
    if (ReportUnused(path, chosen, archive) || unreadable)
        return kExitFailed;
    return whole ? kExitOk : kExitDamaged;
}

/* Names an archive made elsewhere may hold that would not survive
 * extraction as written: one name given twice (LevelsKey: the same bytes,
 * a run of backslashes aside), where the later entry overwrites the
 * earlier on every system; two names that differ only in letter case (one
 * file on Windows, NameKey); and names Windows cannot hold.  Said as
 * notes; they are not damage of the archive. */
static void WarnOfWindowsNames(const Options &o, const Archive &archive)
{
    struct Named {
        std::string key, levels;
        size_t index;
    };
    std::vector<Named> names;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        std::string name = EntryName(archive.entries[i]);
        if (name.size() >= kNameSize)
            continue;
        names.push_back(Named{NameKey(name), LevelsKey(name), i});
        if (const char *why = WindowsNameFault(name.c_str()))
            Note(o, o.archive + ": note: entry #" + std::to_string(i) + " " + Printable(name) + " " + why +
                        "; it cannot be extracted on Windows");
    }
    auto pair = [&](size_t a, size_t b) {
        return o.archive + ": note: entries #" + std::to_string(a) + " " + Printable(EntryName(archive.entries[a])) +
               " and #" + std::to_string(b) + " " + Printable(EntryName(archive.entries[b]));
    };
    /* by the file on Windows, each in directory order */
    std::vector<std::string> spelt;
    for (const Named &n : names)
        spelt.push_back(EntryName(archive.entries[n.index]));
    for (const auto &p : CasePairs(spelt))
        Note(o, pair(names[p.first].index, names[p.second].index) +
                    " differ only in letter case; on Windows they are one file, and the later one wins");
    /* and within it by the exact name */
    std::stable_sort(names.begin(), names.end(), [](const Named &a, const Named &b) {
        return a.key != b.key ? a.key < b.key : a.levels < b.levels;
    });
    for (size_t k = 1; k < names.size(); k++)
        if (names[k].levels == names[k - 1].levels)
            Note(o, pair(names[k - 1].index, names[k].index) + " are a name given twice; the later, #" +
                        std::to_string(names[k].index) + ", is the one extraction leaves");
}

int TestCommand(const Options &o)
{
    const std::string &path = o.archive;
    Archive archive;
    std::string why;
    std::unique_ptr<FileSource> source = OpenSource(path, &why);
    if (!source) {
        Complain(ArchiveShown(path) + " " + why);
        return kExitFailed;
    }
    /* damage of the archive as a whole is the test's finding, not an error */
    if (Fault f = LoadDirectory(*source, &archive)) {
        if (f.unreadable || f.not_archive) {
            Complain(ArchiveShown(path) + " " + f.text);
            return kExitFailed;
        }
        printf("%s %s\n", Printable(ArchiveShown(path)).c_str(), f.text.c_str());
        return kExitDamaged;
    }
    size_t n = archive.entries.size();
    std::vector<Fault> faults(n);
    /* Names and places are checked here; the streams are inflated by the
     * engine's workers, whole and at once, and only one that does not
     * come out clean is inflated again here, piece by piece, to say what
     * is wrong with it.  A stored entry's place is all there is to check. */
    std::vector<size_t> all(n);
    std::vector<bool> inflate(n);
    uint64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        const DirectoryEntry &e = archive.entries[i];
        all[i] = i;
        faults[i] = CheckEntryPlace(archive, e);
        inflate[i] = !faults[i] && e.packed_size != 0 && e.size <= InflateBound(e.packed_size);
        total += RegionLength(e);
    }
    /* the names of -v take the place of the progress line */
    Progress progress(!o.quiet && !o.verbose, "testing", n, total);
    EntryRunSettings settings;
    settings.jobs = o.jobs;
    settings.progress = &progress;
    RunEntries(
        *source, archive, all, inflate, settings,
        [&](size_t i, Prepared *p, bool alone) {
            const DirectoryEntry &e = archive.entries[i];
            if (alone)
                faults[i] = CheckEntryPlace(archive, e);
            if (faults[i] || e.packed_size == 0 || (p->data != nullptr && p->length == e.size))
                return StepEnd::kDone;  /* refused, stored, or inflated whole, its checksum good, to its size */
            faults[i] = StreamEntry(*source, e, nullptr);
            return faults[i].no_memory ? StepEnd::kShortOfMemory : StepEnd::kDone;
        },
        [&](size_t i) {
            if (o.verbose && !o.json && !faults[i])
                printf("ok %s\n", Printable(EntryName(archive.entries[i])).c_str());
        });
    progress.Finish();
    WarnOfWindowsNames(o, archive);

    size_t damaged = 0;
    bool unreadable = false;
    std::string json;
    for (size_t i = 0; i < n; i++) {
        if (!faults[i])
            continue;
        if (faults[i].unreadable) {
            unreadable = true;
            Complain(path + ": entry #" + std::to_string(i) + " " +
                     Printable(EntryName(archive.entries[i])) + " " + faults[i].text);
            continue;
        }
        if (o.json)
            json += std::string(damaged ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(i) + ", " +
                    JsonName(EntryName(archive.entries[i])) + ", \"fault\": " + JsonString(faults[i].text) + "}";
        else
            printf("%s: entry #%zu %s %s\n", Printable(path).c_str(), i,
                   Printable(EntryName(archive.entries[i])).c_str(), faults[i].text.c_str());
        damaged++;
    }
    if (o.json) {
        /* one document: what is damaged, and the totals */
        printf("{\"archive\": %s, \"damaged\": [%s%s],\n \"totals\": {\"entries\": %zu, \"damaged\": %zu}}\n",
               JsonString(path).c_str(), json.c_str(), damaged ? "\n " : "", n, damaged);
        return unreadable ? kExitFailed : damaged ? kExitDamaged : kExitOk;
    }
    if (archive.partial_record_bytes && !o.quiet)
        printf("%s: note: its directory ends in %u bytes that make no whole record; they are ignored\n",
               Printable(path).c_str(), archive.partial_record_bytes);
    /* the findings above are the test's results; -q leaves out only the
     * summary */
    if (o.quiet)
        ;
    else if (damaged)
        printf("%s: %s of %s %s damaged\n", Printable(path).c_str(), Counted(damaged).c_str(), Counted(n).c_str(),
               n == 1 ? "entry" : "entries");
    else if (!unreadable)
        printf("%s: %s %s, no damage found\n", Printable(path).c_str(), Counted(n).c_str(),
               n == 1 ? "entry" : "entries");
    return unreadable ? kExitFailed : damaged ? kExitDamaged : kExitOk;
}
