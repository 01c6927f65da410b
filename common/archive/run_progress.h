/* run_progress.h -- how a long run of the archive library tells how far it
 * is: a command gives one, the library counts into it and asks it to show
 * itself now and then, and prints nothing itself.  Add may be called from
 * any thread; Show only from the thread that runs the work. */
#ifndef LUMIVANE_RUN_PROGRESS_H
#define LUMIVANE_RUN_PROGRESS_H

#include <stdint.h>

#include <atomic>
#include <functional>

class RunProgress {
public:
    /* entries and bytes more done */
    void Add(uint64_t entries, uint64_t bytes)
    {
        entries_done_ += entries;
        bytes_done_ += bytes;
    }
    /* a moment at which the run could show where it is */
    void Show()
    {
        if (show_)
            show_();
    }

protected:
    /* what Show does: the command's own showing, when it has one */
    std::function<void()> show_;
    std::atomic<uint64_t> entries_done_{0}, bytes_done_{0};
};

#endif
