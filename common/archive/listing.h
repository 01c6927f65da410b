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
/* The kinds of things a listing skips: links not followed, links that
 * lead outside the folder or round to a folder they lie in, what is no
 * regular file, empty folders. */
enum { kSkippedLink, kSkippedOutside, kSkippedLoop, kSkippedBroken, kSkippedOther, kSkippedEmptyFolder,
       kSkipKinds };

struct ListNote {
    bool refusal;
    std::string text;
    bool unfit = false;  /* a file skipped for its name (skip_unfit) */
    /* What kind of thing was skipped, for a count of each kind: one of
     * kSkipKinds, or -1 for a note that stands alone. */
    int kind = -1;
};

/* What of the folder is listed. */
struct ListChoice {
    bool follow_links = false;          /* what symbolic links inside the folder point to as well */
    std::vector<std::string> excludes;  /* patterns (pattern.h) on the name a file would get: left out, unsaid */
    const std::vector<std::string> *names = nullptr;  /* only these, relative to the folder (-T) */
    bool skip_unfit = false;            /* a name the archive or Windows cannot hold is skipped, not refused */
};

/* Lists every regular file beneath folder as an entry name (see
 * ListChoice), and in notes what is skipped and what is refused.  Returns
 * false when a file cannot be stored -- its name (one unpacker would
 * refuse, one Windows cannot hold, longer than the 127 bytes of the
 * field, two that differ only in letter case) or its size -- or a folder
 * cannot be read, or a name of choice.names is no regular file there;
 * every such file has its note.
 *
 * With skip_unfit, a file refused for its name alone is skipped instead,
 * its note marked unfit: of names that differ only in letter case, each
 * after the first in byte order.  An excluded file is never looked at:
 * neither its name nor a case-only pair it would make is refused. */
bool FindFiles(const std::string &folder, const ListChoice &choice, std::vector<FoundFile> *files,
               std::vector<ListNote> *notes);

/* The names of a list as find writes them: one a line (a CR before the
 * LF dropped, empty lines skipped), or with null_separated ended by NUL
 * bytes (find -print0), every byte else kept. */
std::vector<std::string> SplitNameList(const std::string &text, bool null_separated);

/* The names of the list in the file at path, or with "-" of standard
 * input (SplitNameList); false with the reason in *why where it cannot
 * be read. */
bool ReadNameList(const std::string &path, bool null_separated, std::vector<std::string> *names, std::string *why);

/* Whether path lies inside folder (both resolved). */
bool LiesInside(const std::string &path, const std::string &folder);

#endif
