// kdat_checks.cpp -- the properties of kdat's in-process fuzz targets
// (kdat_checks.h), one a target.
#include "kdat_checks.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "commands.h"
#include "diff.h"
#include "mount.h"
#include "pattern.h"
#include "reader.h"
#include "read_whole.h"

namespace {

enum { kMaxEntries = 64, kMaxInflate = 4 << 20 };

/* The input's directory, when it loads; what is wrong when bytes in memory
 * were called unreadable. */
struct Loaded {
    MemorySource source;
    Archive archive;
    bool loaded = false;
    std::string problem;
    Loaded(const uint8_t *data, size_t size) : source(data, size)
    {
        Fault f = LoadDirectory(source, &archive);
        if (f.unreadable)
            problem = "bytes in memory were called unreadable: " + f.text;
        loaded = !f;
    }
};

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

/* Kept data of more than this are not written out for the delete check:
 * a made-up directory may point many entries at one large region. */
const uint64_t kMaxRewrite = 16 << 20;

/* A folder of this process's own for the archive that delete rewrites, on
 * a memory file system where there is one. */
struct Scratch {
    std::string folder;
    Scratch()
    {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
        std::string t = base + "/kdat-oracle-XXXXXX";
        std::vector<char> name(t.begin(), t.end());
        name.push_back(0);
        if (mkdtemp(name.data()) != NULL)
            folder = name.data();
    }
    ~Scratch()
    {
        if (!folder.empty()) {
            unlink((folder + "/a.dat").c_str());
            rmdir(folder.c_str());
        }
    }
};

const std::string &ScratchFolder()
{
    static Scratch scratch;  /* removed when the process ends */
    return scratch.folder;
}

/* The names in the folder besides the archive: a file delete left behind. */
std::string Leftovers(const std::string &folder)
{
    std::string found;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "a.dat") != 0)
                found += std::string(" ") + e->d_name;
        closedir(d);
    }
    return found;
}

size_t DistinctKeys(const Archive &a)
{
    std::set<std::string> keys;
    for (const DirectoryEntry &e : a.entries)
        keys.insert(NameKey(EntryName(e)));
    return keys.size();
}

/* An archive compared with itself: nothing differs, and only an entry whose
 * data lie outside it stands in the way. */
std::string SelfDiff(const MemorySource &source, const Archive &archive)
{
    Comparison c = CompareArchives(source, archive, source, archive, {}, 3);
    if (!c.differences.empty())
        return "diff of an archive with itself found " + std::string(1, c.differences[0].kind) + " " +
               c.differences[0].name;
    for (const Trouble &t : c.troubles) {
        const DirectoryEntry &e = archive.entries[t.index];
        if ((uint64_t)e.data_offset + RegionLength(e) <= archive.length)
            return "diff of an archive with itself could not compare entry #" + std::to_string(t.index) +
                   ", which lies inside it: " + t.fault.text;
    }
    if (c.same + c.troubles.size() / 2 != DistinctKeys(archive))
        return "diff of an archive with itself paired " + std::to_string(c.same) + " entries of " +
               std::to_string(DistinctKeys(archive)) + " names";
    return "";
}

/* kdat delete on a file of the input, with a pattern taken from it: either
 * the archive is the input's kept entries, raw and in order, and diff finds
 * exactly the deleted names gone; or the run failed, the file is the input
 * byte for byte, and nothing else was left in its folder. */
