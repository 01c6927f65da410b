// harness.cpp -- the child that runs unpacker on one archive, and the
// parent's checks of what it printed and left on disk (see harness.h).
#include "harness.h"
#include "platform.h"
#include "prefetch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_ASAN 1
#endif
#ifndef HARNESS_ASAN
#define HARNESS_ASAN 0
#endif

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

namespace {

enum { kPath = 1024 };
enum { kEndedByReturn = 1, kEndedByExit = 2, kEndedByEscape = 3 };

// What the child tells the parent, in memory shared across the fork.
struct ChildReport {
    int done;
    int how;
    int status;
    long long heap_start, heap_held;
    int leaks;
    int fault_met;  // a fault the input asked for was injected
    long rss_start_kib, rss_peak_kib;
    long vm_start_kib, vm_peak_kib;
    int worker_reads;  // reads of the archive by the program's workers
    int ahead_written, ahead_named;  // files the workers wrote ahead; of those, named
    char escape[2 * kPath];
};

// What the parent tells the child: where the run takes place and which
// faults it meets.
struct ChildSetup {
    char work[kPath];
    char archive[kPath];
    char out[kPath];
    char output_root[kPath];
    int fail_allocation, fail_write, fail_io, fail_inflate, fail_worker;
    int plain;  // the run has one processor: no workers read ahead
    long budget_kib;
};

ChildReport *report;
ChildSetup *setup;
int server_request = -1, server_reply = -1;  // pipes to the fork server, when it runs

// The child's state.  Only fixed buffers: the child measures its heap, so
// the harness must not hold any of it there.
// Read by the program's workers too, and cleared by the main thread when
// the run ends while they may still be running (a call outside the folder).
std::atomic<int> in_program;
pthread_t program_thread;  // the one that runs the program's entry point
char output_root[kPath];  // absolute path of the output folder, no trailing slash
int fail_allocation;      // the program's allocation that fails (1: the first), 0: none
int fail_write;           // the program's block write that comes up short, 0: none
int fail_io;              // the program's open, seek or read of the archive that fails, 0: none
int fail_inflate;         // nonzero: zlib runs out of memory
int fail_worker;          // nonzero: the workers meet faults that depend on the call alone
int plain;
int allocations, writes, ios;
char stdout_buf[1 << 16];

const char kBanner[] = "Kestovar DAT File Extractor Version 2\n";
// Address space the child may add beyond the archive's own share: a few
// blocks and stacks of its own, the window of entries read ahead and the
// stacks of the workers that fill it.
const long kBudgetKib = 64 * 1024 + (long)(EngineLimits().window / 1024) + 8 * 12 * 1024;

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

// The absolute form of a path the program hands to the system, with "." and
// ".." folded by hand.  The run makes no symbolic links and none exist in
// the temporary folder, so this is where the system would put it.
void Resolve(const char *path, char *out)
{
    char joined[2 * kPath];
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char cwd[kPath];
        if (getcwd(cwd, sizeof cwd) == NULL)
            cwd[0] = 0;
        snprintf(joined, sizeof joined, "%s/%s", cwd, path);
    }
    size_t n = 0;
    out[0] = 0;
    for (char *p = joined; *p;) {
        while (*p == '/')
            p++;
        char *level = p;
        while (*p && *p != '/')
            p++;
        size_t len = (size_t)(p - level);
        if (len == 0 || (len == 1 && level[0] == '.'))
            continue;
        if (len == 2 && level[0] == '.' && level[1] == '.') {
            while (n > 0 && out[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
            out[n] = 0;
            continue;
        }
        if (n + 1 + len >= 2 * kPath)
            break;
        out[n++] = '/';
        memcpy(out + n, level, len);
        n += len;
        out[n] = 0;
    }
}

// Ends the child before a call that would touch anything outside the
// output folder (the folder itself is inside: making it is the run's first
// step, and opening it as a file fails harmlessly).
void Guard(const char *what, const char *path)
{
    if (!in_program)
        return;
    char where[2 * kPath];
    Resolve(path, where);
    size_t root = strlen(output_root);
    bool inside = strncmp(where, output_root, root) == 0 && (where[root] == '/' || where[root] == 0);
    if (inside)
        return;
    snprintf(report->escape, sizeof report->escape, "%s \"%.500s\" (%.600s) outside the output folder %.600s",
             what, path, where, output_root);
    EndChild(kEndedByEscape, 0);
}

bool WritesFile(const char *mode)
{
    return strpbrk(mode, "wa+") != NULL;
}

// Counts a fault as injected; the caller then injects it.
bool Inject()
{
    __atomic_store_n(&report->fault_met, 1, __ATOMIC_RELAXED);  // workers inject too
    return true;
}

bool OnProgramThread()
{
    return pthread_equal(pthread_self(), program_thread) != 0;
}

// The faults are counted on the program's own thread only, so that the
// call that fails does not depend on how the workers' calls interleave
// with it.  A worker's call fails by a rule of the call alone: all of a
// kind when the program's calls of that kind are being failed (every
// entry then falls back to the program's own calls, and the fault lands
// exactly where it lands without workers), or, with fail_worker, those
// whose size or offset is odd.
bool WorkerCall()
{
    return in_program && !OnProgramThread();
}

bool ArchiveCallFails()
{
    return in_program && OnProgramThread() && fail_io && ++ios == fail_io && Inject();
}

bool AllocationFails(size_t size)
{
    if (!in_program)
        return false;
    if (!OnProgramThread())
        return fail_allocation || (fail_worker && (size & 1) && Inject());
    return fail_allocation && ++allocations == fail_allocation && Inject();
}

}  // namespace

// The program's calls that end the process or change the disk, wrapped at
// link time (-Wl,--wrap=...).  Outside the child's run they pass straight on.
extern "C" {
[[noreturn]] void __real_exit(int status);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
size_t __real_fwrite(const void *data, size_t size, size_t count, FILE *stream);
size_t __real_fread(void *data, size_t size, size_t count, FILE *stream);
int __real_PlatformSeek(FILE *stream, int64_t offset, int whence);
size_t __real_PlatformReadFileAt(FILE *stream, uint64_t offset, void *buf, size_t n);
int __real_uncompress(Bytef *dest, uLongf *dest_len, const Bytef *source, uLong source_len);
int __real_inflate(z_streamp strm, int flush);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
FILE *__real_PlatformOpenForReading(const char *path);
FILE *__real_PlatformOpenForWriting(const char *path, int *through_link);
int __real_PlatformRemoveFile(const char *path);
int __real_remove(const char *path);
int __real_PlatformMakeDir(const char *dir);
int __real_PlatformReadAt(PlatformReader *reader, void *buf, size_t len, int64_t offset);
int __real_PlatformProcessorCount(void);
PlatformAheadFile *__real_PlatformWriteAhead(const char *path, const void *data, size_t size,
                                             uint64_t keep_free, int *write_failed);
int __real_PlatformNameAhead(PlatformAheadFile *file, const char *path);

[[noreturn]] void __wrap_exit(int status)
{
    if (in_program)
        EndChild(kEndedByExit, status);
    __real_exit(status);
}

// The faults that the header's unused bytes ask for (harness.h).
void *__wrap_malloc(size_t size)
{
    if (AllocationFails(size))
        return NULL;
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (AllocationFails(count * size))
        return NULL;
    return __real_calloc(count, size);
}

// The workers' blocks, taken from the system rather than the heap.  The
// program's own thread takes such blocks only to set the workers up, which
// a run without them does not: they are not counted among its allocations,
// so that allocation number N is the same in both runs.
void *__real_PlatformAllocateBlock(size_t size);
void *__wrap_PlatformAllocateBlock(size_t size)
{
    if (WorkerCall() && AllocationFails(size))
        return NULL;
    return __real_PlatformAllocateBlock(size);
}

// A full disk: half the block goes out, and the count says so.  The disk
// stays full: every later write of the program's comes up short too, so
// that a write taken again fails again, as it would on a real disk.
size_t __wrap_fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    if (in_program && OnProgramThread() && fail_write && ++writes >= fail_write && size * count > 0 &&
        Inject()) {
        size_t half = size * count / 2;
        __real_fwrite(data, 1, half, stream);
        return half / size;
    }
    return __real_fwrite(data, size, count, stream);
}

// A damaged disk or medium under the archive.
size_t __wrap_fread(void *data, size_t size, size_t count, FILE *stream)
{
    if (ArchiveCallFails())
        return 0;
    return __real_fread(data, size, count, stream);
}

size_t __wrap_PlatformReadFileAt(FILE *stream, uint64_t offset, void *buf, size_t n)
{
    if (ArchiveCallFails())
        return 0;
    return __real_PlatformReadFileAt(stream, offset, buf, n);
}

int __wrap_PlatformSeek(FILE *stream, int64_t offset, int whence)
{
    if (ArchiveCallFails())
        return -1;
    return __real_PlatformSeek(stream, offset, whence);
}

int __wrap_uncompress(Bytef *dest, uLongf *dest_len, const Bytef *source, uLong source_len)
{
    if (in_program && fail_inflate && (!OnProgramThread() || Inject()))
        return Z_MEM_ERROR;
    if (WorkerCall() && fail_worker && (source_len / 2) % 2 && Inject())
        return Z_MEM_ERROR;
    return __real_uncompress(dest, dest_len, source, source_len);
}

// The workers inflate with an inflater of their own (the program's thread
// with uncompress, whose inner calls the link does not wrap): the same
// faults by the same rules.
int __wrap_inflate(z_streamp strm, int flush)
{
    if (WorkerCall() && (fail_inflate || (fail_worker && (strm->avail_in / 2) % 2 && Inject())))
        return Z_MEM_ERROR;
    return __real_inflate(strm, flush);
}

/* Whether an open may go on: a file opened for writing must lie in the run's
 * folder, and an open of the archive fails when the input asks for it. */
static int OpenGoesOn(const char *path, const char *mode)
{
    if (WritesFile(mode)) {
        Guard("opens for writing", path);
        return 1;
    }
    return !ArchiveCallFails();
}

FILE *__wrap_fopen(const char *path, const char *mode)
{
    return OpenGoesOn(path, mode) ? __real_fopen(path, mode) : NULL;
}

FILE *__wrap_fopen64(const char *path, const char *mode)
{
    return OpenGoesOn(path, mode) ? __real_fopen64(path, mode) : NULL;
}

FILE *__wrap_PlatformOpenForReading(const char *path)
{
    return ArchiveCallFails() ? NULL : __real_PlatformOpenForReading(path);
}

FILE *__wrap_PlatformOpenForWriting(const char *path, int *through_link)
{
    Guard("opens for writing", path);
    return __real_PlatformOpenForWriting(path, through_link);
}

int __wrap_PlatformRemoveFile(const char *path)
{
    Guard("removes", path);
    return __real_PlatformRemoveFile(path);
}

int __wrap_remove(const char *path)
{
    Guard("removes", path);
    return __real_remove(path);
}

int __wrap_PlatformMakeDir(const char *dir)
{
    Guard("makes the folder", dir);
    return __real_PlatformMakeDir(dir);
}

// The workers' reads of the archive.
int __wrap_PlatformReadAt(PlatformReader *reader, void *buf, size_t len, int64_t offset)
{
    if (WorkerCall())
        __atomic_fetch_add(&report->worker_reads, 1, __ATOMIC_RELAXED);
    if (WorkerCall() && (fail_io || (fail_worker && (offset & 1) && Inject())))
        return -1;
    return __real_PlatformReadAt(reader, buf, len, offset);
}

// The files the workers write ahead, and their naming.  A worker's file
// comes up short, as on a full disk, while the program's writes are being
// failed (so that it writes every file itself, as without workers).  With
// fail_worker, the length of the file's last name decides: a multiple of
// 3, the file comes up short; odd, its naming is refused, and the program
// writes the file itself.
size_t LastNameLength(const char *path)
{
    const char *slash = strrchr(path, '/');
    return strlen(slash ? slash + 1 : path);
}

PlatformAheadFile *__wrap_PlatformWriteAhead(const char *path, const void *data, size_t size,
                                             uint64_t keep_free, int *write_failed)
{
    Guard("writes ahead the file", path);
    if (WorkerCall() && (fail_write || (fail_worker && LastNameLength(path) % 3 == 0 && Inject()))) {
        *write_failed = 1;
        return NULL;
    }
    PlatformAheadFile *file = __real_PlatformWriteAhead(path, data, size, keep_free, write_failed);
    if (file != NULL && in_program)
        __atomic_fetch_add(&report->ahead_written, 1, __ATOMIC_RELAXED);
    return file;
}

int __wrap_PlatformNameAhead(PlatformAheadFile *file, const char *path)
{
    Guard("names the file", path);
    if (in_program && fail_worker && LastNameLength(path) % 2 == 1 && Inject()) {
        PlatformDropAhead(file);
        return -1;
    }
    int result = __real_PlatformNameAhead(file, path);
    if (result == 0 && in_program)
        report->ahead_named++;
    return result;
}

// One processor: the program extracts without workers.  Otherwise at
// least four, so that the workers run on a machine with fewer too.
int __wrap_PlatformProcessorCount(void)
{
    int n = __real_PlatformProcessorCount();
    if (!in_program)
        return n;
    return plain ? 1 : n < 4 ? 4 : n;
}
}

