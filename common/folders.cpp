/* folders.cpp -- where an archive is extracted when no folder is named: the
 * rules that unpacker and kdat share (the base name, the folder beside the
 * archive).  A file of its own, so that a program that needs them takes
 * neither Filename nor the dialog with it. */
#include "paths.h"

#include <string.h>

#include "platform.h"

size_t BaseNameLength(const char *file)
{
    return strcspn(file, ".");
}

int DefaultOutputFolder(const char *archive, char *folder, size_t size)
{
    if (size == 0)
        return -1;
    folder[0] = 0;
    const char *name = strrchr(archive, kPathSep);
    name = name ? name + 1 : archive;
    size_t dir_len = (size_t)(name - archive);
    size_t base_len = BaseNameLength(name);
    if (base_len == 0 || dir_len + base_len >= size)
        return -1;
    memcpy(folder, archive, dir_len + base_len);
    folder[dir_len + base_len] = 0;
    return 0;
}
