/* mods.cpp -- kdat merge, conflicts and which: archives stacked as the
 * game stacks them, the last one that holds a name winning it.
 *
 * Names are compared as the game reads them: either separator, any letter
 * case (NameKey).  Within one archive, a name given twice is won by the
 * later entry, as extraction leaves it.
 *
 * merge writes BASE's entries in BASE's order, each replaced by the entry
 * of the last MOD that has its name; then the names no earlier archive
 * has, in the order of the first MOD that brings each (first MOD first),
 * each with the entry of the last MOD that has it.  Every entry is copied
 * raw, its record's name field and its data bytes as they are in the
 * archive it comes from: nothing is inflated or compressed again, so the
 * same inputs give the same bytes.  Every entry that goes into the new
 * archive is checked first (its name, its place, its stream): an input
 * that is damaged is named, and nothing is written.
 */
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>

#include "commands.h"
#include "diff.h"
#include "digest.h"
#include "platform.h"
#include "reader.h"
#include "writer.h"

namespace {

/* The archives of a stack, opened and read. */
struct Stack {
    std::vector<std::string> paths;
    std::vector<Archive> archives;
    std::vector<std::unique_ptr<FileSource>> sources;

    /* Opens every archive; false (with each failure said) when any cannot
     * be had. */
    bool Open(const std::vector<std::string> &names, const std::string &after)
    {
        paths = names;
        archives.resize(names.size());
        bool all = true;
        for (size_t a = 0; a < names.size(); a++) {
            int status;
            sources.push_back(OpenArchive(names[a], &archives[a], &status, after));
            all &= sources.back() != nullptr;
        }
        return all;
    }

