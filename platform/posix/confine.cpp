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
#include "regular.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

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

/* What naming a file written ahead asks of a folder (see below): its
 * identity, and whether it gives the files made in it nothing of its own.
 * Asked once for the confining folder and for each kept level. */
struct Folder {
    bool known;
    dev_t dev;
    ino_t ino;
    bool plain;
};
Folder root_folder;
Folder kept_folder[kKeptLevels];
bool FolderOf(int dir, Folder *f);

void ForgetLevelsFrom(int depth)
{
    while (kept > depth)
        close(kept_fd[--kept]);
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

enum { kLevelSize = 4096 };

}  // namespace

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

namespace {

/* The open of both writers: flags decide whether an existing file is cut
 * or refused. */
FILE *OpenWithFlags(const char *path, int create_flags, int *through_link, int *exists)
{
    *through_link = 0;
    if (exists)
        *exists = 0;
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
     * open made is; anything else is asked of the descriptor.  A file cut
     * to length is first looked for with O_EXCL, which makes one where
     * there is none, in one call. */
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool made = true;
    int fd = openat(parent, name, flags | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST && create_flags != O_EXCL) {
        made = false;
        fd = openat(parent, name, flags | create_flags, 0666);
    }
    if (fd < 0 && exists && errno == EEXIST)
        *exists = 1;
    else if (fd < 0 && rest != NULL)
        *through_link = IsLinkAt(parent, name);
    Release(parent);
    if (fd < 0)
        return NULL;
    return made ? WriteStreamOn(fd) : StreamOnRegularFile(fd, "wb", true);
}

}  // namespace

FILE *PlatformOpenForWriting(const char *path, int *through_link)
{
    return OpenWithFlags(path, O_TRUNC, through_link, NULL);
}

FILE *PlatformCreateForWriting(const char *path, int *through_link, int *exists)
{
    /* O_EXCL also refuses a link in the file's place, dangling or not */
    return OpenWithFlags(path, O_EXCL, through_link, exists);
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

/* Files written ahead (platform.h) are O_TMPFILE files, made in the
 * confining folder without a name and given one by linkat through /proc,
 * which needs no privilege, in whichever folder beneath it the name lies.
 * A file takes its group and its default permissions from the folder it is
 * made in, where the folder is set-group-ID or has a default ACL; a file
 * made in one folder and named in another is the file the ordinary open
 * would have made only where neither folder is either.  Otherwise it may
 * only be named in the folder it was made in. */
struct PlatformAheadFile {
    int fd;
    dev_t dev;
    ino_t ino;
    bool plain_folder;  /* the folder it was made in gives it nothing */
};

namespace {

/* Files written ahead and not dropped yet: each holds a descriptor, and
 * they may take no more than a quarter of the process's allowance, so that
 * the run's own opens never find the descriptors used up by them. */
std::atomic<int> ahead_files;

bool TakeDescriptor()
{
    struct rlimit limit;
    rlim_t allowed = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < allowed)
        allowed = limit.rlim_cur;
    if (ahead_files.fetch_add(1) < (int)(allowed / 4))
        return true;
    ahead_files.fetch_sub(1);
    return false;
}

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

}  // namespace

PlatformAheadFile *PlatformWriteAhead(const char *path, const void *data, size_t size,
                                      uint64_t keep_free, int *write_failed)
{
    *write_failed = 0;
    if (BeneathRoot(path) == NULL)
        return NULL;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (uint64_t)size > (uint64_t)limit.rlim_cur)
        return NULL;  /* the run's own write meets the limit, and its signal */
    struct statvfs vfs;
    if (!root_folder.known || fstatvfs(root_fd, &vfs) != 0 ||
        (uint64_t)vfs.f_bavail * vfs.f_frsize < keep_free + size || (uint64_t)vfs.f_favail < 1024)
        return NULL;
    PlatformAheadFile *file = new (std::nothrow) PlatformAheadFile;
    if (file == NULL)
        return NULL;
    int fd = -1;
    if (TakeDescriptor()) {
        fd = openat(root_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            ahead_files.fetch_sub(1);
    }
    if (fd < 0) {
        delete file;
        return NULL;
    }
    const char *p = (const char *)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            ahead_files.fetch_sub(1);
            delete file;
            *write_failed = 1;
            return NULL;
        }
        p += n;
        size -= (size_t)n;
    }
    file->fd = fd;
    file->dev = root_folder.dev;
    file->ino = root_folder.ino;
    file->plain_folder = root_folder.plain;
    return file;
}

int PlatformNameAhead(PlatformAheadFile *file, const char *path)
{
    int result = -1;
    const char *rest = BeneathRoot(path);
    char last[kLevelSize];
    int link;
    int parent = rest != NULL ? WalkToParent(rest, last, sizeof last, &link) : -1;
    if (parent >= 0) {
        Folder here;
        bool same = false;
        if (FolderOf(parent, &here))
            same = here.dev == file->dev &&
                   (here.ino == file->ino || (file->plain_folder && here.plain));
        /* linkat neither follows nor replaces what has the name already:
         * a file, a link or a pipe there is the ordinary open's to meet.
         * The file's own descriptor names it where the kernel lets its
         * opener do so; /proc does everywhere. */
        if (same) {
            result = linkat(file->fd, "", parent, last, AT_EMPTY_PATH);
            if (result != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
                char proc[64];
                snprintf(proc, sizeof proc, "/proc/self/fd/%d", file->fd);
                result = linkat(AT_FDCWD, proc, parent, last, AT_SYMLINK_FOLLOW);
            }
            if (result != 0)
                result = -1;
            /* a close that fails (a network file system may report a lost
             * write only here) takes the name back: the run then writes the
             * file itself and meets the failure in its turn */
            if (result == 0 && close(file->fd) != 0) {
                unlinkat(parent, last, 0);
                result = -1;
            }
            if (result == 0)
                file->fd = -1;
        }
        Release(parent);
    }
    PlatformDropAhead(file);
    return result;
}

void PlatformDropAhead(PlatformAheadFile *file)
{
    if (file == NULL)
        return;
    if (file->fd >= 0)
        close(file->fd);
    ahead_files.fetch_sub(1);
    delete file;
}
