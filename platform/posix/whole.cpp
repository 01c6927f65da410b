/* whole.cpp -- archives written whole on Linux: positioned reads, a new file
 * beside the old one, flushed and renamed over it, removed when the process
 * is interrupted. */
#include "platform.h"
#include "temp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

size_t PlatformReadFileAt(FILE *stream, uint64_t offset, void *buf, size_t n)
{
    int fd = fileno(stream);
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, (char *)buf + done, n - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

FILE *PlatformCreateTempBeside(const char *target, char *temp, size_t len)
{
    std::string t = target;
    size_t cut = t.rfind('/');
    std::string folder = cut == std::string::npos ? "" : t.substr(0, cut + 1);
    std::string base = cut == std::string::npos ? t : t.substr(cut + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[300];
        if (!TempName(base.c_str(), name, sizeof name))
            return NULL;
        std::string path = folder + name;
        if (path.size() >= len)
            return NULL;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return NULL;
        }
        FILE *stream = fdopen(fd, "wb");
        if (stream == NULL) {
            close(fd);
            unlink(path.c_str());
            return NULL;
        }
        strcpy(temp, path.c_str());
        return stream;
    }
    return NULL;
}

/* Unlinked at once: the descriptors keep it until they are closed, and
 * nothing can be left behind. */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read)
{
    char path[4096];
    FILE *w = PlatformCreateTempBeside(target, path, sizeof path);
    if (w == NULL)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    FILE *r = fd < 0 ? NULL : fdopen(fd, "rb");
    if (r == NULL) {
        if (fd >= 0)
            close(fd);
        fclose(w);
        return -1;
    }
    *write = w;
    *read = r;
    return 0;
}

int PlatformFlushToDisk(FILE *stream)
{
    if (fflush(stream) != 0)
        return -1;
    return fsync(fileno(stream));
}

void PlatformStartWriteback(FILE *stream)
{
    if (fflush(stream) == 0)
        sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int PlatformKeepOwnerAndMode(FILE *stream, const char *target)
{
    int fd = fileno(stream);
    struct stat st;
    if (stat(target, &st) != 0 || !S_ISREG(st.st_mode))
        return fchmod(fd, NewFileMode()) == 0 ? 0 : -1;
    int kept = 0;
    mode_t mode = st.st_mode & 07777;
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            /* not root: the group at least, where the user belongs to it */
            kept = -1;
            fchown(fd, (uid_t)-1, st.st_gid);
            mode &= 0777;  /* a set-ID bit for someone else's file is not ours to give */
        }
    }
    if (fchmod(fd, mode) != 0)
        kept = -1;
    return kept;
}

int PlatformReplaceFile(const char *from, const char *to)
{
    if (rename(from, to) != 0)
        return -1;
    /* the rename itself is a change of the folder: on disk only once the
     * folder is */
    std::string t = to;
    size_t cut = t.rfind('/');
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : t.substr(0, cut);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

namespace {

/* Read by the handler: plain buffers, filled before they are marked. */
char interrupt_paths[kInterruptSlots][4096];
volatile sig_atomic_t interrupt_set[kInterruptSlots];
bool handlers_installed;

void RemoveAndEnd(int sig)
{
    for (int i = 0; i < kInterruptSlots; i++)
        if (interrupt_set[i])
            unlink(interrupt_paths[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void PlatformRemoveOnInterrupt(int slot, const char *path)
{
    if (slot < 0 || slot >= kInterruptSlots)
        return;
    interrupt_set[slot] = 0;
    if (path == NULL || strlen(path) >= sizeof interrupt_paths[slot])
        return;
    strcpy(interrupt_paths[slot], path);
    interrupt_set[slot] = 1;
    if (!handlers_installed) {
        handlers_installed = true;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = RemoveAndEnd;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaction(sig, &sa, NULL);
    }
}
