/* progress.h -- one line on standard error that shows how far a long run is
 *
 * Shown only when standard error is a terminal (and not turned off); it is
 * rewritten in place at most a few times a second and wiped at the end, so
 * that what the command prints stays as it would be without it.  Workers
 * count their progress from any thread; only the thread that calls Show
 * writes.
 */
#ifndef KDAT_PROGRESS_H
#define KDAT_PROGRESS_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "run_progress.h"

/* Counted into as a RunProgress (Add, from any thread); Show rewrites the
 * line when the last showing is old enough. */
class Progress : public RunProgress {
public:
    Progress(bool wanted, const std::string &verb, uint64_t entries, uint64_t bytes);
    ~Progress() { Finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    /* Wipes the line; nothing is shown after it. */
    void Finish();

private:
    void ShowLine();

    bool shown_ = false;
    bool on_;
    std::string verb_;
    uint64_t entries_, bytes_;
    uint32_t start_, last_ = 0;
    uint32_t interval_;
    size_t width_ = 0;
};

#endif
