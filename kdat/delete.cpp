/* delete.cpp -- kdat delete: the archive again without the entries that
 * the patterns choose.
 *
 * Every other entry keeps its place in the order, its record's 128-byte
 * name field and its data bytes, copied raw as kdat update keeps them:
 * nothing is inflated or compressed again, so an entry kept is the entry
 * that was there, whatever it holds.  The new archive is written by
 * WriteArchive beside the old one and takes its place, owner and mode
 * only when whole.  Before anything is written, every pattern must have
 * chosen something and every kept entry's data must lie inside the
 * archive; otherwise nothing is written.  Deleting every entry leaves an
 * archive of no entries, which is as valid as any.
 */
#include <stdio.h>

#include <memory>

#include "commands.h"
#include "pattern.h"
#include "platform.h"
#include "reader.h"
#include "writer.h"
#include "sizes.h"

int DeleteCommand(const Options &o)
{
    const std::string &path = o.archive;
    uint32_t started = PlatformMilliseconds();
    Archive archive;
    int opened;
    if (RefusedPipe(path, "kdat delete", "; nothing deleted"))
        return kExitFailed;
    std::unique_ptr<FileSource> source = OpenArchive(path, &archive, &opened, "; nothing deleted");
    if (!source)
        return kExitFailed;  /* a damaged archive is not changed: a refusal */

    std::vector<std::string> wanted;
    if (!GatherPatterns(o, true, &wanted))
        return kExitFailed;
    Patterns patterns(wanted, o.excludes);
    std::vector<PlannedEntry> plan;
    std::vector<size_t> removed;
    bool refused = false;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        const DirectoryEntry &e = archive.entries[i];
        std::string name = EntryName(e);
        if (patterns.Choose(name)) {
            removed.push_back(i);  /* whatever its state: deleting a broken entry mends the archive */
            continue;
        }
        if (Fault f = CheckDataPlace(archive, e)) {
            Complain(path + ": entry #" + std::to_string(i) + " " + Printable(name) + " " + f.text +
                     "; it cannot be kept");
            refused = true;
        }
        PlannedEntry p;
        p.from_file = false;
        p.name = name.substr(0, kNameSize - 1);  /* shown; the record keeps its own field */
        p.old = e;
        plan.push_back(p);
    }
    if (ReportUnused(path, patterns, archive))
        refused = true;
    /* kept entries may share their data in a made-up archive; written
     * one after another they could pass what 32-bit offsets address */
    if (!refused && !PlanFits(plan, 0)) {
        Complain(path + " would pass 4 GiB once its kept entries' data are written one after another");
        refused = true;
    }
    if (refused) {
        Complain("nothing deleted; " + path + " is left as it was");
        return kExitFailed;
    }
    size_t n = archive.entries.size();
    std::string of = Counted(removed.size()) + " of " + Counted(n) + (n == 1 ? " entry" : " entries");
    /* --json: what is (or would be) deleted, and the totals */
    auto document = [&](bool changed) {
        std::string list;
        for (size_t k = 0; k < removed.size(); k++)
            list += std::string(k ? ",\n  " : "\n  ") + "{\"index\": " + std::to_string(removed[k]) + ", " +
                    JsonName(EntryName(archive.entries[removed[k]])) + "}";
        printf("{\"archive\": %s, \"changed\": %s, \"deleted\": [%s%s],\n \"totals\": {\"entries\": %zu, "
               "\"deleted\": %zu}}\n",
               JsonString(path).c_str(), changed ? "true" : "false", list.c_str(), removed.empty() ? "" : "\n ", n,
               removed.size());
    };
    if (o.dry_run && o.json) {
        document(false);
        return kExitOk;
    }
    if (o.dry_run) {
        for (size_t i : removed)
            printf("%s\n", Printable(EntryName(archive.entries[i])).c_str());
        if (!o.quiet)
            printf("would delete %s from %s; nothing changed\n", of.c_str(), Printable(path).c_str());
        return kExitOk;
    }

    char full[kLongPathSize];
    if (PlatformResolvePath(path.c_str(), full, sizeof full) != 0) {
        Complain(path + " cannot be resolved to a path; nothing deleted");
        return kExitFailed;
    }
    WriteSettings settings;
    settings.level = 0;  /* nothing is compressed: every entry is kept raw */
    settings.jobs = 1;
    settings.before_replace = [&] { source.reset(); };
    int status = WriteArchiveSaying(o.quiet || o.json, false, "deleting", full, plan, source.get(), settings);
    if (status == kExitOk && o.json) {
        document(true);
    } else if (status == kExitOk) {
        if (o.verbose)
            for (size_t i : removed)
                printf("%s\n", Printable(EntryName(archive.entries[i])).c_str());
        if (!o.quiet)
            printf("deleted %s from %s, in %s\n", of.c_str(), Printable(path).c_str(), SecondsSince(started).c_str());
    }
    return status;
}