namespace {

// ---- the parent -----------------------------------------------------------

std::string WorkBase()
{
    const char *env = getenv("LUMIVANE_FUZZ_TMP");
    if (env && *env)
        return env;
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    env = getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

int RemoveOne(const char *path, const struct stat *, int type, struct FTW *)
{
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void RemoveTree(const std::string &path)
{
    nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool ReadWhole(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One directory record as this independent reader sees it.
struct Record {
    bool has_end;
    std::string name;
    uint32_t offset, size, packed_size;
};

// The records the program can see, or none when it must refuse the archive.
std::vector<Record> ReadRecords(const uint8_t *data, size_t size)
{
    std::vector<Record> records;
    if (size < 16 || memcmp(data, "KDAT", 4) != 0)
        return records;
    uint64_t offset = Get32(data + 4);
    uint64_t count = Get32(data + 8) / 144;
    if (offset + count * 144 > size)
        return records;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *e = data + offset + 144 * i;
        Record r;
        const void *end = memchr(e, 0, 128);
        r.has_end = end != NULL;
        r.name.assign((const char *)e, end ? (const uint8_t *)end - e : 128);
        r.offset = Get32(e + 128);
        r.size = Get32(e + 132);
        r.packed_size = Get32(e + 136);
        records.push_back(r);
    }
    return records;
}

// The levels of a name, split at either separator, empty ones dropped: how
// the file system sees the path once the name is beneath the output folder.
std::vector<std::string> Levels(const std::string &name)
{
    std::vector<std::string> levels;
    std::string level;
    for (char c : name) {
        if (c == '\\' || c == '/') {
            if (!level.empty())
                levels.push_back(level);
            level.clear();
        } else {
            level += c;
        }
    }
    if (!level.empty())
        levels.push_back(level);
    return levels;
}

std::string Join(const std::vector<std::string> &levels, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (i ? "/" : "") + levels[i];
    return s;
}

// The bytes a record's file must hold once written, or false when no whole
// file may be written for it at all.
bool ExpectedContents(const uint8_t *data, size_t size, const Record &r, std::string *out)
{
    if (r.packed_size == 0) {
        if ((uint64_t)r.offset + r.size > size)
            return false;
        out->assign((const char *)data + r.offset, r.size);
        return true;
    }
    if ((uint64_t)r.offset + r.packed_size > size)
        return false;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = (Bytef *)(data + r.offset);
    z.avail_in = r.packed_size;
    out->clear();
    unsigned char buf[16384];
    int result;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        result = inflate(&z, Z_NO_FLUSH);
        out->append((const char *)buf, sizeof buf - z.avail_out);
    } while (result == Z_OK && out->size() <= r.size);
    inflateEnd(&z);
    return result == Z_STREAM_END && out->size() <= r.size;
}

// Everything beneath root: relative path to 'd' (folder), 'f' (plain file)
// or '?' (anything else).
void ListTree(const std::string &root, const std::string &rel, std::map<std::string, char> *tree)
{
    DIR *d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
    if (d == NULL)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
        (*tree)[r] = kind;
        if (kind == 'd')
            ListTree(root, r, tree);
    }
}

// Names in a folder (not below it).
std::set<std::string> FolderNames(const std::string &path)
{
    std::set<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == NULL)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

std::string Shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Checks what the run printed and left beneath the archive's folder.
// Returns the first problem, or an empty string.
std::string CheckRun(const uint8_t *data, size_t size, const std::string &archive_dir,
                     const std::string &archive, const std::string &out, int how, bool *completed)
{
    bool memory_fault = size >= 16 && (data[13] & 9);
    std::vector<Record> records = ReadRecords(data, size);

    if (out.compare(0, sizeof kBanner - 1, kBanner) != 0)
        return "standard output does not begin with the banner";
    std::string loading = "Loading File " + archive + " ...\n\n";
    size_t at = out.find(loading);
    if (at == std::string::npos)
        return "standard output has no \"Loading File\" line for " + archive;
    std::string rest = out.substr(at + loading.size());

    // One "Writing" line per entry, in order, for as long as the run went.
    size_t written = 0;
    for (; written < records.size(); written++) {
        const Record &r = records[written];
        if (!r.has_end)
            break;
        std::string shown = r.name;
        for (char &c : shown)
            if (c == '\\')
                c = '/';
        char head[64];
        snprintf(head, sizeof head, "%s #%zu ", r.packed_size ? "Writing Compressed File" : "Writing File",
                 written);
        std::string line = head + ("pak0/" + shown) + " ...\n";
        if (rest.compare(0, line.size(), line) != 0)
            break;
        rest.erase(0, line.size());
    }

    *completed = rest.empty();
    if (rest.empty()) {
        if (how != kEndedByReturn)
            return "the run stopped early without an ERROR line";
        if (written != records.size())
            return "the run ended normally after " + std::to_string(written) + " of " +
                   std::to_string(records.size()) + " entries";
    } else {
        if (rest.compare(0, 8, "ERROR : ") != 0)
            return "unexpected output after " + std::to_string(written) + " entries: " +
                   Shown(rest.substr(0, 200));
        if (rest.back() != '\n')
            return "the ERROR text does not end its line: " + Shown(rest);
        if (how != kEndedByExit)
            return "the program printed an ERROR line and then returned: " + Shown(rest);
        if (rest.compare(0, 25, "ERROR : Not enough memory") == 0 && !memory_fault)
            return "the program ran out of memory on an archive of " + std::to_string(size) +
                   " bytes: " + Shown(rest);
    }

    // Entries that stopped before their "Writing" line (a name that is
    // refused) leave every written entry whole; otherwise the last written
    // one may be cut.
    size_t whole = written;
    if (!rest.empty() && written > 0 && rest.compare(0, 15, "ERROR : Entry #") != 0)
        whole = written - 1;

    // The folder of the archive holds the archive, unchanged, and the
    // output folder; nothing else.
    std::set<std::string> names = FolderNames(archive_dir);
    for (const std::string &n : names)
        if (n != "pak0.dat" && n != "pak0")
            return "the run left " + Shown(n) + " beside the archive";
    std::string now;
    struct stat st;
    if (lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadWhole(archive, &now) ||
        now.size() != size || (size > 0 && memcmp(now.data(), data, size) != 0))
        return "the archive itself was changed";
    std::string root = archive_dir + "/pak0";
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "there is no output folder";

    std::set<std::string> files, folders;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < written; i++) {
        std::vector<std::string> levels = Levels(records[i].name);
        if (levels.empty())
            continue;
        std::string path = Join(levels, levels.size());
        files.insert(path);
        for (size_t n = 1; n <= levels.size(); n++)
            folders.insert(Join(levels, n));  // a name ending in a separator makes its last level
        if (i >= whole) {
            expected.erase(path);  // may be cut, empty or the earlier file
            continue;
        }
        std::string contents;
        if (!ExpectedContents(data, size, records[i], &contents))
            return "entry #" + std::to_string(i) + " " + Shown(records[i].name) +
                   " was written although its data are not in the archive or do not inflate";
        expected[path] = contents;
    }

    std::map<std::string, char> tree;
    ListTree(root, "", &tree);
    for (const auto &t : tree) {
        if (t.second == '?')
            return "the output folder holds " + Shown(t.first) + ", neither a plain file nor a folder";
        if (t.second == 'd' && !folders.count(t.first))
            return "the output folder holds a folder " + Shown(t.first) + " that no entry names";
        if (t.second == 'f' && !files.count(t.first))
            return "the output folder holds a file " + Shown(t.first) + " that no entry names";
    }
    for (const auto &e : expected) {
        auto t = tree.find(e.first);
        if (t == tree.end() || t->second != 'f')
            return "the file " + Shown(e.first) + " of a written entry is missing";
        std::string got;
        if (!ReadWhole(root + "/" + e.first, &got) || got != e.second)
            return "the file " + Shown(e.first) + " does not hold its entry's " +
                   std::to_string(e.second.size()) + " bytes (it has " + std::to_string(got.size()) + ")";
    }
    return "";
}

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

}  // namespace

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