    /* The entry that wins each name within archive a: the later of two. */
    std::map<std::string, size_t> Winners(size_t a) const
    {
        std::map<std::string, size_t> keys;
        for (size_t i = 0; i < archives[a].entries.size(); i++)
            keys[NameKey(EntryName(archives[a].entries[i]))] = i;
        return keys;
    }
};

/* One entry of one archive of the stack. */
struct Held {
    size_t archive;
    size_t entry;
};

/* Which archives hold each name, in stack order (each archive's winning
 * entry), by name as the game reads it. */
std::map<std::string, std::vector<Held>> Holders(const Stack &s)
{
    std::map<std::string, std::vector<Held>> holders;
    for (size_t a = 0; a < s.archives.size(); a++)
        for (const auto &kv : s.Winners(a))
            holders[kv.first].push_back(Held{a, kv.second});
    return holders;
}

/* The SHA-256 of the contents of the entries wanted of each archive, on
 * jobs threads, and with names each name checked as extract checks it: digests[a][i] for entry i of archive a, "" where it cannot
 * be had (each such entry named on standard error, as test names it).
 * Returns false when any could not; *unreadable when a read failed. */
bool Digests(const Stack &s, const std::vector<std::vector<size_t>> &wanted, bool names, int jobs,
             std::vector<std::map<size_t, std::string>> *digests, bool *unreadable)
{
    bool whole = true;
    digests->assign(s.archives.size(), {});
    for (size_t a = 0; a < s.archives.size(); a++) {
        const Archive &archive = s.archives[a];
        std::vector<Fault> faults;
        for (size_t i : wanted[a]) {
            /* only the contents, or the entry as extract takes it */
            Fault f = names ? CheckEntryPlace(archive, archive.entries[i]) : Fault();
            if (!f)
                f = CheckDataPlace(archive, archive.entries[i]);
            faults.push_back(f);
        }
        HashEntries(*s.sources[a], archive, wanted[a], faults, jobs, nullptr,
                    [&](size_t k, const std::string &hex, const Fault &f) {
                        size_t i = wanted[a][k];
                        (*digests)[a][i] = hex;
                        if (!f)
                            return;
                        Complain(s.paths[a] + ": entry #" + std::to_string(i) + " " +
                                 Printable(EntryName(archive.entries[i])) + " " + f.text);
                        whole = false;
                        *unreadable |= f.unreadable;
                    });
    }
    return whole;
}

/* Writes out; a failure is main's to tell, as for every command. */
void Print(const std::string &out)
{
    fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int MergeCommand(const Options &o)
{
    uint32_t started = PlatformMilliseconds();
    std::vector<std::string> names = {o.archive};
    names.insert(names.end(), o.archives.begin(), o.archives.end());
    std::string target;
    if (!NewOutput(o.output, o.force, &target))
        return kExitFailed;
    Stack s;
    if (!s.Open(names, "; nothing merged"))
        return kExitFailed;

    /* Each name's entry: the last archive that holds it. */
    std::map<std::string, std::vector<Held>> holders = Holders(s);
    std::vector<PlannedEntry> plan;
    struct Said {
        char kind;
        size_t plan_index;
        size_t archive;  /* where its entry comes from */
    };
    std::vector<Said> said;  /* for -v: what was replaced and added */
    std::vector<std::vector<size_t>> used(s.archives.size());
    std::map<std::string, bool> placed;
    auto add = [&](const std::string &key, const Held *base_entry) {
        /* BASE's own entry where no MOD has its name */
        Held w = holders[key].back();
        if (base_entry != nullptr && w.archive == 0)
            w = *base_entry;
        const DirectoryEntry &e = s.archives[w.archive].entries[w.entry];
        PlannedEntry p;
        p.from_file = false;
        p.name = EntryName(e).substr(0, kNameSize - 1);
        p.old = e;
        p.source = s.sources[w.archive].get();
        if (base_entry == nullptr)
            said.push_back(Said{'A', plan.size(), w.archive});
        else if (w.archive != 0)
            said.push_back(Said{'M', plan.size(), w.archive});
        used[w.archive].push_back(w.entry);
        plan.push_back(p);
        placed[key] = true;
    };
    /* BASE's entries in its order, each name's entry the winner's; a name
     * given twice in BASE keeps both places */
    for (size_t i = 0; i < s.archives[0].entries.size(); i++) {
        Held here{0, i};
        add(NameKey(EntryName(s.archives[0].entries[i])), &here);
    }
    for (size_t a = 1; a < s.archives.size(); a++)
        for (const DirectoryEntry &e : s.archives[a].entries) {
            std::string key = NameKey(EntryName(e));
            if (!placed[key])
                add(key, nullptr);
        }
    for (std::vector<size_t> &u : used) {
        std::sort(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
    }

    std::vector<std::map<size_t, std::string>> digests;
    bool unreadable = false;
    if (!Digests(s, used, true, ThreadCount(o.jobs), &digests, &unreadable)) {
        Complain(std::string(unreadable ? "an entry cannot be read" : "an input is damaged") +
                 "; nothing merged, " + LeftAsItWas(target, o.output));
        return kExitFailed;
    }
    if (!PlanFits(plan, 0)) {
        Complain(o.output + " would pass 4 GiB, which its 32-bit offsets cannot address; nothing merged");
        return kExitFailed;
    }
    WriteSettings settings;
    settings.level = 0;  /* every entry raw, as it is */
    settings.jobs = 1;
    settings.replace = o.force;
    settings.before_replace = [&] {
        for (std::unique_ptr<FileSource> &source : s.sources)
            source.reset();
    };
    Written written;
    int status = WriteArchiveSaying(o.quiet, false, "merging", target, plan, nullptr, settings, &written);
    if (status != kExitOk)
        return status;
    std::string out;
    size_t replaced = 0, added = 0;
    for (const Said &x : said) {
        (x.kind == 'M' ? replaced : added)++;
        if (!o.verbose)
            continue;
        out += std::string(1, x.kind) + "\t" + Printable(EntryName(plan[x.plan_index].old)) + "\t" +
               s.paths[x.archive] + "\n";
    }
    if (!o.quiet)
        out += "merged " + Counted(names.size()) + " archives into " + o.output + ": " + Counted(replaced) +
               " replaced, " + Counted(added) + " added, " + Counted(plan.size() - replaced - added) + " kept, " +
               Size(written.packed) + ", in " + SecondsSince(started) + "\n";
    Print(out);
    return kExitOk;
}

int ConflictsCommand(const Options &o)
{
    Stack s;
    if (!s.Open(o.archives, ""))
        return kExitFailed;
    std::map<std::string, std::vector<Held>> holders = Holders(s);
    std::vector<std::vector<size_t>> wanted(s.archives.size());
    for (const auto &kv : holders)
        if (kv.second.size() > 1)
            for (const Held &h : kv.second)
                wanted[h.archive].push_back(h.entry);
    for (std::vector<size_t> &w : wanted)
        std::sort(w.begin(), w.end());
    std::vector<std::map<size_t, std::string>> digests;
    bool unreadable = false;
    bool whole = Digests(s, wanted, false, ThreadCount(o.jobs), &digests, &unreadable);

    std::string out = o.json ? "[" : "";
    size_t conflicts = 0, differing = 0;
    for (const auto &kv : holders) {
        const std::vector<Held> &h = kv.second;
        if (h.size() < 2)
            continue;
        const Held &winner = h.back();
        const std::string &win_hex = digests[winner.archive][winner.entry];
        /* unknown where a digest could not be had */
        bool known = !win_hex.empty(), differ = false;
        for (size_t k = 0; k + 1 < h.size(); k++) {
            const std::string &hex = digests[h[k].archive][h[k].entry];
            known &= !hex.empty();
            differ |= !hex.empty() && !win_hex.empty() && hex != win_hex;
        }
        conflicts++;
        differing += differ;
        std::string name = EntryName(s.archives[winner.archive].entries[winner.entry]);
        if (o.json) {
            out += std::string(conflicts > 1 ? ",\n " : "\n ") + "{\"name\": " + JsonString(name) +
                   ", \"name_hex\": \"" + HexBytes(name) + "\", \"winner\": " + JsonString(s.paths[winner.archive]) +
                   ", \"shadowed\": [";
            for (size_t k = h.size() - 1; k-- > 0;)
                out += JsonString(s.paths[h[k].archive]) + (k ? ", " : "");
            out += std::string("], \"differ\": ") + (differ ? "true" : known ? "false" : "null") + "}";
            continue;
        }
        std::string line = Printable(name) + "\t" + s.paths[winner.archive] + " over ";
        for (size_t k = h.size() - 1; k-- > 0;)
            line += s.paths[h[k].archive] + (k ? ", " : "");
        line += differ ? "\tcontents differ" : known ? "\tthe same contents" : "\tcontents unknown";
        out += line + "\n";
    }
    if (o.json)
        out += conflicts ? "\n]\n" : "]\n";
    else if (!o.quiet)
        out += Counted(conflicts) + (conflicts == 1 ? " name" : " names") + " in more than one archive, " +
               Counted(differing) + " with contents that differ\n";
    Print(out);
    if (!whole)
        return kExitFailed;
    return conflicts ? kExitDifferent : kExitOk;
}

int WhichCommand(const Options &o)
{
    Stack s;
    if (!s.Open(o.archives, ""))
        return kExitFailed;
    std::string key = NameKey(o.name);
    std::vector<Held> found;
    for (size_t a = s.archives.size(); a-- > 0;) {
        std::map<std::string, size_t> winners = s.Winners(a);
        auto it = winners.find(key);
        if (it != winners.end())
            found.push_back(Held{a, it->second});
    }
    if (found.empty()) {
        Complain("no archive holds " + Printable(o.name));
        return kExitFailed;
    }
    std::string out;
    if (o.json) {
        out = "{\"name\": " + JsonString(o.name) + ", \"winner\": " + JsonString(s.paths[found[0].archive]) +
              ", \"shadowed\": [";
        for (size_t k = 1; k < found.size(); k++)
            out += JsonString(s.paths[found[k].archive]) + (k + 1 < found.size() ? ", " : "");
        out += "]}\n";
    } else {
        for (const Held &h : found) {
            out += s.paths[h.archive];
            if (o.verbose)
                out += "\tentry #" + std::to_string(h.entry) + " " +
                       Printable(EntryName(s.archives[h.archive].entries[h.entry]));
            out += "\n";
        }
    }
    Print(out);
    return kExitOk;
}
