// harness_head_start.cpp -- the workers' head start (byte 12, bit 1 of
// the header; harness.h).  On one processor, or a busy machine, the
// program's thread may extract every entry of a small archive before any
// worker has run at all, and the workers' paths, their faults included,
// would be met or not as the scheduler pleases.  With the head start the
// program's thread, at its first wrapped call after it opened the
// workers' reader (that is, once the workers are started), sleeps until
// every other thread of the child sleeps too: the workers have then
// claimed and prepared all that their window lets them, whatever the
// machine.  Any schedule is one the program must give the same results
// under; this one only makes sure that the workers' part of it comes.
// The threads' states come from /proc, read without the heap.
#include "harness_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace harness {

namespace {

// The state letter of thread tid (R running or ready, S asleep, ...), or 0.
char ThreadState(const char *tid)
{
    char path[320], buf[512];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *end = strrchr(buf, ')');  // the name between the brackets may hold anything
    return end && end[1] == ' ' ? end[2] : 0;
}

// Whether every thread but the calling one is asleep: waiting for work or
// for room, which only the program's thread can give them.
bool OthersAsleep()
{
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return true;
    char self[16];
    snprintf(self, sizeof self, "%ld", (long)gettid());
    alignas(struct dirent64) char buf[4096];
    bool asleep = true;
    ssize_t n;
    while (asleep && (n = getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n; at += ((struct dirent64 *)(buf + at))->d_reclen) {
            const char *tid = ((struct dirent64 *)(buf + at))->d_name;
            if (tid[0] >= '0' && tid[0] <= '9' && strcmp(tid, self) != 0) {
                char state = ThreadState(tid);
                asleep = asleep && state != 'R' && state != 'D';
            }
        }
    }
    close(dir);
    return asleep;
}

}  // namespace

void GiveWorkersTheirHeadStart()
{
    // the program's thread alone reads and clears the flag
    if (!in_program || !pthread_equal(pthread_self(), program_thread) || !workers_starting)
        return;
    workers_starting = 0;
    // Bounded, so that a worker that never sleeps cannot hold the run: past
    // ten seconds the run goes on, as it would without the head start.
    for (int ms = 0; ms < 10000 && !OthersAsleep(); ms++)
        usleep(1000);
}

}  // namespace harness
