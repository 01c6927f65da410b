// replay_main.cpp -- runs archives through the fuzzing harness without a
// fuzzer: the regression corpus and the seeds in `make test`, the peak
// memory test, and the coverage run of `make fuzz`.
//
//   fuzz_replay [OPTION...] PATH...
//
// A PATH is an archive or a folder of them.  Options apply to the paths
// after them:
//   --expect complete|stopped|any   how the run must end (default any)
//   --max-rss-kib N                 peak resident memory the run may add
//   --max-vm-kib N                  peak address space the run may add
//   --faults-met                    an archive named as a fault's ("fault_"
//                                   in its name) must meet the fault its
//                                   header asks for (see harness.h)
//   --show                          one line per archive, with its peaks
//   --quiet                         failures and the summary only
//   --expect-workers                fail unless the workers that read ahead
//                                   read at least once over all the archives
//                                   (they would not, were they never started)
//   --expect-ahead                  fail unless, over all the archives, some
//                                   files the workers wrote ahead got their
//                                   names and some were dropped unnamed
// Ends with the line "N passed, N failed" and exit code 1 on any failure.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "read_whole.h"

namespace {

struct Limits {
    std::string expect = "any";
    long max_rss_kib = -1;
    long max_vm_kib = -1;
    bool faults_met = false;
    bool show = false;
};

std::vector<std::string> Inputs(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {path};
    std::vector<std::string> files;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string full = path + "/" + e->d_name;
            if (e->d_name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.push_back(full);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the problem with one archive, or an empty string.
long worker_reads, ahead_written, ahead_named;

std::string Replay(const std::string &path, const Limits &limits)
{
    std::vector<uint8_t> data;
    if (!ReadWhole(path, &data))
        return "cannot read it";
    RunResult r = RunArchive(data.data(), data.size());
    worker_reads += r.worker_reads;
    ahead_written += r.ahead_written;
    ahead_named += r.ahead_named;
    if (limits.show)
        printf("     %s: %s, %zu bytes, peak +%ld KiB resident, +%ld KiB address space,"
               " %ld files written ahead, %ld named\n", path.c_str(),
               r.completed ? "completed" : "stopped", data.size(), r.peak_rss_growth_kib,
               r.peak_vm_growth_kib, r.ahead_written, r.ahead_named);
    if (!r.ok)
        return r.problem;
    // A fault asked for past the program's last call of its kind is never
    // injected, and the archive passes as the plain one does.  Other inputs
    // may ask for one by chance (an unused field set to all ones).
    bool named_fault = path.substr(path.find_last_of('/') + 1).find("fault_") != std::string::npos;
    if (limits.faults_met && named_fault && !(r.fault_asked && r.fault_met))
        return "the run never reached the call that its header asks to fail";
    if (limits.expect == "complete" && !r.completed)
        return "the run stopped early; it should have extracted every entry";
    if (limits.expect == "stopped" && r.completed)
        return "the run extracted every entry; it should have refused the archive";
    char msg[160];
    if (limits.max_rss_kib >= 0 && r.peak_rss_growth_kib > limits.max_rss_kib) {
        snprintf(msg, sizeof msg, "peak resident memory grew by %ld KiB, more than %ld",
                 r.peak_rss_growth_kib, limits.max_rss_kib);
        return msg;
    }
    if (limits.max_vm_kib >= 0 && r.peak_vm_growth_kib > limits.max_vm_kib) {
        snprintf(msg, sizeof msg, "peak address space grew by %ld KiB, more than %ld",
                 r.peak_vm_growth_kib, limits.max_vm_kib);
        return msg;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    HarnessExactHeapAccounting(argv);
    Limits limits;
    bool quiet = false;
    bool expect_workers = false, expect_ahead = false;
    int passed = 0, failed = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--expect" && i + 1 < argc) {
            // A misspelt ending would hold no run to anything.
            limits.expect = argv[++i];
            if (limits.expect != "complete" && limits.expect != "stopped" && limits.expect != "any") {
                fprintf(stderr, "fuzz_replay: --expect takes complete, stopped or any, not %s\n",
                        limits.expect.c_str());
                return 2;
            }
        } else if (a == "--max-rss-kib" && i + 1 < argc) {
            limits.max_rss_kib = atol(argv[++i]);
        } else if (a == "--max-vm-kib" && i + 1 < argc) {
            limits.max_vm_kib = atol(argv[++i]);
        } else if (a == "--faults-met") {
            limits.faults_met = true;
        } else if (a == "--show") {
            limits.show = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--expect-workers") {
            expect_workers = true;
        } else if (a == "--expect-ahead") {
            expect_ahead = true;
        } else if (a.compare(0, 2, "--") == 0) {
            fprintf(stderr, "fuzz_replay: unknown option %s\n", a.c_str());
            return 2;
        } else {
            std::vector<std::string> inputs = Inputs(a);
            if (inputs.empty()) {
                printf("FAIL %s: no archives there\n", a.c_str());
                failed++;
            }
            for (const std::string &in : inputs) {
                std::string problem = Replay(in, limits);
                if (problem.empty()) {
                    passed++;
                    if (!quiet && !limits.show)
                        printf("ok   %s\n", in.c_str());
                } else {
                    failed++;
                    printf("FAIL %s: %s\n", in.c_str(), problem.c_str());
                }
                fflush(stdout);
            }
        }
    }
    if (expect_workers && worker_reads == 0) {
        printf("FAIL: the workers never read the archive: were they started?\n");
        failed++;
    }
    if (expect_ahead && (ahead_named == 0 || ahead_written == ahead_named)) {
        printf("FAIL: of %ld files the workers wrote ahead, %ld got their names: both ways must be met\n",
               ahead_written, ahead_named);
        failed++;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
