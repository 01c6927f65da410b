/* patch.cpp -- kdat patch create, apply and show: what a modder ships
 * instead of the archive, and NEW made again from OLD and it, byte for
 * byte.
 *
 * A patch is itself a KDAT archive, so that list, test and extract work on
 * it.  Its entries:
 *   #0 kdat-patch.txt         what it applies to and how NEW is laid out
 *                             (the descriptor below), compressed
 *   #1 kdat-patch-layout.bin  the bytes of NEW that no entry's data hold:
 *                             the header, the directory, gaps and trailing
 *                             bytes, compressed
 *   #2...                     each entry of NEW whose data OLD does not
 *                             have under its name, its record's name field,
 *                             sizes and data bytes as NEW has them (so
 *                             extracting the patch gives those files)
 *
 * The descriptor is lines of ASCII text:
 *   KDAT patch 1
 *   old SIZE SHA256                 the archive it applies to
 *   new SIZE SHA256                 the archive it makes
 *   from old OFFSET LENGTH          NEW's next bytes, copied from OLD
 *   from entry INDEX                ... the data of the patch's entry
 *   from layout OFFSET LENGTH       ... bytes of the layout entry
 *   change A|M|D NAMEHEX SIZE [NEWSIZE]   what NEW adds, changes, drops
 *   old-entry NAMEHEX LENGTH CRC32  each entry of OLD: its data's length
 *                                   and CRC-32, to name what differs in an
 *                                   archive given as OLD that is not it
 *   end
 * The "from" lines, in order, make NEW whole.  Names are hex, as they are
 * bytes.  A patch comes from anyone: every number is checked against what
 * it points into before anything is read or written.
 *
 * apply checks OLD's size and SHA-256 before it writes anything, writes NEW
 * under a temporary name beside OUT, and gives it OUT's name only when its
 * SHA-256 is NEW's.  A patch applies to what an earlier patch made, so a
 * mod's versions chain.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <system_error>
#include <thread>

#include "commands.h"
#include "diff.h"
#include "digest.h"
#include "platform.h"
#include "reader.h"
#include "writer.h"
#include "sizes.h"

namespace {

const char kDescriptorName[] = "kdat-patch.txt";
const char kLayoutName[] = "kdat-patch-layout.bin";
const char kFirstLine[] = "KDAT patch 1";
enum { kPiece = 1 << 20, kSlotNew = 0, kFirstDataEntry = 2 };
/* a descriptor of a hundred thousand entries is a few megabytes */
const uint64_t kLargestDescriptor = 64ull << 20;

struct Segment {
    enum Kind { kOld, kEntry, kLayout } kind;
    uint64_t offset;  /* kOld: in OLD; kLayout: in the layout's bytes; kEntry: the entry's index */
    uint64_t length;
};

struct OldEntry {
    std::string name;
    uint64_t length;
    uint32_t crc;
};

struct Descriptor {
    uint64_t old_size = 0, new_size = 0;
    std::string old_sha, new_sha;
    std::vector<Segment> segments;
    std::vector<Difference> changes;
    std::vector<OldEntry> old_entries;
};

std::string Hex(const std::string &bytes)
{
    return HexBytes(bytes);
}

bool FromHex(const std::string &hex, std::string *out)
{
    if (hex.size() % 2 != 0 || hex.size() > 2 * kNameSize)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = hex[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        *out += (char)v;
    }
    return true;
}

std::string Format(const Descriptor &d)
{
    std::string t = std::string(kFirstLine) + "\n";
    t += "old " + std::to_string(d.old_size) + " " + d.old_sha + "\n";
    t += "new " + std::to_string(d.new_size) + " " + d.new_sha + "\n";
    for (const Segment &s : d.segments) {
        if (s.kind == Segment::kEntry)
            t += "from entry " + std::to_string(s.offset) + "\n";
        else
            t += std::string(s.kind == Segment::kOld ? "from old " : "from layout ") + std::to_string(s.offset) +
                 " " + std::to_string(s.length) + "\n";
    }
    for (const Difference &c : d.changes) {
        t += std::string("change ") + c.kind + " " + Hex(c.name) + " ";
        if (c.kind == 'M')
            t += std::to_string(c.old_size) + " " + std::to_string(c.new_size) + "\n";
        else
            t += std::to_string(c.kind == 'A' ? c.new_size : c.old_size) + "\n";
    }
    char crc[16];
    for (const OldEntry &e : d.old_entries) {
        snprintf(crc, sizeof crc, "%08x", (unsigned)e.crc);
        t += "old-entry " + Hex(e.name) + " " + std::to_string(e.length) + " " + crc + "\n";
    }
    return t + "end\n";
}

