/* listing.cpp -- the files beneath a folder to pack, under the names they
 * get in the archive, and what is skipped or refused on the way
 * (listing.h). */
#include "listing.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "kdat_format.h"
#include "pattern.h"
#include "platform.h"
#include "reader.h"
#include "sizes.h"

namespace {

struct ListContext {
    std::string folder;
    const ListChoice *choice;
    std::vector<FoundFile> *files;
    std::vector<ListNote> *notes;
    std::vector<std::string> empty_folders;
    bool refused = false;
};

void Skipped(ListContext &c, const std::string &message, int kind = -1)
{
    ListNote n{false, message};
    n.kind = kind;
    c.notes->push_back(n);
}

void Refused(ListContext &c, const std::string &message)
{
    c.notes->push_back(ListNote{true, message});
    c.refused = true;
}

/* A file refused for its name alone: skipped instead with skip_unfit. */
void Unfit(ListContext &c, const std::string &shown, const std::string &why)
{
    if (c.choice->skip_unfit)
        c.notes->push_back(ListNote{false, "skipped " + shown + ": its name " + why, true});
    else
        Refused(c, shown + ": its name " + why);
}

/* The name a file beneath the folder gets: its levels split by
 * backslashes. */
std::string ArchiveName(const std::string &native)
{
    std::string name = native;
    std::replace(name.begin(), name.end(), kPathSep, '\\');
    return name;
}

/* The Windows-1252 reading of a byte above 0x7F, as UTF-8: what a name's
 * bytes become on Windows in western Europe.  Bytes with no character
 * there are shown as U+FFFD. */
std::string Cp1252(unsigned char c)
{
    static const unsigned short k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    unsigned u = c < 0xA0 ? k80[c - 0x80] : c;
    std::string out;
    if (u < 0x800) {
        out += (char)(0xC0 | (u >> 6));
    } else {
        out += (char)(0xE0 | (u >> 12));
        out += (char)(0x80 | ((u >> 6) & 0x3F));
    }
    out += (char)(0x80 | (u & 0x3F));
    return out;
}

/* On Linux a name is bytes, most often UTF-8; the Windows build reads an
 * entry's name in the ANSI code page, byte for byte. */
std::string AsWindowsReadsIt(const std::string &name)
{
    std::string out;
    for (unsigned char c : name)
        out += c < 0x80 ? std::string(1, (char)c) : Cp1252(c);
    return out;
}

void Visit(void *context, const char *relative, int kind, uint64_t size)
{
    ListContext &c = *(ListContext *)context;
    std::string native = relative;
    std::string shown = c.folder + kPathSep + native;
    /* left out by the user: nothing of it is said, nothing refused */
    if (MatchesAny(c.choice->excludes, ArchiveName(native)))
        return;
    switch (kind) {
    case kTreeFolder:
        if (size == 0)
            c.empty_folders.push_back(shown);
        return;
    case kTreeLink:
        Skipped(c, "skipped " + shown + ": a symbolic link is not followed (-L follows it)", kSkippedLink);
        return;
    case kTreeOutside:
        Skipped(c, "skipped " + shown + ": a symbolic link that leads outside the folder is not followed",
                kSkippedOutside);
        return;
    case kTreeLoop:
        Skipped(c, "skipped " + shown + ": a symbolic link to a folder it lies in would go round for ever",
                kSkippedLoop);
        return;
    case kTreeBroken: {
        char target[1024];
        bool known = PlatformLinkTarget((c.folder + kPathSep + native).c_str(), target, sizeof target) == 0;
        Skipped(c, "skipped " + shown + ": a broken link" + (known ? std::string(" (to ") + target + ")" : std::string()),
                kSkippedBroken);
        return;
    }
    case kTreeOther:
        Skipped(c, "skipped " + shown + ": not a regular file (a device, socket or FIFO)", kSkippedOther);
        return;
    case kTreeUnreadable:
        Refused(c, shown + " cannot be read");
        return;
    case kTreeNotAnsi:
        Unfit(c, shown, "cannot be written in the ANSI code page, through which unpacker.exe opens files");
        return;
    default:
        break;
    }
    /* A backslash in a Linux file name would become a level in the archive. */
    if (kPathSep != '\\' && native.find('\\') != std::string::npos) {
        Unfit(c, shown, "holds a backslash, which the archive reads as a separator");
        return;
    }
    std::string name = ArchiveName(native);
    const char *why = NameFault(name.data(), name.size(), kNameStored);
    if (why == nullptr)
        why = WindowsNameFault(name.c_str());
    if (why != nullptr) {
        Unfit(c, shown, why);
        return;
    }
    if (size > kLargestArchive) {
        Refused(c, shown + " is 4 GiB or larger; an entry holds less");
        return;
    }
    if (shown.size() >= kLongestPath) {
        Refused(c, shown + " is longer than the " + std::to_string(kLongestPath - 1) +
                       " characters a path may have here; move the folder nearer the drive's root");
        return;
    }
    if (kPathSep != '\\' && std::any_of(name.begin(), name.end(), [](char ch) { return (unsigned char)ch >= 0x80; }))
        Skipped(c, "note: " + shown + " has a name beyond ASCII; the Windows build reads names in the ANSI code page, "
                   "where it becomes '" + AsWindowsReadsIt(name) + "' (Windows-1252, western Europe)");
    c.files->push_back(FoundFile{name, shown, size});
}

/* A name of a list (-T) as a path beneath the folder: levels split by
 * kPathSep, "." levels and empty ones dropped ("." for the folder
 * itself); "" for one that could lead outside it (absolute, a drive, a
 * ".." level). */
std::string ListedPath(const std::string &listed)
{
    std::string name = listed;
    std::replace(name.begin(), name.end(), '/', kPathSep);
    if (name.empty() || name[0] == kPathSep || (name.size() > 1 && name[1] == ':'))
        return "";
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find(kPathSep, start);
        if (end == std::string::npos)
            end = name.size();
        std::string level = name.substr(start, end - start);
        if (level == "..")
            return "";
        if (!level.empty() && level != ".")
            out += (out.empty() ? "" : std::string(1, kPathSep)) + level;
        start = end + 1;
    }
    return out.empty() ? "." : out;
}

