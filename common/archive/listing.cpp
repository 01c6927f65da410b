/* listing.cpp -- the files beneath a folder to pack, under the names they
 * get in the archive, and what is skipped or refused on the way
 * (listing.h). */
#include "listing.h"

#include <algorithm>

#include "kdat_format.h"
#include "platform.h"
#include "reader.h"

namespace {

struct ListContext {
    std::string folder;
    std::vector<FoundFile> *files;
    std::vector<ListNote> *notes;
    std::vector<std::string> empty_folders;
    bool refused = false;
};

void Skipped(ListContext &c, const std::string &message)
{
    c.notes->push_back(ListNote{false, message});
}

void Refused(ListContext &c, const std::string &message)
{
    c.notes->push_back(ListNote{true, message});
    c.refused = true;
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
    switch (kind) {
    case kTreeFolder:
        if (size == 0)
            c.empty_folders.push_back(shown);
        return;
    case kTreeLink:
        Skipped(c, "skipped " + shown + ": a symbolic link is not followed (-L follows it)");
        return;
    case kTreeOutside:
        Skipped(c, "skipped " + shown + ": a symbolic link that leads outside the folder is not followed");
        return;
    case kTreeLoop:
        Skipped(c, "skipped " + shown + ": a symbolic link to a folder it lies in would go round for ever");
        return;
    case kTreeOther:
        Skipped(c, "skipped " + shown + ": not a regular file (a device, socket or FIFO)");
        return;
    case kTreeUnreadable:
        Refused(c, shown + " cannot be read");
        return;
    case kTreeNotAnsi:
        Refused(c, shown + ": its name cannot be written in the ANSI code page, "
                 "through which unpacker.exe opens files");
        return;
    default:
        break;
    }
    /* A backslash in a Linux file name would become a level in the archive. */
    if (kPathSep != '\\' && native.find('\\') != std::string::npos) {
        Refused(c, shown + ": its name holds a backslash, which the archive reads as a separator");
        return;
    }
    std::string name = native;
    std::replace(name.begin(), name.end(), kPathSep, '\\');
    const char *why = NameFault(name.data(), name.size(), kNameStored);
    if (why == nullptr)
        why = WindowsNameFault(name.c_str());
    if (why != nullptr) {
        Refused(c, shown + ": its name " + why);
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

}  // namespace

bool FindFiles(const std::string &folder, bool follow_links, std::vector<FoundFile> *files,
               std::vector<ListNote> *notes)
{
    ListContext c;
    c.folder = folder;
    c.files = files;
    c.notes = notes;
    if (PlatformListTree(folder.c_str(), follow_links, Visit, &c) != 0) {
        Refused(c, folder + " cannot be read as a folder");
        return false;
    }
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    for (const std::string &f : c.empty_folders)
        Skipped(c, "skipped " + f + ": an empty folder (the archive holds files only)");
    /* Names that differ only in letter case are one file where the game
     * runs: extracted there, one of them would silently be lost. */
    std::vector<const FoundFile *> by_path;
    for (const FoundFile &f : *files)
        by_path.push_back(&f);
    std::sort(by_path.begin(), by_path.end(), [](const FoundFile *a, const FoundFile *b) { return a->path < b->path; });
    std::vector<std::string> names;
    for (const FoundFile *f : by_path)
        names.push_back(f->name);
    for (const auto &p : CasePairs(names))
        Refused(c, by_path[p.first]->path + " and " + by_path[p.second]->path +
                       " differ only in letter case; on Windows they would be one file");
    return !c.refused;
}

bool LiesInside(const std::string &path, const std::string &folder)
{
    std::string f = folder;
    if (f.empty() || f.back() != kPathSep)
        f += kPathSep;
    return path.compare(0, f.size(), f) == 0;
}