/* The words of a line, split at single spaces. */
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        size_t space = line.find(' ', at);
        words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos)
            return words;
        at = space + 1;
    }
}

/* A decimal number of at most max, in digits only. */
bool Number(const std::string &text, uint64_t max, uint64_t *value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max)
        return false;
    *value = v;
    return true;
}

bool Sha(const std::string &text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/* Reads a descriptor; false with the line that is wrong in *why. */
bool Parse(const std::string &text, Descriptor *d, std::string *why)
{
    size_t at = 0, number = 0;
    bool ended = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            *why = "it ends inside a line";
            return false;
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        number++;
        std::vector<std::string> w = Words(line);
        bool ok = false;
        uint64_t a = 0, b = 0;
        if (ended)
            ok = false;
        else if (number == 1)
            ok = line == kFirstLine;
        else if (number == 2)
            ok = w.size() == 3 && w[0] == "old" && Number(w[1], kLargestArchive, &d->old_size) && Sha(w[2]) &&
                 (d->old_sha = w[2], true);
        else if (number == 3)
            ok = w.size() == 3 && w[0] == "new" && Number(w[1], kLargestArchive, &d->new_size) && Sha(w[2]) &&
                 (d->new_sha = w[2], true);
        else if (w.size() == 1 && w[0] == "end")
            ok = ended = true;
        else if (w.size() == 4 && w[0] == "from" && (w[1] == "old" || w[1] == "layout"))
            ok = Number(w[2], kLargestArchive, &a) && Number(w[3], kLargestArchive, &b) && b > 0 &&
                 (d->segments.push_back(Segment{w[1] == "old" ? Segment::kOld : Segment::kLayout, a, b}), true);
        else if (w.size() == 3 && w[0] == "from" && w[1] == "entry")
            ok = Number(w[2], 0xFFFFFFFFu, &a) && (d->segments.push_back(Segment{Segment::kEntry, a, 0}), true);
        else if (w.size() >= 4 && w[0] == "change" && w[1].size() == 1 && std::string("AMD").find(w[1]) != std::string::npos) {
            Difference c;
            c.kind = w[1][0];
            ok = FromHex(w[2], &c.name) && w.size() == (c.kind == 'M' ? 5u : 4u) &&
                 Number(w[3], 0xFFFFFFFFu, &a) && (c.kind != 'M' || Number(w[4], 0xFFFFFFFFu, &b));
            c.old_size = (uint32_t)(c.kind == 'A' ? 0 : a);
            c.new_size = (uint32_t)(c.kind == 'M' ? b : c.kind == 'A' ? a : 0);
            if (ok)
                d->changes.push_back(c);
        } else if (w.size() == 4 && w[0] == "old-entry") {
            OldEntry e;
            char *stop = nullptr;
            ok = FromHex(w[1], &e.name) && Number(w[2], 0xFFFFFFFFu * 2ull, &e.length) && w[3].size() == 8 &&
                 w[3].find_first_not_of("0123456789abcdef") == std::string::npos;
            if (ok) {
                e.crc = (uint32_t)strtoul(w[3].c_str(), &stop, 16);
                d->old_entries.push_back(e);
            }
        }
        if (!ok) {
            *why = "its line " + std::to_string(number) + " cannot be read";
            return false;
        }
    }
    if (!ended) {
        *why = "it has no end line";
        return false;
    }
    return true;
}

/* The SHA-256 of every byte of a source. */
bool WholeDigest(const ByteSource &source, std::string *hex)
{
    Sha256 sha;
    std::vector<unsigned char> piece(kPiece);
    for (uint64_t done = 0; done < source.Length();) {
        size_t n = (size_t)std::min<uint64_t>(kPiece, source.Length() - done);
        if (source.ReadAt(done, piece.data(), n) != n)
            return false;
        sha.Add(piece.data(), n);
        done += n;
    }
    *hex = sha.Hex();
    return !hex->empty();
}