namespace {

// Everything beneath root with each file's bytes: what a run left, to be
// compared with another run's.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, char> tree;
    ListTree(root, "", &tree);
    std::map<std::string, std::string> shot;
    for (const auto &t : tree) {
        std::string contents(1, t.second);
        std::string bytes;
        if (t.second == 'f' && ReadWhole(root + "/" + t.first, &bytes))
            contents += bytes;
        shot[t.first] = contents;
    }
    return shot;
}

// What differs between the run without workers and the run with them, or
// an empty string.
std::string CompareRuns(const std::string &plain_out, const std::map<std::string, std::string> &plain_tree,
                        const std::string &out, const std::map<std::string, std::string> &tree)
{
    if (plain_out != out) {
        size_t at = 0;
        while (at < out.size() && at < plain_out.size() && out[at] == plain_out[at])
            at++;
        size_t from = at > 100 ? at - 100 : 0;
        return "standard output differs from the run without workers at byte " + std::to_string(at) +
               ": " + Shown(out.substr(from, 300)) + "\n  without workers: " + Shown(plain_out.substr(from, 300));
    }
    for (const auto &t : plain_tree) {
        auto other = tree.find(t.first);
        if (other == tree.end())
            return "without workers the run left " + Shown(t.first) + "; with them it is missing";
        if (other->second != t.second)
            return Shown(t.first) + " differs from what the run without workers left (" +
                   std::to_string(other->second.size() - 1) + " bytes, not " +
                   std::to_string(t.second.size() - 1) + ")";
    }
    for (const auto &t : tree)
        if (!plain_tree.count(t.first))
            return "with workers the run left " + Shown(t.first) + ", which the run without them did not";
    return "";
}

}  // namespace

