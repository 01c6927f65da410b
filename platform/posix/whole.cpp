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
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
 * nothing can be left behind.  A writer's thread makes it, not the first
 * one: named only between its making and the unlink, with the
 * interruption's removal kept from coming between (only system calls
 * there, see HoldInterrupts). */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read)
{
    char path[4096];
    int w = -1, r = -1, error = 0;
    for (int attempt = 0; attempt < 100 && w < 0; attempt++) {
        if (!TempPathBeside(target, "/", path, sizeof path))
            return -1;
        HoldInterrupts();
        w = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        error = errno;
        if (w >= 0) {
            r = open(path, O_RDONLY | O_CLOEXEC);
            unlink(path);
        }
        LetInterrupts();
        if (w < 0 && error != EEXIST)
            return -1;
    }
    FILE *ws = w < 0 ? NULL : fdopen(w, "wb");
    FILE *rs = r < 0 ? NULL : fdopen(r, "rb");
    if (ws == NULL || rs == NULL) {
        if (ws != NULL)
            fclose(ws);
        else if (w >= 0)
            close(w);
        if (rs != NULL)
            fclose(rs);
        else if (r >= 0)
            close(r);
        return -1;
    }
    *write = ws;
    *read = rs;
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

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t Interruptions()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterruptions)
        sigaddset(&set, sig);
    return set;
}

/* Set while a file is being made and put in its slot (HoldInterrupts), and
 * from the moment the handler starts removing for good: a thread about to
 * make a file waits for it, and the handler never gives it back, so that
 * no file is made between the removal and the end.  Whoever holds it has
 * the interruptions held back on its own thread, and the handler runs on
 * the first thread only (PlatformBeginThreadStarts), so the handler never
 * waits for itself.  A lock-free flag: the handler may take it. */
std::atomic_flag making = ATOMIC_FLAG_INIT;
sigset_t held_back;  /* the holder's mask before HoldInterrupts */

void WriteToError(const char *text, size_t n)
{
    while (n > 0) {
        ssize_t done = write(2, text, n);
        if (done <= 0)
            return;
        text += done;
        n -= (size_t)done;
    }
}

void RemoveAndEnd(int sig)
{
    /* the signal ends the process only once the handler has returned,
     * into code that may still read errno */
    int saved_errno = errno;
    while (making.test_and_set(std::memory_order_acquire)) {
        /* another thread is making its file: a moment, then it is in
         * its slot */
        struct timespec pause = {0, 100000};
        nanosleep(&pause, NULL);
    }
    RemoveInterruptFiles(Unlink);
    SayInterruptNote(WriteToError);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

/* The thread's own depth of PlatformBeginThreadStarts, and its mask
 * before the first. */
thread_local int starts_open = 0;
thread_local sigset_t before_starts;

}  // namespace

namespace {

/* The signals PlatformHoldStopSignals notes instead of ending by them, the
 * first one noted, and what each did before the hold (what it is to do
 * when the hold ends). */
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
const size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
std::atomic<int> stop_noted{0};
bool stop_signals_held = false;
struct sigaction stop_signals_before[kStopSignalCount];

/* Which of kStopSignals sig is; kStopSignalCount: none. */
size_t StopSignalIndex(int sig)
{
    size_t i = 0;
    while (i < kStopSignalCount && kStopSignals[i] != sig)
        i++;
    return i;
}

void NoteStopSignal(int sig)
{
    int none = 0;
    stop_noted.compare_exchange_strong(none, sig);
}

}  // namespace

void InstallInterruptHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = RemoveAndEnd;
    /* a second interruption waits: the first one's removal holds the flag
     * until the end */
    sa.sa_mask = Interruptions();
    for (int sig : kInterruptions) {
        size_t i = StopSignalIndex(sig);
        if (stop_signals_held && i < kStopSignalCount)
            stop_signals_before[i] = sa;  /* what the signal does once the hold ends */
        else
            sigaction(sig, &sa, NULL);
    }
}

/* The calling thread's mask first, then the flag: on the first thread the
 * handler cannot come between, and on any other a file made meanwhile is
 * in its slot before the handler reads the slots.  Only system calls are
 * made while the flag is held, nothing that takes a lock of the C library
 * the first thread might hold when the handler stops it. */
void HoldInterrupts(void)
{
    sigset_t hold = Interruptions(), before;
    pthread_sigmask(SIG_BLOCK, &hold, &before);
    while (making.test_and_set(std::memory_order_acquire))
        sched_yield();
    held_back = before;
}

void LetInterrupts(void)
{
    sigset_t before = held_back;
    making.clear(std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

void PlatformBeginThreadStarts(void)
{
    if (starts_open++ == 0) {
        sigset_t hold = Interruptions();
        pthread_sigmask(SIG_BLOCK, &hold, &before_starts);
    }
}

void PlatformEndThreadStarts(void)
{
    if (starts_open > 0 && --starts_open == 0)
        pthread_sigmask(SIG_SETMASK, &before_starts, NULL);
}

void PlatformHoldStopSignals(void)
{
    if (stop_signals_held)
        return;
    stop_signals_held = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = NoteStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    /* a signal the process ignores (nohup's SIGHUP) stays ignored */
    for (size_t i = 0; i < kStopSignalCount; i++)
        if (sigaction(kStopSignals[i], NULL, &stop_signals_before[i]) == 0 &&
            stop_signals_before[i].sa_handler != SIG_IGN)
            sigaction(kStopSignals[i], &sa, NULL);
}

void PlatformLetStopSignals(void)
{
    if (!stop_signals_held)
        return;
    stop_signals_held = false;
    for (size_t i = 0; i < kStopSignalCount; i++)
        if (stop_signals_before[i].sa_handler != SIG_IGN)
            sigaction(kStopSignals[i], &stop_signals_before[i], NULL);
    PlatformEndByStopSignal();
}

int PlatformStopSignalNoted(void)
{
    return stop_noted.load();
}

void PlatformEndByStopSignal(void)
{
    int sig = stop_noted.load();
    if (sig == 0)
        return;
    fflush(NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    /* the handler the signal had before the hold, as it would have run:
     * the interruption's own removes its files, says its note and ends
     * the process by the signal */
    size_t i = StopSignalIndex(sig);
    if (i < kStopSignalCount && !(stop_signals_before[i].sa_flags & SA_SIGINFO) &&
        stop_signals_before[i].sa_handler != SIG_DFL && stop_signals_before[i].sa_handler != SIG_IGN)
        stop_signals_before[i].sa_handler(sig);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}
