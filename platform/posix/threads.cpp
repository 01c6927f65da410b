/* threads.cpp -- positioned reads and worker threads on Linux. */
#include "platform.h"
#include "reader.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <new>
#include <unistd.h>

/* pread takes the offset with the call and leaves the descriptor's own
 * position, the one the stream reads by, alone: the descriptor itself can
 * serve every thread. */

PlatformReader *PlatformOpenReader(FILE *stream)
{
    int fd = fileno(stream);
    if (fd < 0)
        return NULL;
    PlatformReader *reader = new (std::nothrow) PlatformReader;
    if (reader != NULL)
        reader->fd = fd;
    return reader;
}

size_t PlatformReadAt(PlatformReader *reader, uint64_t offset, void *buf, size_t n)
{
    char *p = (char *)buf;
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(reader->fd, p + done, n - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

void PlatformCloseReader(PlatformReader *reader)
{
    delete reader;  /* the descriptor is the stream's */
}

/* The nice value is each thread's own on Linux: who 0 is the calling one. */
void PlatformLowerThreadPriority(void)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < 19)
        setpriority(PRIO_PROCESS, 0, nice + 5 < 19 ? nice + 5 : 19);
}

int PlatformProcessorCount(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

struct PlatformThread {
    pthread_t thread;
    void (*run)(void *);
    void *arg;
    void *stack;  /* its guard page first */
    size_t size;
};

static void *RunThread(void *p)
{
    PlatformThread *t = (PlatformThread *)p;
    t->run(t->arg);
    return NULL;
}

/* Starts the thread on a stack of its own of stack_bytes, or returns
 * false with nothing left mapped. */
static bool StartOnStack(PlatformThread *t, size_t stack_bytes, size_t page)
{
    t->size = stack_bytes + page;
    t->stack = mmap(NULL, t->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (t->stack == MAP_FAILED)
        return false;
    /* a stack that overflows meets the guard page, not other memory */
    mprotect(t->stack, page, PROT_NONE);
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        /* born with the interruptions held back: they are the first
         * thread's */
        PlatformBeginThreadStarts();
        started = pthread_attr_setstack(&attr, (char *)t->stack + page, stack_bytes) == 0 &&
                  pthread_create(&t->thread, &attr, RunThread, t) == 0;
        PlatformEndThreadStarts();
        pthread_attr_destroy(&attr);
    }
    if (!started)
        munmap(t->stack, t->size);
    return started;
}

/* A sanitizer's runtime keeps much more of each thread on its stack: a
 * stack that would do otherwise is refused, with a warning, before the
 * larger one is tried. */
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
static const size_t kLeastStack = (size_t)2 << 20;
#else
static const size_t kLeastStack = 0;
#endif

PlatformThread *PlatformStartThread(void (*run)(void *arg), void *arg, size_t stack_bytes)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    if (stack_bytes < kLeastStack)
        stack_bytes = kLeastStack;
    if (stack_bytes < (size_t)PTHREAD_STACK_MIN)
        stack_bytes = (size_t)PTHREAD_STACK_MIN;
    stack_bytes = (stack_bytes + page - 1) / page * page;
    PlatformThread *t = new (std::nothrow) PlatformThread;
    if (t == NULL)
        return NULL;
    t->run = run;
    t->arg = arg;
    /* The thread's static storage comes out of its stack, and a build
     * with more of it (a sanitizer's runtime) needs a larger one: a stack
     * that is refused is tried again twice as large. */
    for (; stack_bytes <= ((size_t)16 << 20); stack_bytes *= 2)
        if (StartOnStack(t, stack_bytes, page))
            return t;
    delete t;
    return NULL;
}

void PlatformJoinThread(PlatformThread *t)
{
    if (t == NULL)
        return;
    pthread_join(t->thread, NULL);
    munmap(t->stack, t->size);
    delete t;
}