/* The SHA-256 of two sources, each a pass of its own that nothing can
 * share: taken at once, on a second thread, unless one thread is asked
 * for (jobs 1) or none can be started. */
bool BothDigests(const ByteSource &a, std::string *a_hex, const ByteSource &b, std::string *b_hex, int jobs)
{
    bool a_read = false;
    std::thread second;
    if (jobs != 1) {
        try {
            second = std::thread([&] { a_read = WholeDigest(a, a_hex); });
        } catch (const std::system_error &) {
            /* no thread to be had: one after the other */
        }
    }
    if (!second.joinable())
        a_read = WholeDigest(a, a_hex);
    bool b_read = WholeDigest(b, b_hex);
    if (second.joinable())
        second.join();
    return a_read && b_read;
}

/* The CRC-32 of n bytes at offset. */
bool RangeCrc(const ByteSource &source, uint64_t offset, uint64_t n, uint32_t *crc)
{
    uLong c = crc32(0, Z_NULL, 0);
    std::vector<unsigned char> piece((size_t)std::min<uint64_t>(kPiece, std::max<uint64_t>(n, 1)));
    for (uint64_t done = 0; done < n;) {
        size_t k = (size_t)std::min<uint64_t>(piece.size(), n - done);
        if (source.ReadAt(offset + done, piece.data(), k) != k)
            return false;
        c = crc32(c, piece.data(), (uInt)k);
        done += k;
    }
    *crc = (uint32_t)c;
    return true;
}

/* Whether n bytes at a of one source are the n bytes at b of another. */
bool SameRange(const ByteSource &x, uint64_t a, const ByteSource &y, uint64_t b, uint64_t n, bool *read_failed)
{
    std::vector<unsigned char> p((size_t)std::min<uint64_t>(kPiece, std::max<uint64_t>(n, 1))), q(p.size());
    for (uint64_t done = 0; done < n;) {
        size_t k = (size_t)std::min<uint64_t>(p.size(), n - done);
        if (x.ReadAt(a + done, p.data(), k) != k || y.ReadAt(b + done, q.data(), k) != k) {
            *read_failed = true;
            return false;
        }
        if (memcmp(p.data(), q.data(), k) != 0)
            return false;
        done += k;
    }
    return true;
}

/* The last entry of each name, as the game reads names. */
std::map<std::string, size_t> ByKey(const Archive &a)
{
    std::map<std::string, size_t> keys;
    for (size_t i = 0; i < a.entries.size(); i++)
        keys[NameKey(EntryName(a.entries[i]))] = i;
    return keys;
}

/* What NEW adds, changes (its record's sizes or its data bytes) and drops,
 * against OLD, each name's winning entry on either side. */
std::vector<Difference> Changes(const ByteSource &so, const Archive &ao, const ByteSource &sn, const Archive &an,
                                bool *read_failed)
{
    std::map<std::string, size_t> olds = ByKey(ao), news = ByKey(an);
    std::vector<Difference> out;
    for (const auto &kv : news) {
        const DirectoryEntry &n = an.entries[kv.second];
        auto o = olds.find(kv.first);
        Difference d;
        d.name = EntryName(n);
        d.new_size = n.size;
        if (o == olds.end()) {
            d.kind = 'A';
            out.push_back(d);
            continue;
        }
        const DirectoryEntry &e = ao.entries[o->second];
        bool same = e.size == n.size && e.packed_size == n.packed_size && DataInside(e, ao.length) &&
                    DataInside(n, an.length) &&
                    SameRange(so, e.data_offset, sn, n.data_offset, RegionLength(n), read_failed);
        if (!same) {
            d.kind = 'M';
            d.old_size = e.size;
            out.push_back(d);
        }
    }
    for (const auto &kv : olds)
        if (news.find(kv.first) == news.end()) {
            Difference d;
            d.kind = 'D';
            d.name = EntryName(ao.entries[kv.second]);
            d.old_size = ao.entries[kv.second].size;
            out.push_back(d);
        }
    std::stable_sort(out.begin(), out.end(),
                     [](const Difference &a, const Difference &b) { return NameKey(a.name) < NameKey(b.name); });
    return out;
}

