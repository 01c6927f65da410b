// harness_faults.cpp -- the program's calls, wrapped at link time
// (-Wl,--wrap=..., tests/fuzz/CMakeLists.txt), on their way to the real
// ones: the faults that the header's unused bytes ask for (harness.h), the
// guard that ends the child before any write outside the output folder,
// the counts of what the workers did, the processor count the program
// sees, and the points where the workers' head start is given
// (harness_head_start.cpp).  Outside the child's run every call passes
// straight on.
#include "harness_parts.h"
#include "platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

namespace harness {

std::atomic<int> in_program;
pthread_t program_thread;
char output_root[kPath];
int fail_allocation;
int fail_write;
int fail_io;
int fail_inflate;
int fail_worker;
int plain;
int head_start;
int workers_starting;
int allocations, writes, ios;

namespace {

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
    GiveWorkersTheirHeadStart();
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
    GiveWorkersTheirHeadStart();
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
}  // namespace harness

using namespace harness;

// The program's calls that end the process or change the disk, wrapped at
// link time (-Wl,--wrap=...).  Outside the child's run they pass straight on.
extern "C" {
[[noreturn]] void __real_exit(int status);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
size_t __real_fwrite(const void *data, size_t size, size_t count, FILE *stream);
size_t __real_fread(void *data, size_t size, size_t count, FILE *stream);
int __real_PlatformSeek(FILE *stream, int64_t offset, int whence);
int __real_uncompress(Bytef *dest, uLongf *dest_len, const Bytef *source, uLong source_len);
int __real_inflate(z_streamp strm, int flush);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
FILE *__real_PlatformOpenForReading(const char *path);
FILE *__real_PlatformOpenForWriting(const char *path, int *through_link);
int __real_PlatformRemoveFile(const char *path);
int __real_remove(const char *path);
int __real_PlatformMakeDir(const char *dir);
size_t __real_PlatformReadAt(PlatformReader *reader, uint64_t offset, void *buf, size_t n);
PlatformReader *__real_PlatformOpenReader(FILE *stream);
int __real_PlatformProcessorCount(void);
PlatformAheadFile *__real_PlatformWriteAhead(const char *path, const void *data, size_t size,
                                             uint64_t keep_free, int *write_failed);
PlatformAheadFile *__real_PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                            uint64_t keep_free, int *outcome);
int __real_PlatformNameAhead(PlatformAheadFile *file, const char *path);
int __real_PlatformNameAheadNew(PlatformAheadFile *file, const char *path, uint64_t *made);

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
    GiveWorkersTheirHeadStart();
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

// The reader the workers read through: opened on the program's thread just
// before it starts them.
PlatformReader *__wrap_PlatformOpenReader(FILE *stream)
{
    PlatformReader *reader = __real_PlatformOpenReader(stream);
    if (reader != NULL && in_program && head_start && OnProgramThread())
        workers_starting = 1;
    return reader;
}

// The reads of the archive at an offset: the program's own, counted with
// its other calls on the archive, and the workers'.
size_t __wrap_PlatformReadAt(PlatformReader *reader, uint64_t offset, void *buf, size_t n)
{
    if (ArchiveCallFails())
        return 0;
    if (WorkerCall())
        __atomic_fetch_add(&report->worker_reads, 1, __ATOMIC_RELAXED);
    if (WorkerCall() && (fail_io || (fail_worker && (offset & 1) && Inject())))
        return 0;
    return __real_PlatformReadAt(reader, offset, buf, n);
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

// A stored entry's file copied by the system: a read of the archive and a
// write ahead at once, failed as each of them would be (a failed read: a
// copy cut short, which leaves the entry to be read and written as any
// other).
PlatformAheadFile *__wrap_PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                            uint64_t keep_free, int *outcome)
{
    Guard("copies ahead the file", path);
    if (WorkerCall())
        __atomic_fetch_add(&report->worker_reads, 1, __ATOMIC_RELAXED);
    if (WorkerCall() && (fail_io || (fail_worker && (offset & 1) && Inject()))) {
        *outcome = kAheadCannotCopy;
        return NULL;
    }
    if (WorkerCall() && (fail_write || (fail_worker && LastNameLength(path) % 3 == 0 && Inject()))) {
        *outcome = kAheadWriteFailed;
        return NULL;
    }
    PlatformAheadFile *file = __real_PlatformCopyAhead(path, reader, offset, size, keep_free, outcome);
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
        __atomic_fetch_add(&report->ahead_named, 1, __ATOMIC_RELAXED);
    return result;
}

// A worker naming its file itself: refused by the same rule, so that the
// program's thread names or writes the file in its turn.
int __wrap_PlatformNameAheadNew(PlatformAheadFile *file, const char *path, uint64_t *made)
{
    Guard("names the file ahead", path);
    if (in_program && fail_worker && LastNameLength(path) % 2 == 1 && Inject()) {
        *made = 0;
        return -1;
    }
    int result = __real_PlatformNameAheadNew(file, path, made);
    if (result == 0 && in_program)
        __atomic_fetch_add(&report->ahead_named, 1, __ATOMIC_RELAXED);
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
