/* whole.cpp -- archives written whole on Linux: positioned reads, a new file
 * beside the old one, flushed and renamed over it, removed when the process
 * is interrupted. */
#include "platform.h"
#include "interrupt.h"
#include "temp.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* The file of PlatformCreateTempBeside (interrupt.cpp puts it in its slot). */
FILE *CreateTempBeside(const char *target, char *temp, size_t len)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!TempPathBeside(target, "/", temp, len))
            return NULL;
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return NULL;
        FILE *stream = fdopen(fd, "wb");
        if (stream == NULL) {
            close(fd);
            unlink(temp);
        }
        return stream;
    }
    return NULL;
}

/* Unlinked at once: the descriptors keep it until they are closed, and
 * nothing can be left behind. */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read)
{
    char path[4096];
    FILE *w = CreateTempBeside(target, path, sizeof path);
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

void Unlink(const char *path)
{
    unlink(path);
}

void RemoveAndEnd(int sig)
{
    RemoveInterruptFiles(Unlink);
    signal(sig, SIG_DFL);
    raise(sig);
}

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
sigset_t held_back;

}  // namespace

void InstallInterruptHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = RemoveAndEnd;
    sigemptyset(&sa.sa_mask);
    for (int sig : kInterruptions)
        sigaction(sig, &sa, NULL);
}

/* The calling thread's mask: the run's own thread makes the files, and a
 * signal held back comes when it is let through. */
void HoldInterrupts(void)
{
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : kInterruptions)
        sigaddset(&hold, sig);
    pthread_sigmask(SIG_BLOCK, &hold, &held_back);
}

void LetInterrupts(void)
{
    pthread_sigmask(SIG_SETMASK, &held_back, NULL);
}