/* A piece of NEW held by one entry's data, and where else it may be had. */
struct Region {
    uint64_t offset, length;
    size_t entry;                 /* of NEW */
    bool in_old = false;
    uint64_t old_offset = 0;
};

/* Lays NEW out as pieces: OLD's bytes where an entry's data are OLD's under
 * its name, the patch's entries for the data OLD lacks, the layout's bytes
 * for the rest.  data gets the NEW entries the patch holds, in order;
 * layout the bytes of the rest. */
bool Lay(const ByteSource &so, const Archive &ao, const ByteSource &sn, const Archive &an, Descriptor *d,
         std::vector<size_t> *data, std::vector<unsigned char> *layout)
{
    std::map<std::string, std::vector<size_t>> olds;
    for (size_t i = 0; i < ao.entries.size(); i++)
        if (DataInside(ao.entries[i], ao.length))
            olds[NameKey(EntryName(ao.entries[i]))].push_back(i);
    std::vector<Region> regions;
    bool read_failed = false;
    for (size_t j = 0; j < an.entries.size(); j++) {
        const DirectoryEntry &n = an.entries[j];
        if (!DataInside(n, an.length) || RegionLength(n) == 0)
            continue;  /* what it points at outside NEW is no byte of NEW */
        Region r{n.data_offset, RegionLength(n), j};
        auto o = olds.find(NameKey(EntryName(n)));
        if (o != olds.end())
            for (size_t i : o->second) {
                const DirectoryEntry &e = ao.entries[i];
                if (RegionLength(e) == r.length &&
                    SameRange(so, e.data_offset, sn, n.data_offset, r.length, &read_failed)) {
                    r.in_old = true;
                    r.old_offset = e.data_offset;
                    break;
                }
            }
        regions.push_back(r);
    }
    if (read_failed)
        return false;
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region &a, const Region &b) { return a.offset < b.offset; });

    auto add = [&](Segment s) {
        Segment *last = d->segments.empty() ? nullptr : &d->segments.back();
        if (last != nullptr && last->kind == s.kind && s.kind != Segment::kEntry &&
            last->offset + last->length == s.offset)
            last->length += s.length;  /* one run */
        else
            d->segments.push_back(s);
    };
    auto literal = [&](uint64_t from, uint64_t to) {
        if (to <= from)
            return true;
        size_t at = layout->size();
        layout->resize(at + (size_t)(to - from));
        if (sn.ReadAt(from, layout->data() + at, (size_t)(to - from)) != to - from)
            return false;
        add(Segment{Segment::kLayout, at, to - from});
        return true;
    };
    uint64_t pos = 0;
    for (const Region &r : regions) {
        uint64_t end = r.offset + r.length;
        if (end <= pos)
            continue;  /* within data already laid */
        if (r.offset < pos) {
            /* overlaps the data before it: the rest is plain bytes */
            if (!literal(pos, end))
                return false;
        } else {
            if (!literal(pos, r.offset))
                return false;
            if (r.in_old) {
                add(Segment{Segment::kOld, r.old_offset, r.length});
            } else {
                add(Segment{Segment::kEntry, kFirstDataEntry + data->size(), r.length});
                data->push_back(r.entry);
            }
        }
        pos = end;
    }
    return literal(pos, an.length);
}

/* The entry's contents whole, when its name is name and it holds at most
 * limit bytes; why not in *why. */
bool ReadEntry(const ByteSource &source, const Archive &archive, size_t index, const char *name,
               uint64_t limit, std::vector<unsigned char> *out, std::string *why)
{
    if (index >= archive.entries.size() || EntryName(archive.entries[index]) != name) {
        *why = "has no entry #" + std::to_string(index) + " " + name + ": it is no patch";
        return false;
    }
    const DirectoryEntry &e = archive.entries[index];
    if (e.size > limit) {
        *why = "has a " + std::string(name) + " of " + std::to_string(e.size) + " bytes, more than a patch needs";
        return false;
    }
    if (Fault f = CheckEntryPlace(archive, e)) {
        *why = std::string("entry ") + name + " " + f.text;
        return false;
    }
    out->clear();
    out->reserve(e.size);
    Fault f = StreamEntry(source, e, [&](const unsigned char *p, size_t n) {
        out->insert(out->end(), p, p + n);
        return true;
    });
    if (f) {
        *why = std::string("entry ") + name + " " + f.text;
        return false;
    }
    return true;
}