std::string DeleteRoundTrip(const uint8_t *data, size_t size, const Archive &archive)
{
    const std::string &folder = ScratchFolder();
    if (folder.empty() || archive.entries.empty())
        return "";
    /* the last bytes are most often the directory's zeros: the length
     * varies more */
    std::string pattern = EntryName(archive.entries[(size / 3) % archive.entries.size()]);
    if (size % 3 == 1)
        pattern += "*";  /* a wildcard, which may choose more */
    else if (size % 3 == 2)
        pattern += "?";  /* one that most often chooses nothing */
    const std::vector<std::string> patterns = {pattern};
    Patterns chosen(patterns);  /* holds the list by reference */
    std::vector<size_t> kept;
    std::set<std::string> removed_keys;
    uint64_t kept_bytes = 0;
    bool refused = false;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        const DirectoryEntry &e = archive.entries[i];
        if (chosen.Choose(EntryName(e))) {
            removed_keys.insert(NameKey(EntryName(e)));
            continue;
        }
        kept.push_back(i);
        kept_bytes += RegionLength(e);
        refused |= (uint64_t)e.data_offset + RegionLength(e) > archive.length;
    }
    refused |= !chosen.Unused().empty();
    if (kept_bytes > kMaxRewrite)
        return "";

    std::string path = folder + "/a.dat";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        return "the input could not be written to " + path;
    Options o;
    o.archive = path;
    o.patterns = patterns;
    o.quiet = true;
    int status = DeleteCommand(o);
    std::vector<uint8_t> after;
    if (!ReadWhole(path, &after))
        return "delete left no archive at " + path;
    std::string left = Leftovers(folder);
    if (!left.empty())
        return "delete left files beside the archive:" + left;
    if (refused || status != 0) {
        if (!refused)
            return "delete of " + pattern + " failed (status " + std::to_string(status) + ")";
        if (status != 2)
            return "delete of " + pattern + " gave status " + std::to_string(status) + " where it must refuse";
        if (after.size() != size || memcmp(after.data(), data, size) != 0)
            return "a delete that failed changed the archive";
        return "";
    }

    MemorySource rewritten(after.data(), after.size());
    Archive result;
    if (Fault lf = LoadDirectory(rewritten, &result))
        return "the archive delete wrote does not load: " + lf.text;
    if (result.entries.size() != kept.size())
        return "delete kept " + std::to_string(result.entries.size()) + " entries, not " +
               std::to_string(kept.size());
    uint64_t offset = kHeaderSize;
    for (size_t k = 0; k < kept.size(); k++) {
        const DirectoryEntry &was = archive.entries[kept[k]], &is = result.entries[k];
        std::string where = "kept entry #" + std::to_string(kept[k]) + ": ";
        if (memcmp(was.name, is.name, kNameSize) != 0 || was.size != is.size || was.packed_size != is.packed_size ||
            is.unused != 0 || is.data_offset != offset)
            return where + "its record changed";
        if (RegionLength(is) != 0 && memcmp(data + was.data_offset, after.data() + is.data_offset, RegionLength(is)) != 0)
            return where + "its data changed";
        offset += RegionLength(is);
    }

    Comparison c = CompareArchives(MemorySource(data, size), archive, rewritten, result, {}, 2);
    std::set<std::string> gone;
    for (const Difference &d : c.differences) {
        if (d.kind != 'D')
            return "diff of an archive and what delete made of it found " + std::string(1, d.kind) + " " + d.name;
        gone.insert(NameKey(d.name));
    }
    if (gone != removed_keys)
        return "diff of an archive and what delete made of it names " + std::to_string(gone.size()) +
               " entries gone, not " + std::to_string(removed_keys.size());
    if (!c.troubles.empty())
        return "diff of an archive and what delete made of it could not compare a kept entry";
    return "";
}

/* A tree's files, by path (levels joined by backslashes): node and size. */
struct Walked {
    std::map<std::string, PlatformMountNode> files;
    std::string problem;
};

void Walk(MountedTree &tree, uint64_t folder, const std::string &path, int depth, Walked *w)
{
    struct Sink {
        std::vector<std::pair<std::string, PlatformMountNode>> found;
    } sink;
    auto add = [](void *p, const char *name, const PlatformMountNode *n, uint64_t) {
        ((Sink *)p)->found.emplace_back(name, *n);
        return 1;
    };
    if (tree.List(folder, 0, add, &sink) != kMountFine) {
        w->problem = "folder " + path + " cannot be listed";
        return;
    }
    for (const auto &kv : sink.found) {
        const std::string &name = kv.first;
        std::string full = path.empty() ? name : path + "\\" + name;
        if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos) {
            w->problem = "the tree holds a name no folder may: " + full;
            return;
        }
        PlatformMountNode again, upper;
        if (tree.LookUp(folder, name, &again) != kMountFine || again.node != kv.second.node ||
            tree.LookUp(folder, Upper(name), &upper) != kMountFine || upper.node != kv.second.node) {
            w->problem = full + " is listed but not found by its name, or in capitals";
            return;
        }
        if (kv.second.folder && depth < 130)
            Walk(tree, kv.second.node, full, depth + 1, w);
        else if (!kv.second.folder)
            w->files[full] = kv.second;
        if (!w->problem.empty())
            return;
    }
}

