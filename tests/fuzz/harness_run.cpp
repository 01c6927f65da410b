// harness_run.cpp -- RunArchive (harness.h): the case set up from the
// header's unused bytes (how deep the archive lies, which call fails), the
// archive written into a fresh temporary folder, the run without workers
// and the run as the machine is, and what each left checked.
#include "harness.h"
#include "harness_parts.h"
#include "prefetch.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace harness;

namespace {

// Address space the child may add beyond the archive's own share: a few
// blocks and stacks of its own, the window of entries read ahead and the
// stacks of the workers that fill it.
const long kBudgetKib = 64 * 1024 + (long)(EngineLimits().window / 1024) + 8 * 12 * 1024;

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
    setup->head_start = size >= 16 && (data[12] & 2);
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
