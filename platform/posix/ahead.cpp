/* ahead.cpp -- files written ahead of their turn on Linux (platform.h).
 *
 * They are O_TMPFILE files, made in the
 * confining folder without a name and given one by linkat through /proc,
 * which needs no privilege, in whichever folder beneath it the name lies.
 * A file takes its group and its default permissions from the folder it is
 * made in, where the folder is set-group-ID or has a default ACL; a file
 * made in one folder and named in another is the file the ordinary open
 * would have made only where neither folder is either.  Otherwise it may
 * only be named in the folder it was made in. */
#include "platform.h"
#include "confine.h"
#include "reader.h"
#include "regular.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

using namespace confine;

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

}  // namespace

namespace {

/* The unnamed file of size bytes for path, its descriptor open for
 * writing, or NULL where PlatformWriteAhead would write none. */
PlatformAheadFile *OpenAhead(const char *path, size_t size, uint64_t keep_free)
{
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
    file->fd = fd;
    file->dev = root_folder.dev;
    file->ino = root_folder.ino;
    file->plain_folder = root_folder.plain;
    return file;
}

/* Whether copy_file_range's failure says it copies nothing between these
 * files at all, rather than that the disk refused the bytes. */
bool CannotCopy(int error)
{
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM || error == ETXTBSY || error == EOVERFLOW || error == EIO;
}

}  // namespace

PlatformAheadFile *PlatformWriteAhead(const char *path, const void *data, size_t size,
                                      uint64_t keep_free, int *write_failed)
{
    *write_failed = 0;
    PlatformAheadFile *file = OpenAhead(path, size, keep_free);
    if (file == NULL)
        return NULL;
    const char *p = (const char *)data;
    while (size > 0) {
        ssize_t n = write(file->fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            PlatformDropAhead(file);
            *write_failed = 1;
            return NULL;
        }
        p += n;
        size -= (size_t)n;
    }
    return file;
}

PlatformAheadFile *PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                     uint64_t keep_free, int *outcome)
{
    *outcome = kAheadNotWritten;
    PlatformAheadFile *file = OpenAhead(path, size, keep_free);
    if (file == NULL)
        return NULL;
    loff_t from = (loff_t)offset;
    while (size > 0) {
        ssize_t n = copy_file_range(reader->fd, &from, file->fd, NULL, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            /* 0: the archive ends before the bytes do (it changed since it
             * was read); the reads will say so */
            *outcome = n == 0 || CannotCopy(errno) ? kAheadCannotCopy : kAheadWriteFailed;
            PlatformDropAhead(file);
            return NULL;
        }
        size -= (size_t)n;
    }
    *outcome = 0;
    return file;
}

/* Made in the folder of the file's name itself, so that no folder's
 * setting can keep it from being named there; the stream writes through a
 * second descriptor, closed with it, the file's own kept for its name. */