/* A patch read: its archive and its descriptor, checked against each
 * other.  Says why not, and gives the exit status, when it is none. */
struct Patch {
    Archive archive;
    std::unique_ptr<FileSource> source;
    Descriptor d;
    std::vector<unsigned char> layout;

    bool Open(const std::string &path, bool with_layout, int *status)
    {
        source = OpenArchive(path, &archive, status);
        if (!source)
            return false;
        std::vector<unsigned char> text;
        std::string why;
        *status = kExitFailed;
        if (!ReadEntry(*source, archive, 0, kDescriptorName, kLargestDescriptor, &text, &why) ||
            !Parse(std::string(text.begin(), text.end()), &d, &why)) {
            Complain(path + " " + (why.compare(0, 2, "it") == 0 ? "is no patch kdat can read: " + why : why));
            return false;
        }
        if (!with_layout)
            return true;
        if (!ReadEntry(*source, archive, 1, kLayoutName, d.new_size, &layout, &why)) {
            Complain(path + " " + why);
            return false;
        }
        uint64_t total = 0;
        for (const Segment &s : d.segments) {
            uint64_t length = s.length;
            bool inside;
            if (s.kind == Segment::kEntry) {
                inside = s.offset >= kFirstDataEntry && s.offset < archive.entries.size() &&
                         DataInside(archive.entries[s.offset], archive.length);
                length = inside ? RegionLength(archive.entries[s.offset]) : 0;
                inside &= length > 0;
            } else if (s.kind == Segment::kOld) {
                inside = RegionInside(s.offset, s.length, d.old_size);
            } else {
                inside = RegionInside(s.offset, s.length, layout.size());
            }
            total += length;
            if (!inside || total > d.new_size) {
                Complain(path + " is no patch kdat can read: a piece of the new archive lies outside what it "
                                "comes from");
                return false;
            }
        }
        if (total != d.new_size) {
            Complain(path + " is no patch kdat can read: its pieces make " + std::to_string(total) +
                     " bytes, not the new archive's " + std::to_string(d.new_size));
            return false;
        }
        *status = kExitOk;
        return true;
    }
};

/* What in the archive given as OLD is not as the patch expects: the names
 * of the entries that differ, missing or not expected. */
std::string WhatDiffers(const Descriptor &d, const std::string &path)
{
    Archive a;
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(path, &why);
    if (!source || LoadDirectory(*source, &a))
        return "it is no sound KDAT archive";
    std::map<std::string, const OldEntry *> want;
    for (const OldEntry &e : d.old_entries)
        want[NameKey(e.name)] = &e;
    std::map<std::string, size_t> have = ByKey(a);
    std::vector<std::string> named;
    for (const auto &kv : want) {
        auto h = have.find(kv.first);
        if (h == have.end()) {
            named.push_back(Printable(kv.second->name) + " (missing)");
            continue;
        }
        const DirectoryEntry &e = a.entries[h->second];
        uint32_t crc = 0;
        if (RegionLength(e) != kv.second->length || !DataInside(e, a.length) ||
            !RangeCrc(*source, e.data_offset, RegionLength(e), &crc) || crc != kv.second->crc)
            named.push_back(Printable(EntryName(e)) + " (changed)");
    }
    for (const auto &kv : have)
        if (want.find(kv.first) == want.end())
            named.push_back(Printable(EntryName(a.entries[kv.second])) + " (not in it)");
    if (named.empty())
        return "its entries are the ones expected, its other bytes are not (its layout differs)";
    std::string text = "entries that differ: ";
    for (size_t k = 0; k < named.size() && k < 20; k++)
        text += (k ? ", " : "") + named[k];
    if (named.size() > 20)
        text += ", and " + Counted(named.size() - 20) + " more";
    return text;
}

/* NEW written beside target from its pieces, and given target's name
 * only when its SHA-256 is the one expected. */
