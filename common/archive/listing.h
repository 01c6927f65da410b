/* listing.h -- the files beneath a folder to pack, each under the name it
 * gets in the archive (levels split by backslashes), and what the listing
 * has to say: what it skips, and why a file cannot be stored.  Nothing
 * here prints. */
#ifndef LUMIVANE_ARCHIVE_LISTING_H
#define LUMIVANE_ARCHIVE_LISTING_H

#include <stdint.h>

#include <string>
#include <vector>

/* A file found beneath the folder to pack, under its archive name. */
struct FoundFile {
    std::string name;
    std::string path;
    uint64_t size;
};

/* What the listing has to say of a file or folder, in listing order: what
 * is skipped (links, devices, sockets, FIFOs, empty folders; a note of a
 * name beyond ASCII), or, refusal, why a file cannot be stored. */
struct ListNote {
    bool refusal;
    std::string text;
};

/* Lists every regular file beneath folder as an entry name (with
 * follow_links, what symbolic links inside the folder point to as well),
 * and in notes what is skipped and what is refused.  Returns false when a
 * file cannot be stored -- its name (one unpacker would refuse, one
 * Windows cannot hold, two that differ only in letter case) or its size --
 * or a folder cannot be read; every such file has its note. */
bool FindFiles(const std::string &folder, bool follow_links, std::vector<FoundFile> *files,
               std::vector<ListNote> *notes);

/* Whether path lies inside folder (both resolved). */
bool LiesInside(const std::string &path, const std::string &folder);

#endif
