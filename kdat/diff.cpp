/* diff.cpp -- kdat diff: what changed between two archives (see diff.h).
 *
 * Pairs whose sizes agree are decided by a pool of threads of this file's
 * own, each taking the next pair and deciding it whole: comparing raw bytes
 * of two archives, inflating one side or both.  The extraction engine
 * serves one archive to one writer in its order and hands over inflated
 * bytes only; most pairs here are decided on their raw bytes, which the
 * engine does not give, and both sides of a pair are needed at once.
 */
#include "diff.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "commands.h"
#include "digest.h"
#include "pattern.h"
#include "platform.h"

namespace {

enum { kPiece = 256 * 1024 };

Fault ReadFault()
{
    Fault f;
    f.text = "cannot be read";
    f.unreadable = true;
    return f;
}

/* Whether n bytes at a in one source and at b in another are equal; a read
 * that fails is a fault of the side it failed on. */
bool SameBytes(const ByteSource &sa, uint64_t a, const ByteSource &sb, uint64_t b, uint64_t n, Fault *fa,
               Fault *fb)
{
    size_t piece = (size_t)std::min<uint64_t>(kPiece, n);  /* most entries are small */
    std::vector<unsigned char> x(piece), y(piece);
    for (uint64_t done = 0; done < n;) {
        size_t k = (size_t)std::min<uint64_t>(piece, n - done);
        if (sa.ReadAt(a + done, x.data(), k) != k) {
            *fa = ReadFault();
            return false;
        }
        if (sb.ReadAt(b + done, y.data(), k) != k) {
            *fb = ReadFault();
            return false;
        }
        if (memcmp(x.data(), y.data(), k) != 0)
            return false;
        done += k;
    }
    return true;
}

struct Pair {
    size_t old_index, new_index;
    bool same = false;
    Fault old_fault, new_fault;
};

/* Decides one pair of one recorded size. */
void Decide(const ByteSource &so, const Archive &ao, const ByteSource &sn, const Archive &an, Pair *p)
{
    const DirectoryEntry &o = ao.entries[p->old_index], &n = an.entries[p->new_index];
    p->old_fault = CheckDataPlace(ao, o);
    p->new_fault = CheckDataPlace(an, n);
    if (p->old_fault || p->new_fault)
        return;
    if (o.packed_size == 0 && n.packed_size == 0) {
        p->same = SameBytes(so, o.data_offset, sn, n.data_offset, o.size, &p->old_fault, &p->new_fault);
        return;
    }
    if (o.packed_size != 0 && o.packed_size == n.packed_size) {
        /* one stream is one contents, whether it is sound or not */
        p->same = SameBytes(so, o.data_offset, sn, n.data_offset, o.packed_size, &p->old_fault, &p->new_fault);
        if (p->same || p->old_fault || p->new_fault)
            return;
    }
    /* packed apart: only the contents can tell */
    std::string ho, hn;
    p->old_fault = ContentDigest(so, ao, o, &ho);
    if (!p->old_fault)
        p->new_fault = ContentDigest(sn, an, n, &hn);
    p->same = !p->old_fault && !p->new_fault && ho == hn;
}

/* The last entry of each key that the patterns choose. */
std::map<std::string, size_t> ByKey(const Archive &a, Patterns *patterns)
{
    std::map<std::string, size_t> keys;
    for (size_t i = 0; i < a.entries.size(); i++) {
        std::string name = EntryName(a.entries[i]);
        if (patterns->Choose(name))
            keys[NameKey(name)] = i;
    }
    return keys;
}

}  // namespace

Comparison CompareArchives(const ByteSource &old_source, const Archive &old_archive,
                           const ByteSource &new_source, const Archive &new_archive,
                           const std::vector<std::string> &patterns, int threads,
                           const std::vector<std::string> &excludes)
{
    Comparison c;
    Patterns chosen(patterns, excludes);
    std::map<std::string, size_t> olds = ByKey(old_archive, &chosen), news = ByKey(new_archive, &chosen);
    c.unused = chosen.Unused();

    /* every key in order, and the pairs that need reading */
    struct Key {
        long old_index, new_index;  /* -1: none */
        long pair;                  /* into pairs, -1: none */
    };
    std::vector<Key> keys;
    std::vector<Pair> pairs;
    auto o = olds.begin();
    auto n = news.begin();
    while (o != olds.end() || n != news.end()) {
        bool take_old = o != olds.end() && (n == news.end() || o->first <= n->first);
        bool take_new = n != news.end() && (o == olds.end() || n->first <= o->first);
        Key k{-1, -1, -1};
        if (take_old)
            k.old_index = (long)(o++)->second;
        if (take_new)
            k.new_index = (long)(n++)->second;
        if (take_old && take_new &&
            old_archive.entries[k.old_index].size == new_archive.entries[k.new_index].size) {
            k.pair = (long)pairs.size();
            Pair p;
            p.old_index = (size_t)k.old_index;
            p.new_index = (size_t)k.new_index;
            pairs.push_back(p);
        }
        keys.push_back(k);
    }

    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < pairs.size();)
            Decide(old_source, old_archive, new_source, new_archive, &pairs[i]);
    };
    size_t count = std::min<size_t>(threads < 1 ? 1 : (size_t)threads, pairs.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < count; t++)
        pool.emplace_back(work);
    work();  /* this thread is one of them */
    for (std::thread &t : pool)
        t.join();

    for (const Key &k : keys) {
        const DirectoryEntry *eo = k.old_index >= 0 ? &old_archive.entries[k.old_index] : nullptr;
        const DirectoryEntry *en = k.new_index >= 0 ? &new_archive.entries[k.new_index] : nullptr;
        Difference d;
        if (eo == nullptr) {
            d.kind = 'A';
        } else if (en == nullptr) {
            d.kind = 'D';
        } else if (k.pair < 0) {
            d.kind = 'M';  /* of sizes that differ */
        } else {
            const Pair &p = pairs[k.pair];
            if (p.old_fault)
                c.troubles.push_back(Trouble{0, p.old_index, p.old_fault});
            if (p.new_fault)
                c.troubles.push_back(Trouble{1, p.new_index, p.new_fault});
            if (p.old_fault || p.new_fault)
                continue;
            if (p.same) {
                c.same++;
                continue;
            }
            d.kind = 'M';
        }
        d.name = EntryName(en != nullptr ? *en : *eo);
        d.old_size = eo != nullptr ? eo->size : 0;
        d.new_size = en != nullptr ? en->size : 0;
        c.differences.push_back(d);
    }
    return c;
}

