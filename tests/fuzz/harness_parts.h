// harness_parts.h -- what the fuzzing harness's own files share; the
// contract with its users is harness.h.
//
// The harness is in five parts, one file each:
//   harness_faults.cpp  the program's calls wrapped at link time: the faults
//                       the header asks for, the guard that keeps every
//                       write inside the output folder, and what the
//                       workers did;
//   harness_head_start.cpp  the program's thread waiting, once, for the
//                       workers to do what they can;
//   harness_child.cpp   the child: its run of the program, its measurement
//                       of itself at the end, and how the parent starts it
//                       (a fork, or the fork server);
//   harness_oracle.cpp  the parent's checks of what one run printed and
//                       left, and of two runs against each other;
//   harness_run.cpp     RunArchive: the case set up from the header's bytes,
//                       the folders and the archive laid out, both runs.
//
// The parent fills ChildSetup before each run; the child copies what the
// wrapped calls need into the plain variables below, so that a call on the
// program's path reads no shared memory, and reports in ChildReport.  Both
// live in one mapping that the fork shares.
#ifndef LUMIVANE_FUZZ_HARNESS_PARTS_H
#define LUMIVANE_FUZZ_HARNESS_PARTS_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "read_whole.h"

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

namespace harness {

enum { kPath = 1024 };
// How the child's run ended: the program returned, it called exit, or the
// guard stopped a call outside the output folder.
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
    int head_start;  // the workers get a head start (harness_faults.cpp)
    long budget_kib;
};

extern ChildReport *report;
extern ChildSetup *setup;

// ---- the child's state (harness_child.cpp sets it, the wrapped calls read it)
// Only fixed buffers: the child measures its heap, so the harness must not
// hold any of it there.
// Read by the program's workers too, and cleared by the main thread when
// the run ends while they may still be running (a call outside the folder).
extern std::atomic<int> in_program;
extern pthread_t program_thread;  // the one that runs the program's entry point
extern char output_root[kPath];   // absolute path of the output folder, no trailing slash
extern int fail_allocation;       // the program's allocation that fails (1: the first), 0: none
extern int fail_write;            // the program's block write that comes up short, 0: none
extern int fail_io;               // the program's open, seek or read of the archive that fails, 0: none
extern int fail_inflate;          // nonzero: zlib runs out of memory
extern int fail_worker;           // nonzero: the workers meet faults that depend on the call alone
extern int plain;
extern int head_start;            // nonzero: the workers get a head start
extern int workers_starting;      // the workers were just started; their head start is due
extern int allocations, writes, ios;

// ---- harness_child.cpp --------------------------------------------------------
// Ends the child's run: measures it into *report and leaves by _exit.
[[noreturn]] void EndChild(int how, int status);
// Maps the shared memory (once); false when it cannot.
bool ShareWithChildren();
// Runs the child for the setup in shared memory; *wstatus is its wait status.
bool RunChildAndWait(int *wstatus, std::string *problem);

// ---- harness_head_start.cpp ---------------------------------------------------
// Called first by the wrapped calls of the program's own thread: once the
// workers are started, and the run asks for it, waits until they sleep.
void GiveWorkersTheirHeadStart();

// ---- harness_oracle.cpp -------------------------------------------------------
// What the run printed and left beneath the archive's folder: the first
// problem, or an empty string.  *completed: the run extracted every entry.
std::string CheckRun(const uint8_t *data, size_t size, const std::string &archive_dir,
                     const std::string &archive, const std::string &out, int how, bool *completed);
// Everything beneath root with each file's bytes.
std::map<std::string, std::string> Snapshot(const std::string &root);
// What differs between the run without workers and the run with them, or
// an empty string.
std::string CompareRuns(const std::string &plain_out, const std::map<std::string, std::string> &plain_tree,
                        const std::string &out, const std::map<std::string, std::string> &tree);
// Names in a folder (not below it).
std::set<std::string> FolderNames(const std::string &path);
// s with every byte outside printable ASCII, and the backslash, as \xNN.
std::string Shown(const std::string &s);

}  // namespace harness

#endif
