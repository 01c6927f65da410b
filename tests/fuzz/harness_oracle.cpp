// harness_oracle.cpp -- the parent's checks of what one run of the child
// printed and left (harness.h lists them): an independent reading of the
// archive's directory and streams says which lines and which files the run
// may have made, and with which bytes.  And the comparison of the run with
// workers against the run without them, output and tree byte for byte.
#include "harness_parts.h"
#include "kdat_format.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <vector>

namespace harness {

namespace {

const char kBanner[] = "Kestovar DAT File Extractor Version 2\n";

uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One directory record as this independent reader sees it.
struct Record {
    bool has_end;
    std::string name;
    uint32_t offset, size, packed_size;
};

// The records the program can see, or none when it must refuse the archive.
std::vector<Record> ReadRecords(const uint8_t *data, size_t size)
{
    std::vector<Record> records;
    if (size < kHeaderSize || !HasArchiveMagic(data))
        return records;
    uint64_t offset = Get32(data + 4);
    uint64_t count = Get32(data + 8) / 144;
    if (offset + count * 144 > size)
        return records;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *e = data + offset + 144 * i;
        Record r;
        const void *end = memchr(e, 0, 128);
        r.has_end = end != NULL;
        r.name.assign((const char *)e, end ? (const uint8_t *)end - e : 128);
        r.offset = Get32(e + 128);
        r.size = Get32(e + 132);
        r.packed_size = Get32(e + 136);
        records.push_back(r);
    }
    return records;
}

// The levels of a name, split at either separator, empty ones dropped: how
// the file system sees the path once the name is beneath the output folder.
std::vector<std::string> Levels(const std::string &name)
{
    std::vector<std::string> levels;
    std::string level;
    for (char c : name) {
        if (c == '\\' || c == '/') {
            if (!level.empty())
                levels.push_back(level);
            level.clear();
        } else {
            level += c;
        }
    }
    if (!level.empty())
        levels.push_back(level);
    return levels;
}

std::string Join(const std::vector<std::string> &levels, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (i ? "/" : "") + levels[i];
    return s;
}

// The bytes a record's file must hold once written, or false when no whole
// file may be written for it at all.
bool ExpectedContents(const uint8_t *data, size_t size, const Record &r, std::string *out)
{
    if (r.packed_size == 0) {
        if ((uint64_t)r.offset + r.size > size)
            return false;
        out->assign((const char *)data + r.offset, r.size);
        return true;
    }
    if ((uint64_t)r.offset + r.packed_size > size)
        return false;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = (Bytef *)(data + r.offset);
    z.avail_in = r.packed_size;
    out->clear();
    unsigned char buf[16384];
    int result;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        result = inflate(&z, Z_NO_FLUSH);
        out->append((const char *)buf, sizeof buf - z.avail_out);
    } while (result == Z_OK && out->size() <= r.size);
    inflateEnd(&z);
    return result == Z_STREAM_END && out->size() <= r.size;
}

// Everything beneath root: relative path to 'd' (folder), 'f' (plain file)
// or '?' (anything else).
void ListTree(const std::string &root, const std::string &rel, std::map<std::string, char> *tree)
{
    DIR *d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (d == NULL)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
        (*tree)[r] = kind;
        if (kind == 'd')
            ListTree(root, r, tree);
    }
}

}  // namespace

// Names in a folder (not below it).
std::set<std::string> FolderNames(const std::string &path)
{
    std::set<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == NULL)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

