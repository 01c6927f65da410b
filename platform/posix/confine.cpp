/* confine.cpp -- writes kept beneath the output folder on Linux.
 *
 * A symbolic link already inside the output folder -- left by another
 * archive's files, or planted in a folder that others can write to -- would
 * otherwise lead a folder or a file of the archive anywhere on the disk.
 * Every path beneath the confining folder is therefore followed from a
 * descriptor of that folder, one level at a time, with O_NOFOLLOW: a level
 * that is a link stops the walk with ELOOP, and nothing is made or opened
 * outside.  Working from descriptors leaves no moment between a look at a
 * level and its use in which it could be swapped.
 *
 * Entries come folder by folder, so the descriptors of the last walk's
 * levels are kept and a walk down the same levels reuses them instead of
 * opening each level again: a descriptor stays the folder that was reached
 * without a link when it was opened, so reusing it is as safe as the walk.
 */
#include "platform.h"
#include "confine.h"
#include "interrupt.h"
#include "regular.h"
#include "temp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>


namespace confine {

int root_fd = -1;
char root_text[4096];  /* the folder as given, without trailing slashes */
size_t root_len;

/* When path begins with the confining folder, returns what follows it (its
 * separators included); NULL when it does not, and the path is not
 * confined. */
const char *BeneathRoot(const char *path)
{
    if (root_fd < 0 || strncmp(path, root_text, root_len) != 0)
        return NULL;
    const char *rest = path + root_len;
    if (*rest != '/' && *rest != 0)
        return NULL;  /* "pak0x" does not lie in "pak0" */
    return rest;
}

/* The levels of the last walk below the confining folder and their
 * descriptors, level i opened in level i - 1 (level 0 in the folder). */
enum { kKeptLevels = 64 };
char kept_name[kKeptLevels][256];
int kept_fd[kKeptLevels];
int kept;

Folder root_folder;
Folder kept_folder[kKeptLevels];

void ForgetLevelsFrom(int depth)
{
    while (kept > depth)
        close(kept_fd[--kept]);
}

void ForgetKeptLevels()
{
    ForgetLevelsFrom(0);
}

/* Whether the level named in dir is a symbolic link: the reason a walk or
 * an open with O_NOFOLLOW failed, whichever error the kernel chose. */
bool IsLinkAt(int dir, const char *name)
{
    struct stat st;
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

/* Gives back a folder that WalkToParent returned: closed unless it is the
 * confining folder or a kept level. */
void Release(int dir)
{
    if (dir < 0 || dir == root_fd)
        return;
    for (int i = 0; i < kept; i++)
        if (kept_fd[i] == dir)
            return;
    close(dir);
}

/* Takes the next level of a walk, *p onwards (levels split by runs of
 * slashes), into last and moves *p past it.  Returns 1 when more levels
 * follow, 0 when it is the last, -1 with errno set when it cannot be
 * walked: nothing after the folder but separators, a level too long, or
 * "..". */
int NextLevel(const char **p, char *last, size_t last_size)
{
    const char *s = *p;
    while (*s == '/')
        s++;
    const char *start = s;
    while (*s && *s != '/')
        s++;
    size_t n = (size_t)(s - start);
    while (*s == '/')
        s++;
    int fault = 0;
    if (n == 0)
        fault = ENOENT;
    else if (n >= last_size)
        fault = ENAMETOOLONG;
    else if (n == 2 && start[0] == '.' && start[1] == '.')
        fault = EACCES;  /* out of the folder by the front door */
    if (fault) {
        errno = fault;
        return -1;
    }
    memcpy(last, start, n);
    last[n] = 0;
    *p = s;
    return *s != 0;
}

/* Walks rest from the confining folder, down to the folder that holds its
 * last level.  Returns a descriptor of that folder, to be given back to
 * Release, and the last level in *last; or -1 with errno set, and *link set
 * when a level was a symbolic link.  The levels walked are kept for the
 * next walk, as far as they go.  The run's own thread only. */
int WalkToParent(const char *rest, char *last, size_t last_size, int *link)
{
    int dir = root_fd;
    int depth = 0;
    bool on_kept = true;  /* dir is the folder or the kept level depth - 1 */
    const char *p = rest;
    *link = 0;
    for (;;) {
        int more = NextLevel(&p, last, last_size);
        if (more < 0) {
            int saved = errno;
            Release(dir);
            errno = saved;
            return -1;
        }
        if (!more)
            return dir;  /* the last level: the caller's to make or open */
        if (on_kept && depth < kept && strcmp(kept_name[depth], last) == 0) {
            dir = kept_fd[depth++];
            continue;
        }
        if (on_kept)
            ForgetLevelsFrom(depth);  /* another walk's levels from here on */
        int next = openat(dir, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        if (next < 0)
            *link = IsLinkAt(dir, last);
        Release(dir);
        if (next < 0) {
            errno = *link ? ELOOP : saved;
            return -1;
        }
        size_t n = strlen(last);
        if (on_kept && depth < kKeptLevels && n < sizeof kept_name[0]) {
            memcpy(kept_name[depth], last, n + 1);
            kept_fd[depth] = next;
            kept_folder[depth].known = false;
            kept++;
        } else {
            on_kept = false;
        }
        dir = next;
        depth++;
    }
}

}  // namespace confine

using namespace confine;

int PlatformConfineWrites(const char *folder)
{
    size_t n = strlen(folder);
    while (n > 1 && folder[n - 1] == '/')
        n--;
    if (n == 0 || n >= sizeof root_text)
        return -1;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ForgetLevelsFrom(0);
    if (root_fd >= 0)
        close(root_fd);
    root_fd = fd;
    root_folder.known = false;
    FolderOf(root_fd, &root_folder);
    memcpy(root_text, folder, n);
    root_text[n] = 0;
    root_len = n;
    return 0;
}

int PlatformMakeDir(const char *dir)
{
    const char *rest = BeneathRoot(dir);
    if (rest == NULL)
        return mkdir(dir, 0777);
    char last[kLevelSize];
    int link;
    int parent = WalkToParent(rest, last, sizeof last, &link);
    if (parent < 0)
        return -1;
    /* mkdirat does not follow a link in the last level: it exists */
    int result = mkdirat(parent, last, 0777);
    Release(parent);
    return result;
}

FILE *PlatformOpenForWriting(const char *path, int *through_link)
{
    *through_link = 0;
    const char *rest = BeneathRoot(path);
    int parent = AT_FDCWD;
    char last[kLevelSize];
    const char *name = path;
    if (rest != NULL) {
        parent = WalkToParent(rest, last, sizeof last, through_link);
        if (parent < 0)
            return NULL;
        name = last;
    }
    /* Not blocking: a named pipe in the file's place would wait for a
     * reader.  What is opened must be a regular file, which a file this
     * open made is; anything else is asked of the descriptor.  The file is
     * first looked for with O_EXCL, which makes one where there is none,
     * in one call; only one that exists is cut to length. */
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool made = true;
    int fd = openat(parent, name, flags | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = openat(parent, name, flags | O_TRUNC, 0666);
    }
    if (fd < 0 && rest != NULL)
        *through_link = IsLinkAt(parent, name);
    Release(parent);
    if (fd < 0)
        return NULL;
    return made ? WriteStreamOn(fd) : StreamOnRegularFile(fd, "wb", true);
}

namespace {

/* The folder a path's file lies in, as a descriptor (by the confined walk
 * where the path lies beneath the confining folder), and its last level in
 * last; -1 with errno set (and *link) when it cannot be reached. */
int ParentOf(const char *path, char *last, size_t last_size, int *link)
{
    *link = 0;
    const char *rest = BeneathRoot(path);
    if (rest != NULL)
        return WalkToParent(rest, last, last_size, link);
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (strlen(name) >= last_size || *name == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(last, name);
    if (slash == NULL)
        return AT_FDCWD;
    std::string folder(path, slash == path ? 1 : (size_t)(slash - path));
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void ReleaseParent(int dir)
{
    if (dir != AT_FDCWD)
        Release(dir);
}

}  // namespace

FILE *PlatformCreateTempFor(const char *path, char *temp, size_t len, int *through_link, int slot)
{
    char last[kLevelSize];
    int parent = ParentOf(path, last, sizeof last, through_link);
    if (parent < 0 && parent != AT_FDCWD)
        return NULL;
    size_t folder_len = strlen(path) - strlen(last);
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[kLevelSize];
        if (!TempName(last, name, sizeof name) || folder_len + strlen(name) >= len)
            break;
        /* made and put in its slot with no interruption between */
        HoldInterrupts();
        int fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            memcpy(temp, path, folder_len);
            strcpy(temp + folder_len, name);
            SetInterruptFile(slot, temp);
        }
        LetInterrupts();
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            break;
        ReleaseParent(parent);
        return WriteStreamOn(fd);
    }
    ReleaseParent(parent);
    return NULL;
}

int PlatformPlaceFile(const char *temp, const char *path, int replace, int *exists)
{
    *exists = 0;
    char last[kLevelSize];
    int link;
    int parent = ParentOf(path, last, sizeof last, &link);
    if (parent < 0 && parent != AT_FDCWD)
        return -1;
    const char *slash = strrchr(temp, '/');
    const char *temp_name = slash ? slash + 1 : temp;
    int result = fchmodat(parent, temp_name, NewFileMode(), 0);
    if (result == 0)
        result = renameat2(parent, temp_name, parent, last, replace ? 0 : RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL && !replace) {
        /* a file system without the flag: a second name can only be new */
        result = linkat(parent, temp_name, parent, last, 0);
        if (result == 0)
            unlinkat(parent, temp_name, 0);
    }
    if (result != 0 && errno == EEXIST)
        *exists = 1;
    ReleaseParent(parent);
    return result == 0 ? 0 : -1;
}

int PlatformRemoveFile(const char *path)
{
    const char *rest = BeneathRoot(path);
    if (rest == NULL)
        return unlink(path);
    char last[kLevelSize];
    int link;
    int parent = WalkToParent(rest, last, sizeof last, &link);
    if (parent < 0)
        return -1;
    int result = unlinkat(parent, last, 0);
    Release(parent);
    return result;
}

namespace confine {

/* Whether a file made in the folder dir (st its status) is the same as one
 * made in any other such folder. */
bool GivesNothing(int dir, const struct stat &st)
{
    if (st.st_mode & S_ISGID)
        return false;
    return fgetxattr(dir, "system.posix_acl_default", NULL, 0) < 0 &&
           (errno == ENODATA || errno == ENOTSUP);
}

/* The folder dir, asked of the system once for the confining folder and
 * each kept level; false when it cannot be. */
bool FolderOf(int dir, Folder *f)
{
    Folder *cached = dir == root_fd ? &root_folder : NULL;
    for (int i = 0; i < kept && cached == NULL; i++)
        if (kept_fd[i] == dir)
            cached = &kept_folder[i];
    if (cached != NULL && cached->known) {
        *f = *cached;
        return true;
    }
    struct stat st;
    if (fstat(dir, &st) != 0)
        return false;
    f->known = true;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->plain = GivesNothing(dir, st);
    if (cached != NULL)
        *cached = *f;
    return true;
}

}  // namespace confine
