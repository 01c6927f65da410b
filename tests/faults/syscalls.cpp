/* syscalls.cpp -- a library preloaded into a program under test (Linux) to
 * make the system fail where a real one rarely does, and to record the
 * order of the calls that put a file on disk.
 *
 *   LUMIVANE_FAIL_CLOSE=GLOB    close() of a descriptor whose file's path
 *                               matches GLOB (fnmatch) closes it and then
 *                               reports EIO, as a network file system
 *                               reports a write it lost.  (A file made
 *                               without a name reads as "/DIR/#INODE
 *                               (deleted)", named later or not.)  Its
 *                               number stays taken, by /dev/null, so that a
 *                               second close of it is seen and logged, never
 *                               someone else's file closed
 *   LUMIVANE_APPEAR_ON_CLOSE=GLOB:PATH
 *                               close() of a descriptor whose file's path
 *                               matches GLOB then makes the file PATH
 *                               (holding "appeared"), if it does not
 *                               exist: another program's file that
 *                               appears while one is being written
 *   LUMIVANE_CALL_LOG=FILE      every fsync, fdatasync and rename is
 *                               appended to FILE, one line each:
 *                               "fsync PATH", "rename FROM TO",
 *                               "close-failed PATH" for a close made to
 *                               fail, and "close-again FD" for a
 *                               descriptor closed again after that
 *
 * Only calls the program makes through the dynamic linker are seen: the
 * C library's own internal calls are not, so a test sees what the
 * program's code asks for.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static void PathOf(int fd, char *path, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = 0;
}

static void Log(const char *what, const char *a, const char *b)
{
    const char *log = getenv("LUMIVANE_CALL_LOG");
    if (log == NULL)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[8400];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
    if (n > 0)
        (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
}

/* The descriptors whose close reported a failure, and whose numbers the
 * library holds since. */
static const int kWatched = 65536;
static std::atomic<bool> failed_before[kWatched];

/* Makes the file another program would have made, when there is one to
 * make (made is not empty) and none of that name. */
static void Appear(const char *made, int (*real_close)(int))
{
    if (!made[0])
        return;
    int out = open(made, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out >= 0) {
        (void)!write(out, "appeared", 8);
        real_close(out);
    }
}

extern "C" {

int close(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < kWatched && failed_before[fd].exchange(false)) {
        char number[16];
        snprintf(number, sizeof number, "%d", fd);
        Log("close-again", number, NULL);
        real(fd);  /* the /dev/null that held the number */
        errno = EBADF;
        return -1;
    }
    const char *glob = getenv("LUMIVANE_FAIL_CLOSE");
    char path[4096];
    int fail = 0;
    if (glob != NULL && *glob) {
        PathOf(fd, path, sizeof path);
        fail = fnmatch(glob, path, 0) == 0;
    }
    const char *appear = getenv("LUMIVANE_APPEAR_ON_CLOSE");
    char made[4096] = "";
    if (appear != NULL && *appear) {
        char pattern[4096];
        snprintf(pattern, sizeof pattern, "%s", appear);
        char *colon = strchr(pattern, ':');
        if (colon != NULL) {
            *colon = 0;
            PathOf(fd, path, sizeof path);
            if (fnmatch(pattern, path, 0) == 0)
                snprintf(made, sizeof made, "%s", colon + 1);
        }
    }
    if (fail && fd < kWatched) {
        /* dup2 closes the file and puts /dev/null in its place at once:
         * no other thread can be given the number in between */
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0 && dup2(null, fd) == fd) {
            real(null);
            failed_before[fd].store(true);
            Log("close-failed", path, NULL);
            Appear(made, real);
            errno = EIO;
            return -1;
        }
        if (null >= 0)
            real(null);
    }
    int result = real(fd);
    Appear(made, real);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

static int Synced(const char *name, int fd)
{
    static int (*real_fsync)(int), (*real_fdatasync)(int);
    char path[4096];
    PathOf(fd, path, sizeof path);
    Log(name, path, NULL);
    if (strcmp(name, "fsync") == 0) {
        if (real_fsync == NULL)
            real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
        return real_fsync(fd);
    }
    if (real_fdatasync == NULL)
        real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real_fdatasync(fd);
}

int fsync(int fd)
{
    return Synced("fsync", fd);
}

int fdatasync(int fd)
{
    return Synced("fdatasync", fd);
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (real == NULL)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    char full_from[4096], full_to[4096];
    if (realpath(from, full_from) == NULL)
        snprintf(full_from, sizeof full_from, "%s", from);
    int result = real(from, to);
    if (realpath(to, full_to) == NULL)
        snprintf(full_to, sizeof full_to, "%s", to);
    Log("rename", full_from, full_to);
    return result;
}

}  // extern "C"