// One run of the child on the archive already in place, and every check of
// what it did.  *out receives its standard output.
static RunResult RunOnce(const uint8_t *data, size_t size, const std::string &work,
                         const std::vector<std::string> &chain, const std::string &archive,
                         const std::string &out_path, std::string *out)
{
    RunResult result = {false, "", false, 0, 0, false, false, 0, 0, 0};
    std::string dir = chain.back();
    memset(report, 0, sizeof *report);
    int wstatus = 0;
    if (!RunChildAndWait(&wstatus, &result.problem))
        return result;
    if (harness_child_reaped)
        harness_child_reaped();
    ChildReport r = *report;

    ReadWhole(out_path, out);
    char msg[4 * kPath];
    if (WIFSIGNALED(wstatus)) {
        snprintf(msg, sizeof msg, "the run died of signal %d", WTERMSIG(wstatus));
        result.problem = msg;
    } else if (WEXITSTATUS(wstatus) != 0 || !r.done) {
        snprintf(msg, sizeof msg, "the run ended with exit code %d before it was measured (a sanitizer's report is above)",
                 WEXITSTATUS(wstatus));
        result.problem = msg;
    } else if (r.how == kEndedByEscape) {
        result.problem = std::string("the program ") + r.escape;
    } else if (r.status != 0) {
        snprintf(msg, sizeof msg, "the program ended with exit code %d, not 0", r.status);
        result.problem = msg;
    } else if (r.heap_held != 0) {
        snprintf(msg, sizeof msg, "the program ended holding %lld bytes of heap that it had allocated%s",
                 r.heap_held, HARNESS_ASAN ? " (named above)" : "");
        result.problem = msg;
    } else if (r.leaks) {
        result.problem = "LeakSanitizer found leaks (its report is above)";
    } else {
        result.problem = CheckRun(data, size, dir, archive, *out, r.how, &result.completed);
        // Nothing beside the archive's folder chain and the harness's file.
        for (size_t i = 0; result.problem.empty() && i < chain.size(); i++) {
            std::string parent = i == 0 ? work : chain[i - 1];
            std::string own = i == 0 ? "stdout.txt" : "";
            std::string next = chain[i].substr(parent.size() + 1);
            for (const std::string &n : FolderNames(parent))
                if (n != next && n != own)
                    result.problem = "the run left " + Shown(n) + " in " + parent;
        }
    }
    if (!result.problem.empty() && !out->empty()) {
        std::string tail = out->size() > 600 ? out->substr(out->size() - 600) : *out;
        result.problem += "\n  standard output ends: " + Shown(tail);
    }
    result.ok = result.problem.empty();
    result.fault_asked = setup->fail_allocation || setup->fail_write || setup->fail_io ||
                         setup->fail_inflate || setup->fail_worker;
    result.fault_met = r.fault_met != 0;
    result.peak_rss_growth_kib = r.rss_peak_kib - r.rss_start_kib;
    result.peak_vm_growth_kib = r.vm_peak_kib - r.vm_start_kib;
    result.worker_reads = r.worker_reads;
    result.ahead_written = r.ahead_written;
    result.ahead_named = r.ahead_named;
    return result;
}

