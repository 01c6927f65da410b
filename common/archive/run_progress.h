/* run_progress.h -- how a long run of the archive library tells how far it
 * is: a command gives one, the library counts into it and asks it to show
 * itself now and then, and prints nothing itself.  Add may be called from
 * any thread; Show only from the thread that runs the work.
 *
 * A program that runs commands on a thread of its own (the archive
 * window) watches them through a RunWatch set on that thread before the
 * command starts (RunProgress::WatchThisThread): every RunProgress made on
 * the thread then counts into it as well, and the window reads it from its
 * own thread.  Its stop ends the run at the next moment the library would
 * show where it is, between two entries: test and extract take no further
 * entry (what is extracted is whole, as after Ctrl-C), and a run of the
 * writer fails as on a full disk (the old archive left as it was).  Where
 * no thread is watched, as in kdat, nothing here does anything.
 */
#ifndef LUMIVANE_RUN_PROGRESS_H
#define LUMIVANE_RUN_PROGRESS_H

#include <stdint.h>

#include <atomic>
#include <functional>

/* What the watching thread reads, and the stop it may ask for. */
struct RunWatch {
    std::atomic<uint64_t> entries{0}, bytes{0};            /* the run's totals */
    std::atomic<uint64_t> entries_done{0}, bytes_done{0};  /* how far it is */
    std::atomic<bool> stop{false};                         /* set to end the run */
};

class RunProgress {
public:
    RunProgress() : watch_(Watched()) {}

    /* The runs made on this thread from now on count into watch (null: no
     * more). */
    static void WatchThisThread(RunWatch *watch) { Watched() = watch; }

    /* entries and bytes more done */
    void Add(uint64_t entries, uint64_t bytes)
    {
        entries_done_ += entries;
        bytes_done_ += bytes;
        if (watch_ != nullptr) {
            watch_->entries_done += entries;
            watch_->bytes_done += bytes;
        }
    }
    /* a moment at which the run could show where it is */
    void Show()
    {
        if (show_)
            show_();
    }
    /* Whether the run is asked to end at this moment (only at one where it
     * would Show). */
    bool Stopped() const { return watch_ != nullptr && watch_->stop.load(); }

protected:
    /* The run's totals, for the watching thread: a new run starts from
     * nothing done. */
    void Totals(uint64_t entries, uint64_t bytes)
    {
        if (watch_ != nullptr) {
            watch_->entries_done = 0;
            watch_->bytes_done = 0;
            watch_->entries = entries;
            watch_->bytes = bytes;
        }
    }

    /* what Show does: the command's own showing, when it has one */
    std::function<void()> show_;
    std::atomic<uint64_t> entries_done_{0}, bytes_done_{0};

private:
    static RunWatch *&Watched()
    {
        thread_local RunWatch *watch = nullptr;
        return watch;
    }
    RunWatch *watch_;
};

#endif