namespace {

std::string JsonEntry(const Difference &d)
{
    std::string out = "{\"name\": " + JsonString(d.name) + ", \"name_hex\": \"" + HexBytes(d.name) + "\", ";
    if (d.kind == 'M')
        out += "\"old_size\": " + std::to_string(d.old_size) + ", \"new_size\": " + std::to_string(d.new_size);
    else
        out += "\"size\": " + std::to_string(d.kind == 'A' ? d.new_size : d.old_size);
    return out + "}";
}

}  // namespace

int DiffCommand(const Options &o)
{
    uint32_t started = PlatformMilliseconds();
    Archive old_archive, new_archive;
    /* either archive missing or damaged is trouble, not a difference */
    int status;
    std::unique_ptr<FileSource> old_source = OpenArchive(o.archive, &old_archive, &status);
    std::unique_ptr<FileSource> new_source = OpenArchive(o.other, &new_archive, &status);
    if (!old_source || !new_source)
        return kExitFailed;

    std::vector<std::string> patterns;
    if (!GatherPatterns(o, false, &patterns))
        return kExitFailed;
    Comparison c = CompareArchives(*old_source, old_archive, *new_source, new_archive, patterns,
                                   ThreadCount(o.jobs), o.excludes);
    ReportUnused(o.archive + ", " + o.other, c.unused, {&old_archive, &new_archive});
    for (const Trouble &t : c.troubles) {
        const Archive &a = t.side == 0 ? old_archive : new_archive;
        Complain((t.side == 0 ? o.archive : o.other) + ": entry #" + std::to_string(t.index) + " " +
                 Printable(EntryName(a.entries[t.index])) + " " + t.fault.text +
                 "; it cannot be compared");
    }

    size_t counts[3] = {0, 0, 0};
    std::string out;
    if (o.json) {
        const char kinds[3] = {'A', 'D', 'M'};
        const char *names[3] = {"added", "removed", "changed"};
        out = "{\"old\": " + JsonString(o.archive) + ", \"new\": " + JsonString(o.other);
        for (int k = 0; k < 3; k++) {
            out += std::string(",\n \"") + names[k] + "\": [";
            size_t listed = 0;
            for (const Difference &d : c.differences)
                if (d.kind == kinds[k])
                    out += std::string(listed++ ? ",\n  " : "\n  ") + JsonEntry(d);
            out += listed ? "\n ]" : "]";
        }
        out += "}\n";
    }
    for (const Difference &d : c.differences) {
        counts[d.kind == 'A' ? 0 : d.kind == 'D' ? 1 : 2]++;
        if (o.json)
            continue;
        /* the letter and a tab, as the name-status lists of version
         * control show them, then the name, and the sizes after a tab */
        std::string line = std::string(1, d.kind) + "\t" + Printable(d.name) + "\t";
        if (d.kind == 'M')
            line += std::to_string(d.old_size) + " -> " + std::to_string(d.new_size);
        else
            line += std::to_string(d.kind == 'A' ? d.new_size : d.old_size);
        out += line + "\n";
    }
    if (!o.json && !o.quiet) {
        char tail[200];
        snprintf(tail, sizeof tail, "%s added, %s removed, %s changed, %s the same, in %s\n",
                 Counted(counts[0]).c_str(), Counted(counts[1]).c_str(), Counted(counts[2]).c_str(),
                 Counted(c.same).c_str(), SecondsSince(started).c_str());
        out += tail;
    }
    /* a failed write is said, and the run ends with status 2, once kdat's
     * command is over (main) */
    fwrite(out.data(), 1, out.size(), stdout);
    if (!c.unused.empty() || !c.troubles.empty())
        return kExitFailed;
    return c.differences.empty() ? kExitOk : kExitDifferent;
}