std::string MountTree(const MemorySource &source, const Archive &archive)
{
    std::vector<std::string> said;
    auto say = [&said](const std::string &m) { said.push_back(m); };
    MountedTree tree({MountLayer{"a", &archive, &source, 0}}, 1 << 20, say);
    Walked w;
    Walk(tree, 1, "", 0, &w);
    if (!w.problem.empty())
        return w.problem;
    if (w.files.size() != tree.Files())
        return "the tree lists " + std::to_string(w.files.size()) + " files, not its " + std::to_string(tree.Files());

    /* the winner of each name, independently */
    std::map<std::string, size_t> winner;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        const DirectoryEntry &e = archive.entries[i];
        if (CheckEntryPlace(archive, e) || (e.packed_size != 0 && e.size > InflateBound(e.packed_size)))
            continue;
        winner[NameKey(EntryName(e))] = i;
    }
    std::map<std::string, std::string> shown;  /* key: path in the tree */
    for (const auto &kv : w.files)
        shown[NameKey(kv.first)] = kv.first;
    for (const auto &kv : winner) {
        const DirectoryEntry &e = archive.entries[kv.second];
        auto it = shown.find(kv.first);
        if (it == shown.end()) {
            std::string label = "entry #" + std::to_string(kv.second) + " " + Printable(EntryName(e)) + " ";
            bool named = false;
            for (const std::string &m : said)
                named |= m.compare(0, 3 + label.size(), "a: " + label) == 0;
            if (!named)
                return "entry #" + std::to_string(kv.second) + " wins its name, is not shown, and is not named";
            continue;
        }
        const PlatformMountNode &n = w.files[it->second];
        if (n.size != e.size)
            return it->second + " has size " + std::to_string(n.size) + ", not its entry's";
        if (e.size > kMaxInflate)
            continue;
        std::vector<unsigned char> want;
        Fault f = StreamEntry(source, e, [&](const unsigned char *p, size_t k) {
            want.insert(want.end(), p, p + k);
            return true;
        });
        std::vector<unsigned char> got(e.size + 1);
        long long answer = 0;
        uint64_t at = 0;
        while (at <= e.size) {
            answer = tree.Read(n.node, at, got.data() + at, 65536);
            if (answer <= 0)
                break;
            at += (uint64_t)answer;
        }
        if (f && answer != -kMountDamaged)
            return it->second + " reads whole, and the reader calls it damaged: " + f.text;
        if (!f && (answer < 0 || at != e.size || (e.size != 0 && memcmp(got.data(), want.data(), e.size) != 0)))
            return it->second + " does not read as the reader streams it";
    }

    /* stacked on itself: the same files */
    MountedTree twice({MountLayer{"a", &archive, &source, 0}, MountLayer{"b", &archive, &source, 0}}, 1 << 20,
                      [](const std::string &) {});
    Walked w2;
    Walk(twice, 1, "", 0, &w2);
    if (!w2.problem.empty())
        return "stacked on itself: " + w2.problem;
    if (w2.files.size() != w.files.size())
        return "stacked on itself, the archive shows " + std::to_string(w2.files.size()) + " files, not " +
               std::to_string(w.files.size());
    return "";
}

}  // namespace

std::string CheckMountTree(const uint8_t *data, size_t size)
{
    Loaded in(data, size);
    if (!in.loaded)
        return in.problem;
    return MountTree(in.source, in.archive);
}