bool WriteNew(const Patch &patch, const FileSource &old, const std::string &target, bool replace,
              const std::function<void()> &before_replace, const std::function<bool()> &old_is_right,
              bool *old_differs, std::string *why)
{
    *old_differs = false;
    char temp[kLongPathSize];
    FILE *out = PlatformCreateTempBeside(target.c_str(), temp, sizeof temp, kSlotNew);
    if (out == NULL) {
        *why = "cannot create a new file beside " + target;
        return false;
    }
    Sha256 sha;
    std::vector<unsigned char> piece(kPiece);
    bool ok = true;
    auto put = [&](const unsigned char *p, size_t n) {
        sha.Add(p, n);
        ok = ok && fwrite(p, 1, n, out) == n;
    };
    for (const Segment &s : patch.d.segments) {
        if (s.kind == Segment::kLayout) {
            put(patch.layout.data() + s.offset, (size_t)s.length);
            continue;
        }
        const ByteSource &from = s.kind == Segment::kOld ? (const ByteSource &)old : *patch.source;
        uint64_t at = s.kind == Segment::kOld ? s.offset : patch.archive.entries[s.offset].data_offset;
        uint64_t n = s.kind == Segment::kOld ? s.length : RegionLength(patch.archive.entries[s.offset]);
        for (uint64_t done = 0; ok && done < n;) {
            size_t k = (size_t)std::min<uint64_t>(kPiece, n - done);
            if (from.ReadAt(at + done, piece.data(), k) != k) {
                *why = std::string(s.kind == Segment::kOld ? "the old archive" : "the patch") + " cannot be read";
                ok = false;
                break;
            }
            put(piece.data(), k);
            done += k;
        }
    }
    /* the old archive's own check, made while this one was written: an
     * old archive that is not the one is the refusal, whatever else met */
    if (old_is_right && !old_is_right()) {
        *old_differs = true;
        why->clear();
        ok = false;
    }
    if (*old_differs)
        ;
    else if (ok && why->empty() && sha.Hex() != patch.d.new_sha)
        *why = "what the patch makes is not the archive it was made from (its SHA-256 differs): the patch is damaged";
    else if (!ok && why->empty())
        *why = std::string(temp) + " cannot be written (is the disk full?)";
    ok = ok && why->empty() && PlatformFlushToDisk(out) == 0;
    if (ok)
        PlatformKeepOwnerAndMode(out, target.c_str());
    bool closed = PlatformCloseWritten(out) == 0;
    if (ok && !closed)
        ok = false;
    if (!ok && why->empty() && !*old_differs)
        *why = std::string(temp) + " cannot be written (is the disk full?)";
    int exists = 0;
    if (ok) {
        before_replace();
        if ((replace ? PlatformReplaceFile(temp, target.c_str())
                     : PlatformPlaceFile(temp, target.c_str(), 0, &exists)) != 0) {
            *why = exists ? target + " appeared while it was being written; -f replaces it"
                          : std::string(temp) + " cannot be renamed to " + target;
            ok = false;
        }
    }
    if (!ok)
        PlatformRemoveFile(temp);
    PlatformRemoveOnInterrupt(kSlotNew, NULL);
    return ok;
}

std::string SizeAndSha(uint64_t size, const std::string &sha)
{
    return Counted(size) + " bytes, SHA-256 " + sha;
}

}  // namespace

