/* inspect.cpp -- kdat list and kdat test: what an archive holds, and
 * whether every entry of it can be extracted whole. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "commands.h"
#include "digest.h"
#include "engine.h"
#include "platform.h"
#include "pattern.h"
#include "progress.h"
#include "reader.h"

void Complain(const std::string &message)
{
    fprintf(stderr, "kdat: %s\n", message.c_str());
}

void Note(const Options &o, const std::string &message)
{
    if (!o.quiet)
        Complain(message);
}

int ThreadCount(int jobs)
{
    /* the processors this process may run on, which taskset narrows */
    return jobs > 0 ? jobs : PlatformProcessorCount();
}

std::string Counted(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string Megabytes(uint64_t bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

std::string SecondsSince(uint32_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", (PlatformMilliseconds() - ms) / 1000.0);
    return text;
}

/* Says which patterns chose nothing; returns whether any did not. */
std::vector<size_t> ChooseEntries(const Archive &archive, Patterns *patterns)
{
    std::vector<size_t> picked;
    for (size_t i = 0; i < archive.entries.size(); i++)
        if (patterns->Choose(EntryName(archive.entries[i])))
            picked.push_back(i);
    return picked;
}

bool ReportUnused(const std::string &path, const Patterns &chosen)
{
    std::vector<std::string> unused = chosen.Unused();
    for (const std::string &p : unused)
        Complain(path + ": no entry matches " + p);
    return !unused.empty();
}

std::unique_ptr<FileSource> OpenArchive(const std::string &path, Archive *archive, int *status,
                                        const std::string &after)
{
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(path, &why);
    if (!source) {
        Complain(path + " " + why + after);
        *status = kExitFailed;
        return nullptr;
    }
    Fault f = LoadDirectory(*source, archive);
    if (f) {
        Complain(path + " " + f.text + after);
        *status = f.unreadable ? kExitFailed : kExitDamaged;
        return nullptr;
    }
    *status = kExitOk;
    return source;
}

std::string Ratio(uint64_t size, uint64_t packed)
{
    if (size == 0)
        return "-";
    char text[16];
    double saved = 100.0 * (1.0 - (double)packed / (double)size);
    snprintf(text, sizeof text, "%.0f%%", saved < 0 ? 0 : saved);
    return text;
}

/* Whether the bytes are UTF-8 as RFC 3629 has it: no overlong form, no
 * UTF-16 surrogate (U+D800 to U+DFFF), nothing past U+10FFFF.  A strict
 * parser refuses any of those in a JSON document. */
static bool ValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  /* the range of the second byte */
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0)
                lo = 0xA0;  /* below: an overlong form */
            if (c == 0xED)
                hi = 0x9F;  /* above: a surrogate */
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;  /* above: past U+10FFFF */
        } else {
            return false;  /* a continuation byte first, C0, C1, F5 to FF */
        }
        if (i + n >= s.size())  /* cut short */
            return false;
        unsigned char second = (unsigned char)s[i + 1];
        if (second < lo || second > hi)
            return false;
        for (size_t k = 2; k <= n; k++)
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        i += n + 1;
    }
    return true;
}

/* Names are bytes, not text: every name gives some string, and name_hex
 * has the bytes exactly. */
