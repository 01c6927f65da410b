/* confine.h -- the walk beneath the confining folder on Linux, shared by
 * the files of this folder that write there (confine.cpp, ahead.cpp).
 * Nothing outside platform/posix/ sees it. */
#ifndef LUMIVANE_POSIX_CONFINE_H
#define LUMIVANE_POSIX_CONFINE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace confine {

enum { kLevelSize = 4096 };

/* The confining folder's descriptor, -1 before PlatformConfineWrites. */
extern int root_fd;

/* When path begins with the confining folder, what follows it (its
 * separators included); NULL when it does not, and is not confined. */
const char *BeneathRoot(const char *path);

/* Walks rest from the confining folder down to the folder that holds its
 * last level, never through a symbolic link.  Returns a descriptor of that
 * folder, to be given back to Release, and the last level in *last; or -1
 * with errno set, and *link set when a level was a symbolic link.  The
 * run's own thread only. */
int WalkToParent(const char *rest, char *last, size_t last_size, int *link);
void Release(int dir);

/* What naming a file made in another folder asks of a folder: its
 * identity, and whether it gives the files made in it nothing of its own
 * (no set-group-ID bit, no default ACL).  Asked of the system once for
 * the confining folder and for each level the walks keep. */
struct Folder {
    bool known;
    dev_t dev;
    ino_t ino;
    bool plain;
};
extern Folder root_folder;
bool FolderOf(int dir, Folder *f);

/* Whether a file made in the folder dir (st its status) is the same as one
 * made in any other such folder: no set-group-ID bit, no default ACL. */
bool GivesNothing(int dir, const struct stat &st);

/* Closes the levels the walks keep: one of them may have been removed.
 * The run's own thread only. */
void ForgetKeptLevels();

}  // namespace confine

#endif