int PatchCreateCommand(const Options &o)
{
    uint32_t started = PlatformMilliseconds();
    Archive ao, an;
    int status;
    std::unique_ptr<FileSource> so = OpenArchive(o.archive, &ao, &status, "; no patch made");
    std::unique_ptr<FileSource> sn = OpenArchive(o.other, &an, &status, "; no patch made");
    if (!so || !sn)
        return kExitFailed;
    std::string target;
    if (!NewOutput(o.output, o.force, &target))
        return kExitFailed;

    Descriptor d;
    d.old_size = ao.length;
    d.new_size = an.length;
    bool read_failed = false;
    std::vector<size_t> data;
    auto layout = std::make_shared<std::vector<unsigned char>>();
    /* the CRC-32 of each old entry's data, one more pass over OLD: on a
     * thread of its own beside the digests, unless one thread is asked for */
    bool crcs_read = true;
    auto crcs = [&] {
        try {
            for (const DirectoryEntry &e : ao.entries) {
                OldEntry oe{EntryName(e), RegionLength(e), 0};
                if (DataInside(e, ao.length) && !RangeCrc(*so, e.data_offset, RegionLength(e), &oe.crc))
                    crcs_read = false;
                d.old_entries.push_back(oe);
            }
        } catch (const std::bad_alloc &) {
            crcs_read = false;  /* no patch made: the archives cannot be read whole */
        }
    };
    std::thread crc_thread;
    struct Joiner {
        std::thread &t;
        ~Joiner()
        {
            if (t.joinable())
                t.join();
        }
    } joiner{crc_thread};
    if (o.jobs != 1) {
        try {
            crc_thread = std::thread(crcs);
        } catch (const std::system_error &) {
            /* after the digests, on this thread */
        }
    }
    bool digests = BothDigests(*so, &d.old_sha, *sn, &d.new_sha, o.jobs);
    if (crc_thread.joinable())
        crc_thread.join();
    else
        crcs();
    if (!digests || !Lay(*so, ao, *sn, an, &d, &data, layout.get())) {
        Complain("the archives cannot be read whole; no patch made");
        return kExitFailed;
    }
    d.changes = Changes(*so, ao, *sn, an, &read_failed);
    if (!crcs_read)
        read_failed = true;
    if (read_failed) {
        Complain("the archives cannot be read whole; no patch made");
        return kExitFailed;
    }
    std::string text = Format(d);
    std::vector<PlannedEntry> plan(2);
    plan[0].name = kDescriptorName;
    plan[0].contents = std::make_shared<std::vector<unsigned char>>(text.begin(), text.end());
    plan[0].size = text.size();
    plan[1].name = kLayoutName;
    plan[1].contents = layout;
    plan[1].size = layout->size();
    for (size_t j : data) {
        PlannedEntry p;
        p.from_file = false;
        p.name = EntryName(an.entries[j]).substr(0, kNameSize - 1);
        p.old = an.entries[j];
        p.source = sn.get();
        plan.push_back(p);
    }
    WriteSettings settings;
    settings.level = 9;  /* the descriptor and the layout; NEW's data go in raw */
    settings.jobs = 2;
    settings.replace = o.force;
    settings.before_replace = [&] {
        so.reset();
        sn.reset();
    };
    Written written;
    status = WriteArchiveSaying(o.quiet, false, "writing the patch", target, plan, nullptr, settings, &written);
    if (status != kExitOk)
        return status;
    size_t counts[3] = {0, 0, 0};
    for (const Difference &c : d.changes)
        counts[c.kind == 'A' ? 0 : c.kind == 'M' ? 1 : 2]++;
    if (!o.quiet) {
        printf("made %s: %s added, %s changed, %s removed, %s, in %s\n", o.output.c_str(), Counted(counts[0]).c_str(),
               Counted(counts[1]).c_str(), Counted(counts[2]).c_str(), Size(written.packed).c_str(),
               SecondsSince(started).c_str());
    }
    return kExitOk;
}

