// harness.h -- one hostile archive through the real extractor run, in a
// child process of its own, and what the parent then checks.
//
// RunArchive writes the input as pak0.dat into a fresh temporary folder,
// forks, and in the child calls the real entry point of unpacker (its
// main.cpp compiled with main renamed to UnpackerMain) on it, with standard
// output going to a file beside the folder.  The program ends as it always
// does: by returning, or by exit(0) from StopRun; the link wraps exit so
// that the child measures itself at that point (heap still held, leaks,
// peak memory) before it really ends.  The parent then checks:
//
//   - the child ended by the program's own return or exit, with status 0,
//     and holds no heap block at its end (every path releases what it
//     allocated) and no leak (LeakSanitizer, in sanitizer builds);
//   - the folder holds the archive, unchanged, and the output folder, and
//     nothing else; inside the output folder there is nothing that no entry
//     named, every entry that was written whole has exactly its bytes, and
//     no file or folder is anything but a plain one;
//   - standard output is the banner, the "Loading File" line, one
//     "Writing" line per entry in order, and at most one closing "ERROR : "
//     text, present exactly when the run stopped early; "Not enough
//     memory" never appears, because the child may use far more than any
//     archive of this size can justify;
//   - while the program runs, every folder it makes and every file it opens
//     for writing or removes lies inside the output folder (checked before
//     the call, so that a fault cannot write elsewhere on this machine).
//
// The header's last four bytes (its unused field, which the program never
// reads) set up the run, so that the fuzzer also reaches the paths that no
// archive alone can:
//   byte 12, bit 0: the archive lies about 420 characters deep, where long
//                   entry paths no longer fit;
//   byte 12, bit 1: the workers get a head start: once they are started,
//                   the program's own thread waits until they have done
//                   all they can without it (every other thread of the
//                   child asleep, or ten seconds), so that they run ahead
//                   of it on any machine, one processor or a busy one;
//   byte 13, bit 0: the program's allocation number byte 14 (1 when 0)
//                   fails; "Not enough memory" is then a right answer;
//   byte 13, bit 1: the program's block write number byte 15 (1 when 0)
//                   comes up short, as on a full disk;
//   byte 13, bit 2: the program's open, seek or read of the archive number
//                   byte 14 (1 when 0) fails, as on a damaged medium;
//   byte 13, bit 3: zlib runs out of memory inflating;
//   byte 13, bit 4: the workers that read ahead fail their allocations of
//                   odd sizes, their reads at odd offsets and some of their
//                   inflations, so that some entries fall back to the
//                   program's own reads and some do not; files they write
//                   ahead come up short where the last name's length is a
//                   multiple of 3, and are refused their names where it is
//                   odd.
// The faults of bits 0 to 3 are counted on the program's own thread; while
// they are set, every worker's call of that kind fails too, so that every
// entry falls back and the fault lands where it would without workers.
//
// Each archive is run twice: with one processor, where the program starts
// no workers, and with the processor count the machine gives but at least
// four, so that workers start on any machine; the second run must print
// and leave exactly what the first did.
//
// The code is in five files by role (harness_parts.h says which holds what).
#ifndef LUMIVANE_FUZZ_HARNESS_H
#define LUMIVANE_FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct RunResult {
    bool ok;
    std::string problem;      // what failed, when !ok
    bool completed;           // the program returned (no early stop)
    long peak_rss_growth_kib; // peak resident set over the child's start
    long peak_vm_growth_kib;  // peak address space over the child's start
    bool fault_asked;         // the header asks for a fault (bytes 13 to 15)
    bool fault_met;           // and the run reached the call that fails
    long worker_reads;        // reads of the archive by the workers that read ahead
    long ahead_written;       // files the workers wrote ahead of their turn
    long ahead_named;         // of those, the files that got their names
};

// Set by the fuzz target: the child calls child_start first and child_end
// just before it ends (to start its coverage afresh and hand it to the
// parent), the parent calls child_reaped once the child is gone.
extern void (*harness_child_start)(void);
extern void (*harness_child_end)(void);
extern void (*harness_child_reaped)(void);

// Whether the child runs LeakSanitizer's scan at its end even when its heap
// is back where it started (sanitizer builds; default true).  A run that
// gave back every byte it took can hold no leak: the fuzzer turns this off
// for speed, and LeakSanitizer still names the blocks of any run that did
// not give everything back.
extern bool harness_leak_check_always;

// Whether each archive is also run without workers, and the two runs
// compared (default true).
extern bool harness_compare_plain;

// Restarts the process, once, with the C library's caches of heap blocks
// and of finished threads' stacks (and their thread-local blocks) turned
// off, so that the heap a run gives back can be counted exactly.  Returns
// only when that is done already; argv is the process's.
void HarnessExactHeapAccounting(char **argv);

// Forks, while the calling process is still small, a server that forks
// the children from then on: a fork costs in proportion to the memory of
// the process that forks, and a fuzzer's grows.  Without it each child is
// forked from the caller.  Returns false when it cannot start.
bool HarnessStartForkServer();

// Runs one archive and checks everything above.
RunResult RunArchive(const uint8_t *data, size_t size);

#endif