std::string JsonString(const std::string &s)
{
    bool utf8 = ValidUtf8(s);
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c >= 0x80 && !utf8) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string HexBytes(const std::string &s)
{
    std::string out;
    char two[3];
    for (unsigned char c : s) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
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
    Patterns chosen(o.patterns);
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
    bool write_failed = false;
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
            write_failed |= fwrite(out.data(), 1, out.size(), stdout) != out.size();
            out.clear();
        }
    }
    size_t n = archive.entries.size();
    std::string counted = listed == n ? Counted(n) + (n == 1 ? " entry" : " entries")
                                      : Counted(listed) + " of " + Counted(n) + (n == 1 ? " entry" : " entries");
    char tail[240];
    if (o.json)
        snprintf(tail, sizeof tail,
                 "%s],\n \"totals\": {\"entries\": %zu, \"size\": %llu, \"packed\": %llu}}\n",
                 listed == 0 ? "" : "\n", listed, (unsigned long long)total_size,
                 (unsigned long long)total_packed);
    else if (!o.quiet)
        snprintf(tail, sizeof tail, "%7s %12llu %12llu %6s  %s%s\n", "", (unsigned long long)total_size,
                 (unsigned long long)total_packed, Ratio(total_size, total_packed).c_str(),
                 o.sha256 ? std::string(66, ' ').c_str() : "", counted.c_str());
    else
        tail[0] = 0;
    out += tail;
    write_failed |= fwrite(out.data(), 1, out.size(), stdout) != out.size();
    if (fflush(stdout) != 0 || ferror(stdout) || write_failed) {
        Complain("cannot write the listing");
        return kExitFailed;
    }
    if (ReportUnused(path, chosen) || unreadable)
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
    /* by the file on Windows, and within it by the exact name, each in
     * directory order */
    std::stable_sort(names.begin(), names.end(), [](const Named &a, const Named &b) { return a.key < b.key; });
    for (size_t k = 1; k < names.size(); k++)
        if (names[k].key == names[k - 1].key && names[k].levels != names[k - 1].levels)
            Note(o, pair(names[k - 1].index, names[k].index) +
                        " differ only in letter case; on Windows they are one file, and the later one wins");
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
    std::unique_ptr<FileSource> source = FileSource::Open(path, &why);
    if (!source) {
        Complain(path + " " + why);
        return kExitFailed;
    }
    /* damage of the archive as a whole is the test's finding, not an error */
    if (Fault f = LoadDirectory(*source, &archive)) {
        if (f.unreadable) {
            Complain(path + " " + f.text);
            return kExitFailed;
        }
        printf("%s %s\n", path.c_str(), f.text.c_str());
        return kExitDamaged;
    }
    size_t n = archive.entries.size();
    std::vector<Fault> faults(n);
    /* Names and places are checked here; the streams are inflated by the
     * engine's workers, whole and at once, and only one that does not
     * come out clean is inflated again here, piece by piece, to say what
     * is wrong with it.  A stored entry's place is all there is to check. */
    EngineJob job;
    job.reader = source->Reader();
    job.archive_length = archive.length;
    uint64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        const DirectoryEntry &e = archive.entries[i];
        faults[i] = CheckEntryPlace(archive, e);
        bool inflate = !faults[i] && e.packed_size != 0 && e.size <= InflateBound(e.packed_size);
        job.entries.push_back(EngineEntry{e.data_offset, e.size, e.packed_size, inflate});
        total += RegionLength(e);
    }
    int threads = ThreadCount(o.jobs);
    std::unique_ptr<Engine> engine;
    if (threads > 1) {
        EngineLimits limits;
        limits.workers = threads;
        engine = Engine::Start(std::move(job), limits);
    }
    /* the names of -v take the place of the progress line */
    Progress progress(!o.quiet && !o.verbose, "testing", n, total);
    for (size_t i = 0; i < n; i++) {
        const DirectoryEntry &e = archive.entries[i];
        progress.Show();
        Prepared p = engine ? engine->Take(i) : Prepared();
        if (!faults[i] && e.packed_size != 0) {
            if (p.data != nullptr && p.length == e.size)
                ;  /* inflated whole, its checksum good, to its recorded size */
            else
                faults[i] = StreamEntry(*source, e, nullptr);
        }
        if (engine)
            engine->Give(p);
        progress.Add(1, RegionLength(e));
        if (o.verbose && !faults[i])
            printf("ok %s\n", Printable(EntryName(e)).c_str());
    }
    if (engine)
        engine->Stop();
    progress.Finish();
    WarnOfWindowsNames(o, archive);

    size_t damaged = 0;
    bool unreadable = false;
    for (size_t i = 0; i < n; i++) {
        if (!faults[i])
            continue;
        if (faults[i].unreadable) {
            unreadable = true;
            Complain(path + ": entry #" + std::to_string(i) + " " +
                     Printable(EntryName(archive.entries[i])) + " " + faults[i].text);
            continue;
        }
        damaged++;
        printf("%s: entry #%zu %s %s\n", path.c_str(), i, Printable(EntryName(archive.entries[i])).c_str(),
               faults[i].text.c_str());
    }
    if (archive.partial_record_bytes && !o.quiet)
        printf("%s: note: its directory ends in %u bytes that make no whole record; they are ignored\n",
               path.c_str(), archive.partial_record_bytes);
    /* the findings above are the test's results; -q leaves out only the
     * summary */
    if (o.quiet)
        ;
    else if (damaged)
        printf("%s: %zu of %zu %s damaged\n", path.c_str(), damaged, n, n == 1 ? "entry" : "entries");
    else if (!unreadable)
        printf("%s: %zu %s, no damage found\n", path.c_str(), n, n == 1 ? "entry" : "entries");
    fflush(stdout);
    return unreadable ? kExitFailed : damaged ? kExitDamaged : kExitOk;
}