int PatchApplyCommand(const Options &o)
{
    uint32_t started = PlatformMilliseconds();
    Patch patch;
    int status;
    if (!patch.Open(o.other, true, &status))
        return status == kExitDamaged ? kExitFailed : status;
    std::string why;
    std::unique_ptr<FileSource> old = OpenSource(o.archive, &why);
    if (!old) {
        Complain(ArchiveShown(o.archive) + " " + why + "; nothing written");
        return kExitFailed;
    }
    auto refuse = [&] {
        Complain(o.archive + " is not the archive " + o.other + " applies to (" +
                 SizeAndSha(patch.d.old_size, patch.d.old_sha) + "); " + WhatDiffers(patch.d, o.archive) +
                 "; nothing written");
        return kExitFailed;
    };
    if (old->Length() != patch.d.old_size)
        return refuse();
    /* The old archive's SHA-256 is taken on a second thread while the new
     * one is written beside the target, which gets its name only once
     * both are right: the two passes over the old archive's bytes at once
     * rather than one after the other.  On one thread (-j 1), or with no
     * thread to be had, it is taken first, as the check before anything
     * is written. */
    std::string sha;
    bool sha_read = false;
    std::thread hasher;
    struct Joiner {
        std::thread &t;
        ~Joiner()
        {
            if (t.joinable())
                t.join();
        }
    } joiner{hasher};
    if (o.jobs != 1) {
        try {
            hasher = std::thread([&] { sha_read = WholeDigest(*old, &sha); });
        } catch (const std::system_error &) {
            /* the check first, then the writing */
        }
    }
    auto old_is_right = [&] {
        if (hasher.joinable())
            hasher.join();
        return sha_read && sha == patch.d.old_sha;
    };
    auto cannot_read = [&] {
        Complain(o.archive + " cannot be read; nothing written");
        return kExitFailed;
    };
    if (!hasher.joinable()) {
        sha_read = WholeDigest(*old, &sha);
        if (!sha_read)
            return cannot_read();
        if (sha != patch.d.old_sha)
            return refuse();
    }
    std::string target;
    if (!NewOutput(o.output, o.force, &target)) {
        /* the old archive's refusal comes first, as when it is checked first */
        if (!old_is_right())
            return sha_read ? refuse() : cannot_read();
        return kExitFailed;
    }
    WhenInterrupted("; " + o.output + (PlatformPathKind(target.c_str(), NULL) == kTreeMissing ? " is not made" : " is as it was"));
    bool old_differs = false;
    if (!WriteNew(patch, *old, target, o.force, [&] {
            old.reset();
            patch.source.reset();
        }, old_is_right, &old_differs, &why)) {
        if (old_differs)
            return sha_read ? refuse() : cannot_read();
        Complain(why + "; " + LeftAsItWas(target, o.output));
        return kExitFailed;
    }
    if (!o.quiet)
        printf("applied %s to %s: %s, %s, in %s\n", o.other.c_str(), o.archive.c_str(), o.output.c_str(),
               Size(patch.d.new_size).c_str(), SecondsSince(started).c_str());
    return kExitOk;
}

int PatchShowCommand(const Options &o)
{
    Patch patch;
    int status;
    if (!patch.Open(o.archive, false, &status))
        return status == kExitDamaged ? kExitFailed : status;
    const Descriptor &d = patch.d;
    const char kinds[3] = {'A', 'M', 'D'};
    size_t counts[3] = {0, 0, 0};
    std::string out;
    if (o.json) {
        out = "{\"old\": {\"size\": " + std::to_string(d.old_size) + ", \"sha256\": \"" + d.old_sha +
              "\"}, \"new\": {\"size\": " + std::to_string(d.new_size) + ", \"sha256\": \"" + d.new_sha + "\"}";
        const char *names[3] = {"added", "changed", "removed"};
        for (int k = 0; k < 3; k++) {
            out += std::string(",\n \"") + names[k] + "\": [";
            size_t listed = 0;
            for (const Difference &c : d.changes) {
                if (c.kind != kinds[k])
                    continue;
                out += std::string(listed++ ? ",\n  " : "\n  ") + "{\"name\": " + JsonString(c.name) +
                       ", \"name_hex\": \"" + HexBytes(c.name) + "\", ";
                out += c.kind == 'M' ? "\"old_size\": " + std::to_string(c.old_size) + ", \"new_size\": " +
                                           std::to_string(c.new_size)
                                     : "\"size\": " + std::to_string(c.kind == 'A' ? c.new_size : c.old_size);
                out += "}";
            }
            out += listed ? "\n ]" : "]";
        }
        out += "}\n";
    } else {
        if (!o.quiet)
            out += "applies to an archive of " + SizeAndSha(d.old_size, d.old_sha) + "\nmakes one of " +
                   SizeAndSha(d.new_size, d.new_sha) + "\n";
        for (const Difference &c : d.changes) {
            counts[c.kind == 'A' ? 0 : c.kind == 'M' ? 1 : 2]++;
            out += std::string(1, c.kind) + "\t" + Printable(c.name) + "\t" +
                   (c.kind == 'M' ? std::to_string(c.old_size) + " -> " + std::to_string(c.new_size)
                                  : std::to_string(c.kind == 'A' ? c.new_size : c.old_size)) +
                   "\n";
        }
        if (!o.quiet)
            out += Counted(counts[0]) + " added, " + Counted(counts[1]) + " changed, " + Counted(counts[2]) +
                   " removed\n";
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}