std::string CheckPatterns(const uint8_t *data, size_t size)
{
    Loaded in(data, size);
    if (!in.loaded)
        return in.problem;
    size_t n = std::min<size_t>(in.archive.entries.size(), kMaxEntries);
    for (size_t i = 0; i < n; i++) {
        std::string name = EntryName(in.archive.entries[i]);
        std::string where = "entry #" + std::to_string(i) + " " + name + ": ";
        /* a name of separators alone names nothing a pattern can choose */
        if (name.find_first_of("*?") != std::string::npos || name.find_first_not_of("\\/") == std::string::npos)
            continue;
        if (!MatchesPattern(name, name) || !MatchesPattern(Upper(name), name))
            return where + "a plain name does not match itself";
        /* "**" before it stands for no level, or for the levels before
         * its last; the levels before its last choose it as a folder */
        size_t cut = name.find_last_of("\\/");
        std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
        if (!MatchesPattern("**\\" + name, name))
            return where + "**\\ and the name does not match it";
        if (!last.empty() && last.find_first_not_of("\\/") != std::string::npos &&
            !MatchesPattern("**\\" + last, name))
            return where + "**\\ and its last level does not match it";
        if (cut != std::string::npos && cut > 0 && name.find_first_not_of("\\/") < cut &&
            !MatchesPattern(name.substr(0, cut), name))
            return where + "the levels before its last do not choose it";
    }
    return "";
}

std::string CheckSelfDiff(const uint8_t *data, size_t size)
{
    Loaded in(data, size);
    if (!in.loaded)
        return in.problem;
    return SelfDiff(in.source, in.archive);
}

std::string CheckDeleteRoundTrip(const uint8_t *data, size_t size)
{
    Loaded in(data, size);
    if (!in.loaded)
        return in.problem;
    return DeleteRoundTrip(data, size, in.archive);
}

std::string CheckReader(const uint8_t *data, size_t size)
{
    Loaded in(data, size);
    if (!in.loaded)
        return in.problem;
    const MemorySource &source = in.source;
    const Archive &archive = in.archive;
    if (size < kHeaderSize || !HasArchiveMagic(data))
        return "a directory was loaded from what is no KDAT header";
    uint32_t length = archive.header.directory_length;
    if (archive.entries.size() != length / kEntrySize)
        return "the directory has the wrong number of records";
    if ((uint64_t)archive.header.directory_offset + archive.entries.size() * kEntrySize > size)
        return "a directory past the end of the input was loaded";
    if (!archive.entries.empty() &&
        memcmp(archive.entries.data(), data + archive.header.directory_offset,
               archive.entries.size() * kEntrySize) != 0)
        return "the records differ from the input's bytes";

    size_t n = std::min<size_t>(archive.entries.size(), kMaxEntries);
    for (size_t i = 0; i < n; i++) {
        const DirectoryEntry &e = archive.entries[i];
        std::string where = "entry #" + std::to_string(i) + ": ";
        std::vector<unsigned char> got;
        Fault place = CheckEntryPlace(archive, e);
        Fault stream;
        if (!place)
            stream = StreamEntry(source, e, [&](const unsigned char *p, size_t k) {
                got.insert(got.end(), p, p + k);
                return true;
            });
        if (place || stream.unreadable) {
            if (stream.unreadable)
                return where + "bytes in memory were called unreadable";
        } else if (!stream) {
            if (NameFault(e.name, kNameSize, kNameExtracted) != NULL)
                return where + "a name unpacker refuses passed";
            if (got.size() != e.size)
                return where + "the stream delivered another length than recorded";
            if (e.packed_size == 0 && e.size != 0 &&
                memcmp(got.data(), data + e.data_offset, e.size) != 0)
                return where + "a stored entry's bytes differ from the input";
        }
        if (!place && e.packed_size != 0 && e.size <= kMaxInflate) {
            std::vector<unsigned char> want((size_t)e.size + 1);
            uLongf want_len = (uLongf)want.size();
            int z = uncompress(want.data(), &want_len, data + e.data_offset, e.packed_size);
            bool sound = z == Z_OK && want_len == e.size;
            if (sound && stream)
                return where + "called damaged (" + stream.text + "), zlib inflates it whole";
            if (!stream && (!sound || (e.size != 0 && memcmp(want.data(), got.data(), e.size) != 0)))
                return where + "passed, and zlib does not give the same bytes";
        }
    }
    return "";
}
