/* folders.h -- an archive's names as the window shows them: a tree of
 * folders, each holding its subfolders and its entries.
 *
 * A name's levels are those unpacker makes of it (LevelsKey: a run of
 * backslashes is one separator, a leading one belongs to no level).  Two
 * folders whose names differ only in letter case are one folder, as they
 * are one folder on Windows (FoldedCase); the folder keeps the spelling of
 * the first entry that names it.  Nothing here is Windows' own: it is the
 * archive's shape, from kdat's reader.
 */
#ifndef KDATVIEW_FOLDERS_H
#define KDATVIEW_FOLDERS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "reader.h"

struct ArchiveFolder {
    std::string name;                               /* its own level; "" for the top */
    std::string path;                               /* its levels joined by backslashes */
    std::vector<std::unique_ptr<ArchiveFolder>> folders;   /* in the order the archive names them */
    std::vector<size_t> entries;                    /* indexes into the archive, in archive order */
    uint64_t size = 0, packed = 0;                  /* of everything beneath it */
};

/* The top folder of the archive's names. */
std::unique_ptr<ArchiveFolder> BuildFolders(const Archive &archive);

/* The last level of the name: what the list shows in a folder. */
std::string LeafName(const std::string &name);

/* The bytes an entry takes in the archive: its packed size, or its size
 * where it is stored. */
uint64_t PackedBytes(const DirectoryEntry &entry);

#endif