PlatformAheadFile *PlatformStartUnnamed(const char *path, uint64_t size, FILE **stream)
{
    *stream = NULL;
    const char *rest = BeneathRoot(path);
    struct rlimit limit;
    if (rest == NULL || (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                         size > (uint64_t)limit.rlim_cur))
        return NULL;
    char last[kLevelSize];
    int link;
    int parent = WalkToParent(rest, last, sizeof last, &link);
    if (parent < 0)
        return NULL;
    PlatformAheadFile *file = new (std::nothrow) PlatformAheadFile;
    struct stat st;
    int fd = -1;
    if (file != NULL && fstat(parent, &st) == 0 && TakeDescriptor()) {
        fd = openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            ahead_files.fetch_sub(1);
    }
    Release(parent);
    if (fd < 0) {
        delete file;
        return NULL;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    *stream = copy >= 0 ? WriteStreamOn(copy) : NULL;
    if (*stream == NULL) {  /* copy is closed then */
        close(fd);
        ahead_files.fetch_sub(1);
        delete file;
        return NULL;
    }
    file->fd = fd;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->plain_folder = false;  /* named in this folder only */
    return file;
}

namespace {

/* Gives the unnamed file the name last in the folder parent and closes
 * it; 0 when it has the name, -1 with nothing changed.  linkat neither
 * follows nor replaces what has the name already: a file, a link or a
 * pipe there is the ordinary open's to meet.  The file's own descriptor
 * names it where the kernel lets its opener do so; /proc does everywhere.
 * A close that fails (a network file system may report a lost write only
 * here) takes the name back: the run then writes the file itself and
 * meets the failure in its turn.  Whatever close says, the descriptor is
 * gone (Linux releases it before it reports), so it is never closed
 * again: by then its number may be a worker's new file. */
int LinkToName(PlatformAheadFile *file, int parent, const char *last)
{
    int result = linkat(file->fd, "", parent, last, AT_EMPTY_PATH);
    if (result != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", file->fd);
        result = linkat(AT_FDCWD, proc, parent, last, AT_SYMLINK_FOLLOW);
    }
    if (result != 0)
        return -1;
    int closed = close(file->fd);
    file->fd = -1;
    if (closed != 0) {
        unlinkat(parent, last, 0);
        return -1;
    }
    return 0;
}

}  // namespace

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
        if (same)
            result = LinkToName(file, parent, last);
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

namespace {

/* The worker's walk: from the confining folder down to the folder of the
 * path's last level, one level at a time and never through a link, making
 * the levels that are missing (bit i of *made for level i).  No kept
 * levels: any thread may walk at once.  Returns the folder's descriptor
 * (closed by the caller unless it is root_fd), and the last level; -1
 * when a level cannot be walked or made. */
int WalkMaking(const char *rest, char *last, size_t last_size, uint64_t *made)
{
    int dir = root_fd;
    const char *p = rest;
    int level = 0;
    for (;;) {
        while (*p == '/')
            p++;
        const char *start = p;
        while (*p && *p != '/')
            p++;
        size_t n = (size_t)(p - start);
        while (*p == '/')
            p++;
        if (n == 0 || n >= last_size || (n == 2 && start[0] == '.' && start[1] == '.') || level >= 63)
            break;
        memcpy(last, start, n);
        last[n] = 0;
        if (*p == 0)
            return dir;
        /* most levels are there already: looked for first, made only
         * when missing */
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(dir, last, flags);
        if (next < 0 && errno == ENOENT && mkdirat(dir, last, 0777) == 0) {
            *made |= (uint64_t)1 << level;
            next = openat(dir, last, flags);
        }
        if (dir != root_fd)
            close(dir);
        if (next < 0)
            return -1;
        dir = next;
        level++;
    }
    if (dir != root_fd)
        close(dir);
    return -1;
}

}  // namespace

namespace {

/* The folder a worker last named a file in, kept for its next file, which
 * is most often in the same folder: its levels are not walked again.  As
 * with the writer's kept levels, a descriptor stays the folder that was
 * reached without a link when it was opened.  Each thread has its own,
 * plain data with no destructor (registering one needs memory the thread
 * may not have); PlatformEndNamingAhead closes it. */
struct LastFolder {
    char levels[kLevelSize];  /* the folder beneath the confining one, as in the path */
    size_t len;
    int root;  /* the confining folder it was walked from */
    int fd;    /* -1: none kept (0 is never kept: a fresh thread's is all zeros) */
    bool same_as_root;  /* a file made in the confining folder is the ordinary open's here */
};
thread_local LastFolder last_folder;

void ForgetLastFolder(LastFolder &kept)
{
    if (kept.fd > 0 && kept.fd != kept.root)
        close(kept.fd);
    kept.fd = 0;
    kept.len = 0;
}

}  // namespace

void PlatformEndNamingAhead(void)
{
    ForgetLastFolder(last_folder);
}

int PlatformNameAheadNew(PlatformAheadFile *file, const char *path, uint64_t *made)
{
    *made = 0;
    const char *rest = BeneathRoot(path);
    if (file == NULL || file->fd < 0 || rest == NULL)
        return -1;
    const char *slash = strrchr(rest, '/');
    size_t folder_len = slash != NULL ? (size_t)(slash - rest) : 0;
    char last[kLevelSize];
    LastFolder &kept = last_folder;
    int parent;
    bool same;
    if (kept.fd > 0 && kept.root == root_fd && kept.len == folder_len &&
        memcmp(kept.levels, rest, folder_len) == 0 && strlen(slash + 1) < sizeof last) {
        parent = kept.fd;
        strcpy(last, slash + 1);
        same = kept.same_as_root;
    } else {
        ForgetLastFolder(kept);
        parent = WalkMaking(rest, last, sizeof last, made);
        if (parent < 0)
            return -1;
        struct stat st;
        /* named only where the file is the one the ordinary open would make */
        same = fstat(parent, &st) == 0 && st.st_dev == file->dev &&
               (st.st_ino == file->ino || (file->plain_folder && GivesNothing(parent, st)));
        if (folder_len < sizeof kept.levels && parent > 0) {
            memcpy(kept.levels, rest, folder_len);
            kept.len = folder_len;
            kept.root = root_fd;
            kept.fd = parent;
            kept.same_as_root = same;
        }
    }
    int result = same ? LinkToName(file, parent, last) : -1;
    if (kept.fd != parent && parent != root_fd)
        close(parent);
    return result;
}

int PlatformUndoAhead(const char *path, int remove_file, uint64_t folders)
{
    const char *rest = BeneathRoot(path);
    if (rest == NULL)
        return -1;
    int failed = 0;
    if (remove_file && PlatformRemoveFile(path) != 0 && errno != ENOENT)
        failed = 1;
    /* where each level of the path ends in rest, the last (the file's own)
     * left out */
    std::vector<size_t> ends;
    for (size_t i = 0; rest[i];) {
        while (rest[i] == '/')
            i++;
        size_t start = i;
        while (rest[i] && rest[i] != '/')
            i++;
        if (i > start && rest[i] != 0)
            ends.push_back(i);
    }
    for (size_t level = ends.size(); level-- > 0;) {
        if (level >= 64 || !(folders >> level & 1))
            continue;
        std::string folder(rest, ends[level]);
        char last[kLevelSize];
        int link;
        int parent = WalkToParent(folder.c_str(), last, sizeof last, &link);
        if (parent < 0)
            continue;
        if (unlinkat(parent, last, AT_REMOVEDIR) != 0 && errno != ENOENT)
            failed = 1;
        Release(parent);
        /* the writer's walks kept it, perhaps: they must not reuse it */
        ForgetKeptLevels();
    }
    return failed ? -1 : 0;
}
