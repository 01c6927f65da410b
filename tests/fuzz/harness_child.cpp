// harness_child.cpp -- the child that runs unpacker on one archive: it
// takes the run's setting from the parent (ChildSetup), sends its standard
// output to a file, calls the program's entry point, and at its end
// measures itself (heap still held, leaks, peak memory) into ChildReport
// before it really ends.  Also how the parent starts it: forked from the
// parent, or from the fork server; and the restart that makes the heap's
// count exact.
#include "harness.h"
#include "harness_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if HARNESS_ASAN
extern "C" {
size_t __sanitizer_get_current_allocated_bytes(void);
int __lsan_do_recoverable_leak_check(void);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __asan_get_alloc_stack(void *addr, void **trace, size_t size, int *thread_id);
void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out_buf, size_t out_buf_size);
}
#else
#include <malloc.h>
#endif

// Present in builds with clang's source coverage: the child writes its
// counts itself, because it ends with _exit.
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

int UnpackerMain(int argc, char **argv);

bool harness_leak_check_always = true;
bool harness_compare_plain = true;
void (*harness_child_start)(void);
void (*harness_child_end)(void);
void (*harness_child_reaped)(void);

namespace harness {

ChildReport *report;
ChildSetup *setup;

namespace {

int server_request = -1, server_reply = -1;  // pipes to the fork server, when it runs
char stdout_buf[1 << 16];

// ---- the child ------------------------------------------------------------

size_t HeapInUse()
{
#if HARNESS_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A field of /proc/self/status in KiB, read without stdio.
long StatusKib(const char *key)
{
    static char buf[8192];
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char *p = strstr(buf, key);
    return p ? atol(p + strlen(key)) : -1;
}

#if HARNESS_ASAN
// The blocks the program holds, so that those it keeps to its end can be
// named with the place they were allocated.
struct Held {
    const volatile void *block;
    size_t size;
};
Held held[256];
std::atomic_flag held_lock = ATOMIC_FLAG_INIT;  // the workers allocate too

struct HeldGuard {
    HeldGuard() { while (held_lock.test_and_set(std::memory_order_acquire)) {} }
    ~HeldGuard() { held_lock.clear(std::memory_order_release); }
};

void NoteAllocation(const volatile void *block, size_t size)
{
    if (!in_program)
        return;
    HeldGuard guard;
    for (Held &h : held) {
        if (h.block == NULL) {
            h.block = block;
            h.size = size;
            return;
        }
    }
}

void NoteRelease(const volatile void *block)
{
    HeldGuard guard;
    for (Held &h : held) {
        if (h.block == block && block != NULL) {
            h.block = NULL;
            return;
        }
    }
}

void NameHeldBlocks()
{
    for (const Held &h : held) {
        if (h.block == NULL)
            continue;
        fprintf(stderr, "unpacker fuzz harness: the program kept a block of %zu bytes, allocated at\n", h.size);
        void *trace[16];
        int thread;
        size_t n = __asan_get_alloc_stack((void *)h.block, trace, 16, &thread);
        for (size_t i = 0; i < n; i++) {
            char where[512];
            __sanitizer_symbolize_pc(trace[i], "%p %F %L", where, sizeof where);
            fprintf(stderr, "    #%zu %s\n", i, where);
        }
    }
}
#endif

}  // namespace

[[noreturn]] void EndChild(int how, int status)
{
    in_program = 0;
    fflush(NULL);  // what exit would have written
    report->how = how;
    report->status = status;
    report->heap_held = (long long)HeapInUse() - report->heap_start;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    report->rss_peak_kib = ru.ru_maxrss;
    report->vm_peak_kib = StatusKib("VmPeak:");
#if HARNESS_ASAN
    // A run that gives back every byte it took has leaked none; the fuzzer
    // saves LeakSanitizer's full scan (some milliseconds) for the others.
    if (report->heap_held != 0)
        NameHeldBlocks();
    if (harness_leak_check_always || report->heap_held != 0)
        report->leaks = __lsan_do_recoverable_leak_check();
#endif
    if (harness_child_end)
        harness_child_end();
    if (__llvm_profile_write_file)
        __llvm_profile_write_file();
    report->done = 1;
    _exit(0);
}

namespace {

// The child: runs the program on setup->archive and ends in EndChild.
[[noreturn]] void RunChild()
{
    if (harness_child_start)
        harness_child_start();
    snprintf(output_root, sizeof output_root, "%s", setup->output_root);
    fail_allocation = setup->fail_allocation;
    fail_write = setup->fail_write;
    fail_io = setup->fail_io;
    fail_inflate = setup->fail_inflate;
    fail_worker = setup->fail_worker;
    plain = setup->plain;
    head_start = setup->head_start;
    workers_starting = 0;
    allocations = writes = ios = 0;
    program_thread = pthread_self();
    signal(SIGALRM, SIG_DFL);
    alarm(60);
    int fd = open(setup->out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int nul = open("/dev/null", O_RDONLY);
    if (fd < 0 || nul < 0 || chdir(setup->work) != 0)
        _exit(99);
    dup2(fd, 1);
    dup2(nul, 0);
    close(fd);
    close(nul);
    setvbuf(stdout, stdout_buf, _IOFBF, sizeof stdout_buf);
    static char arg0[] = "unpacker";
    static char arg1[kPath];
    snprintf(arg1, sizeof arg1, "%s", setup->archive);
    static char *argv[] = {arg0, arg1, NULL};
    // Measured from here: the peaks start at what the child has now.
    int refs = open("/proc/self/clear_refs", O_WRONLY);
    if (refs >= 0) {
        if (write(refs, "5", 1) != 1) {
        }
        close(refs);
    }
    report->rss_start_kib = StatusKib("VmRSS:");
    report->vm_start_kib = StatusKib("VmSize:");
    struct rlimit as;
    getrlimit(RLIMIT_AS, &as);
    as.rlim_cur = (rlim_t)(report->vm_start_kib + setup->budget_kib) * 1024;
    if (as.rlim_max != RLIM_INFINITY && as.rlim_cur > as.rlim_max)
        as.rlim_cur = as.rlim_max;
    setrlimit(RLIMIT_AS, &as);
    // The heap as the program finds it; it must leave it so.
#if HARNESS_ASAN
    memset(held, 0, sizeof held);
#endif
    report->heap_start = (long long)HeapInUse();
    in_program = 1;
    int rc = UnpackerMain(2, argv);
    EndChild(kEndedByReturn, rc);
}

}  // namespace

bool ShareWithChildren()
{
    if (report)
        return true;
#if HARNESS_ASAN
    __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteRelease);
#endif
    void *m = mmap(NULL, sizeof(ChildReport) + sizeof(ChildSetup), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    report = (ChildReport *)m;
    setup = (ChildSetup *)(report + 1);
    return true;
}

// Runs the child for the setup in shared memory and returns its wait status.
bool RunChildAndWait(int *wstatus, std::string *problem)
{
    fflush(stdout);
    fflush(stderr);
    if (server_request >= 0) {
        // libFuzzer's timer interrupts the wait every second.
        char go = 'r';
        ssize_t n;
        while ((n = write(server_request, &go, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) {
            while ((n = read(server_reply, wstatus, sizeof *wstatus)) < 0 && errno == EINTR) {
            }
        }
        if (n == sizeof *wstatus)
            return true;
        *problem = "the fork server is gone";
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *problem = "cannot fork";
        return false;
    }
    if (pid == 0)
        RunChild();
    while (waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace harness

using namespace harness;

namespace {

pid_t server_pid;

// The server ends when its requests end; waiting for it counts the CPU time
// of the runs it forked into this process's children's.
void StopForkServer()
{
    close(server_request);
    server_request = -1;
    int wstatus;
    while (waitpid(server_pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void HarnessExactHeapAccounting(char **argv)
{
    // glibc counts blocks parked in its per-thread cache as in use, and
    // keeps a finished thread's stack with its thread-local block for the
    // next thread; either would hide whether the program released
    // everything.  Without the caches its count is exact.  (The sanitizer
    // builds count their own heap, the thread-local blocks included.)
    static const char kWanted[] = "glibc.malloc.tcache_count=0:glibc.pthread.stack_cache_size=0";
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != NULL && strstr(tunables, kWanted) != NULL)
        return;
    std::string t = kWanted;
    if (tunables && *tunables)
        t = std::string(tunables) + ":" + t;
    setenv("GLIBC_TUNABLES", t.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("unpacker fuzz harness: cannot restart itself");
    _exit(2);
}

bool HarnessStartForkServer()
{
    int request[2], reply[2];
    if (!ShareWithChildren() || pipe(request) != 0 || pipe(reply) != 0)
        return false;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(request[1]);
        close(reply[0]);
        char go;
        ssize_t n;
        while ((n = read(request[0], &go, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n < 0)
                continue;
            pid_t child = fork();
            if (child == 0) {
                close(request[0]);
                close(reply[1]);
                RunChild();
            }
            int wstatus = 0x7f00;  // exit code 127: it could not be started
            if (child > 0) {
                while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
                }
            }
            if (write(reply[1], &wstatus, sizeof wstatus) != sizeof wstatus)
                break;
        }
        _exit(0);
    }
    close(request[0]);
    close(reply[1]);
    fcntl(request[1], F_SETFD, FD_CLOEXEC);
    fcntl(reply[0], F_SETFD, FD_CLOEXEC);
    server_request = request[1];
    server_reply = reply[0];
    server_pid = pid;
    atexit(StopForkServer);
    return true;
}