RunResult RunArchive(const uint8_t *data, size_t size)
{
    RunResult result = {false, "", false, 0, 0, false, false, 0, 0, 0};
    if (!ShareWithChildren()) {
        result.problem = "cannot share memory with the child";
        return result;
    }
    std::string work = WorkBase() + "/lumivane-fuzz.XXXXXX";
    std::vector<char> tmpl(work.begin(), work.end());
    tmpl.push_back(0);
    if (mkdtemp(tmpl.data()) == NULL) {
        result.problem = "cannot make a temporary folder in " + WorkBase() + ": " + strerror(errno);
        return result;
    }
    work = tmpl.data();

    // The archive's folder, and the chain of folders down to it.
    std::vector<std::string> chain = {work + "/t"};
    if (size >= 16 && (data[12] & 1)) {
        while (chain.back().size() < 400)
            chain.push_back(chain.back() + "/" + std::string(std::min<size_t>(60, 420 - chain.back().size() - 1), 'd'));
    }
    for (const std::string &c : chain)
        mkdir(c.c_str(), 0777);
    std::string dir = chain.back();
    std::string archive = dir + "/pak0.dat";
    std::string out_path = work + "/stdout.txt";
    FILE *f = fopen(archive.c_str(), "wb");
    if (f == NULL || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        result.problem = "cannot write the archive " + archive;
        RemoveTree(work);
        return result;
    }
    snprintf(setup->work, kPath, "%s", work.c_str());
    snprintf(setup->archive, kPath, "%s", archive.c_str());
    snprintf(setup->out, kPath, "%s", out_path.c_str());
    snprintf(setup->output_root, kPath, "%s/pak0", dir.c_str());
    setup->fail_allocation = size >= 16 && (data[13] & 1) ? (data[14] ? data[14] : 1) : 0;
    setup->fail_write = size >= 16 && (data[13] & 2) ? (data[15] ? data[15] : 1) : 0;
    setup->fail_io = size >= 16 && (data[13] & 4) ? (data[14] ? data[14] : 1) : 0;
    setup->fail_inflate = size >= 16 && (data[13] & 8);
    setup->fail_worker = size >= 16 && (data[13] & 16);
    setup->budget_kib = kBudgetKib + (long)(2 * 1040 * (uint64_t)size / 1024);

    // The run without workers first: the run with them must leave the
    // same output and the same tree, byte for byte, whatever faults it
    // meets.
    std::string plain_out;
    std::map<std::string, std::string> plain_tree;
    if (harness_compare_plain) {
        setup->plain = 1;
        result = RunOnce(data, size, work, chain, archive, out_path, &plain_out);
        if (result.ok && result.worker_reads != 0) {
            result.ok = false;
            result.problem = "with one processor the program still started workers that read the archive";
        }
        if (!result.ok) {
            result.problem = "without workers: " + result.problem;
            RemoveTree(work);
            return result;
        }
        plain_tree = Snapshot(dir);
        RemoveTree(dir + "/pak0");
    }
    setup->plain = 0;
    std::string out;
    result = RunOnce(data, size, work, chain, archive, out_path, &out);
    if (result.ok && harness_compare_plain) {
        result.problem = CompareRuns(plain_out, plain_tree, out, Snapshot(dir));
        result.ok = result.problem.empty();
    }
    RemoveTree(work);
    return result;
}