std::string Shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Checks what the run printed and left beneath the archive's folder.
// Returns the first problem, or an empty string.
std::string CheckRun(const uint8_t *data, size_t size, const std::string &archive_dir,
                     const std::string &archive, const std::string &out, int how, bool *completed)
{
    bool memory_fault = size >= 16 && (data[13] & 9);
    std::vector<Record> records = ReadRecords(data, size);

    if (out.compare(0, sizeof kBanner - 1, kBanner) != 0)
        return "standard output does not begin with the banner";
    std::string loading = "Loading File " + archive + " ...\n\n";
    size_t at = out.find(loading);
    if (at == std::string::npos)
        return "standard output has no \"Loading File\" line for " + archive;
    std::string rest = out.substr(at + loading.size());

    // One "Writing" line per entry, in order, for as long as the run went.
    size_t written = 0;
    for (; written < records.size(); written++) {
        const Record &r = records[written];
        if (!r.has_end)
            break;
        std::string shown = r.name;
        for (char &c : shown)
            if (c == '\\')
                c = '/';
        char head[64];
        snprintf(head, sizeof head, "%s #%zu ", r.packed_size ? "Writing Compressed File" : "Writing File",
                 written);
        std::string line = head + ("pak0/" + shown) + " ...\n";
        if (rest.compare(0, line.size(), line) != 0)
            break;
        rest.erase(0, line.size());
    }

    *completed = rest.empty();
    if (rest.empty()) {
        if (how != kEndedByReturn)
            return "the run stopped early without an ERROR line";
        if (written != records.size())
            return "the run ended normally after " + std::to_string(written) + " of " +
                   std::to_string(records.size()) + " entries";
    } else {
        if (rest.compare(0, 8, "ERROR : ") != 0)
            return "unexpected output after " + std::to_string(written) + " entries: " +
                   Shown(rest.substr(0, 200));
        if (rest.back() != '\n')
            return "the ERROR text does not end its line: " + Shown(rest);
        if (how != kEndedByExit)
            return "the program printed an ERROR line and then returned: " + Shown(rest);
        if (rest.compare(0, 25, "ERROR : Not enough memory") == 0 && !memory_fault)
            return "the program ran out of memory on an archive of " + std::to_string(size) +
                   " bytes: " + Shown(rest);
    }

    // Entries that stopped before their "Writing" line (a name that is
    // refused) leave every written entry whole; otherwise the last written
    // one may be cut.
    size_t whole = written;
    if (!rest.empty() && written > 0 && rest.compare(0, 15, "ERROR : Entry #") != 0)
        whole = written - 1;

    // The folder of the archive holds the archive, unchanged, and the
    // output folder; nothing else.
    std::set<std::string> names = FolderNames(archive_dir);
    for (const std::string &n : names)
        if (n != "pak0.dat" && n != "pak0")
            return "the run left " + Shown(n) + " beside the archive";
    std::string now;
    struct stat st;
    if (lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadWhole(archive, &now) ||
        now.size() != size || (size > 0 && memcmp(now.data(), data, size) != 0))
        return "the archive itself was changed";
    std::string root = archive_dir + "/pak0";
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "there is no output folder";

    std::set<std::string> files, folders;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < written; i++) {
        std::vector<std::string> levels = Levels(records[i].name);
        if (levels.empty())
            continue;
        std::string path = Join(levels, levels.size());
        files.insert(path);
        for (size_t n = 1; n <= levels.size(); n++)
            folders.insert(Join(levels, n));  // a name ending in a separator makes its last level
        if (i >= whole) {
            expected.erase(path);  // may be cut, empty or the earlier file
            continue;
        }
        std::string contents;
        if (!ExpectedContents(data, size, records[i], &contents))
            return "entry #" + std::to_string(i) + " " + Shown(records[i].name) +
                   " was written although its data are not in the archive or do not inflate";
        expected[path] = contents;
    }

    std::map<std::string, char> tree;
    ListTree(root, "", &tree);
    for (const auto &t : tree) {
        if (t.second == '?')
            return "the output folder holds " + Shown(t.first) + ", neither a plain file nor a folder";
        if (t.second == 'd' && !folders.count(t.first))
            return "the output folder holds a folder " + Shown(t.first) + " that no entry names";
        if (t.second == 'f' && !files.count(t.first))
            return "the output folder holds a file " + Shown(t.first) + " that no entry names";
    }
    for (const auto &e : expected) {
        auto t = tree.find(e.first);
        if (t == tree.end() || t->second != 'f')
            return "the file " + Shown(e.first) + " of a written entry is missing";
        std::string got;
        if (!ReadWhole(root + "/" + e.first, &got) || got != e.second)
            return "the file " + Shown(e.first) + " does not hold its entry's " +
                   std::to_string(e.second.size()) + " bytes (it has " + std::to_string(got.size()) + ")";
    }
    return "";
}

// Everything beneath root with each file's bytes: what a run left, to be
// compared with another run's.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, char> tree;
    ListTree(root, "", &tree);
    std::map<std::string, std::string> shot;
    for (const auto &t : tree) {
        std::string contents(1, t.second);
        std::string bytes;
        if (t.second == 'f' && ReadWhole(root + "/" + t.first, &bytes))
            contents += bytes;
        shot[t.first] = contents;
    }
    return shot;
}

// What differs between the run without workers and the run with them, or
// an empty string.
std::string CompareRuns(const std::string &plain_out, const std::map<std::string, std::string> &plain_tree,
                        const std::string &out, const std::map<std::string, std::string> &tree)
{
    if (plain_out != out) {
        size_t at = 0;
        while (at < out.size() && at < plain_out.size() && out[at] == plain_out[at])
            at++;
        size_t from = at > 100 ? at - 100 : 0;
        return "standard output differs from the run without workers at byte " + std::to_string(at) +
               ": " + Shown(out.substr(from, 300)) + "\n  without workers: " + Shown(plain_out.substr(from, 300));
    }
    for (const auto &t : plain_tree) {
        auto other = tree.find(t.first);
        if (other == tree.end())
            return "without workers the run left " + Shown(t.first) + "; with them it is missing";
        if (other->second != t.second)
            return Shown(t.first) + " differs from what the run without workers left (" +
                   std::to_string(other->second.size() - 1) + " bytes, not " +
                   std::to_string(t.second.size() - 1) + ")";
    }
    for (const auto &t : tree)
        if (!plain_tree.count(t.first))
            return "with workers the run left " + Shown(t.first) + ", which the run without them did not";
    return "";
}

}  // namespace harness