/* The files a list names, each visited as the walk would visit it: a name
 * that is no regular file there (with follow_links: a link to one inside
 * the folder) is refused. */
void VisitListed(ListContext &c, const std::string &folder_full)
{
    std::set<std::string> seen;
    for (const std::string &listed : *c.choice->names) {
        std::string rel = ListedPath(listed);
        if (rel.empty()) {
            Refused(c, listed + ", named in the list, does not lie inside " + c.folder);
            continue;
        }
        if (!seen.insert(rel).second || MatchesAny(c.choice->excludes, ArchiveName(rel)))
            continue;
        std::string path = c.folder + kPathSep + rel;
        uint64_t size = 0;
        int kind = PlatformPathKind(path.c_str(), &size);
        if (kind == kTreeLink && c.choice->follow_links) {
            char resolved[kLongPathSize];
            if (PlatformResolvePath(path.c_str(), resolved, sizeof resolved) != 0 ||
                !LiesInside(resolved, folder_full)) {
                Refused(c, path + ", named in the list, is a symbolic link that leads outside the folder");
                continue;
            }
            kind = PlatformPathKind(resolved, &size);
        }
        if (kind == kTreeFile || kind == kTreeNotAnsi || kind == kTreeUnreadable)
            Visit(&c, rel.c_str(), kind, size);
        else if (kind == kTreeMissing)
            Refused(c, path + ", named in the list, does not exist");
        else
            Refused(c, path + ", named in the list, is not a regular file");
    }
}

}  // namespace

bool FindFiles(const std::string &folder, const ListChoice &choice, std::vector<FoundFile> *files,
               std::vector<ListNote> *notes)
{
    ListContext c;
    c.folder = folder;
    c.choice = &choice;
    c.files = files;
    c.notes = notes;
    if (choice.names != nullptr) {
        char full[kLongPathSize];
        if (PlatformResolvePath(folder.c_str(), full, sizeof full) != 0) {
            Refused(c, folder + " cannot be read as a folder");
            return false;
        }
        VisitListed(c, full);
    } else if (PlatformListTree(folder.c_str(), choice.follow_links, Visit, &c) != 0) {
        Refused(c, folder + " cannot be read as a folder");
        return false;
    }
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    for (const std::string &f : c.empty_folders)
        Skipped(c, "skipped " + f + ": an empty folder (the archive holds files only)", kSkippedEmptyFolder);
    /* Names that differ only in letter case are one file where the game
     * runs: extracted there, one of them would silently be lost. */
    std::vector<const FoundFile *> by_path;
    for (const FoundFile &f : *files)
        by_path.push_back(&f);
    std::sort(by_path.begin(), by_path.end(), [](const FoundFile *a, const FoundFile *b) { return a->path < b->path; });
    std::vector<std::string> names;
    for (const FoundFile *f : by_path)
        names.push_back(f->name);
    std::set<std::string> later;  /* the paths of the later names of pairs, skipped */
    for (const auto &p : CasePairs(names)) {
        if (choice.skip_unfit) {
            later.insert(by_path[p.second]->path);
            c.notes->push_back(ListNote{false, "skipped " + by_path[p.second]->path + ": its name differs from " +
                                                   by_path[p.first]->path + " only in letter case; on Windows they "
                                                   "would be one file", true});
        } else {
            Refused(c, by_path[p.first]->path + " and " + by_path[p.second]->path +
                           " differ only in letter case; on Windows they would be one file");
        }
    }
    if (!later.empty())
        files->erase(std::remove_if(files->begin(), files->end(),
                                    [&](const FoundFile &f) { return later.count(f.path) != 0; }),
                     files->end());
    return !c.refused;
}

std::vector<std::string> SplitNameList(const std::string &text, bool null_separated)
{
    std::vector<std::string> names;
    char end = null_separated ? '\0' : '\n';
    size_t start = 0;
    while (start < text.size()) {
        size_t stop = text.find(end, start);
        if (stop == std::string::npos)
            stop = text.size();
        std::string name = text.substr(start, stop - start);
        if (!null_separated && !name.empty() && name.back() == '\r')
            name.pop_back();
        if (!name.empty())
            names.push_back(name);
        start = stop + 1;
    }
    return names;
}

bool ReadNameList(const std::string &path, bool null_separated, std::vector<std::string> *names, std::string *why)
{
    FILE *f = path == "-" ? stdin : PlatformOpenForReading(path.c_str());
    if (f == nullptr) {
        int kind = PlatformPathKind(path.c_str(), NULL);
        *why = kind == kTreeMissing ? "does not exist"
               : kind == kTreeFile  ? std::string("cannot be opened: ") + strerror(errno)
                                    : "is not a regular file";
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    bool failed = ferror(f) != 0;
    if (f != stdin)
        fclose(f);
    if (failed) {
        *why = "cannot be read";
        return false;
    }
    *names = SplitNameList(text, null_separated);
    return true;
}

bool LiesInside(const std::string &path, const std::string &folder)
{
    std::string f = folder;
    if (f.empty() || f.back() != kPathSep)
        f += kPathSep;
    return path.compare(0, f.size(), f) == 0;
}

