// fuzz_target.cpp -- libFuzzer's entry into the harness.
//
// Every input runs in a child of its own (harness.h), because the program
// ends the process on every error.  libFuzzer reads the coverage of an input
// from the inline 8-bit counters of this process, and a child's counters are
// its own copy: so the child copies them into memory shared with the parent
// just before it ends, and the parent takes them back once the child is
// gone.  (libFuzzer's comparison tracing stays in the child; the dictionary
// tests/fuzz/kdat.dict stands in for what it would have learnt.)
//
// This file is built without coverage instrumentation (see CMakeLists.txt).
//
// A failed check is a crash: the problem goes to standard error and the
// process aborts, so that libFuzzer keeps the input as crash-<sha1>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "harness.h"

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak));

namespace {

struct SharedCounters {
    int filled;
    uint8_t counters[1];
};

SharedCounters *shared;
size_t counter_count;

void StartCountersAfresh()
{
    memset(__start___sancov_cntrs, 0, counter_count);
}

void HandCountersOver()
{
    memcpy(shared->counters, __start___sancov_cntrs, counter_count);
    shared->filled = 1;
}

void TakeCountersBack()
{
    if (shared->filled)
        memcpy(__start___sancov_cntrs, shared->counters, counter_count);
    shared->filled = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    HarnessExactHeapAccounting(*argv);
    if (__start___sancov_cntrs == NULL || __stop___sancov_cntrs <= __start___sancov_cntrs) {
        fprintf(stderr, "fuzz target: no coverage counters in this build\n");
        abort();
    }
    counter_count = (size_t)(__stop___sancov_cntrs - __start___sancov_cntrs);
    void *m = mmap(NULL, sizeof(SharedCounters) + counter_count, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        perror("fuzz target: mmap");
        abort();
    }
    shared = (SharedCounters *)m;
    harness_child_start = StartCountersAfresh;
    harness_child_end = HandCountersOver;
    harness_child_reaped = TakeCountersBack;
    harness_leak_check_always = false;
    if (!HarnessStartForkServer()) {
        perror("fuzz target: cannot start the fork server");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RunResult r = RunArchive(data, size);
    if (!r.ok) {
        fprintf(stderr, "\n==== unpacker fuzz check failed: %s\n", r.problem.c_str());
        abort();
    }
    return 0;
}
