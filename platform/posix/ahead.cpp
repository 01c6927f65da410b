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

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <new>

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
             * file itself and meets the failure in its turn.  Whatever close
             * says, the descriptor is gone (Linux releases it before it
             * reports), so it is never closed again: by then its number may
             * be a worker's new file. */
            if (result == 0) {
                int closed = close(file->fd);
                file->fd = -1;
                if (closed != 0) {
                    unlinkat(parent, last, 0);
                    result = -1;
                }
            }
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
