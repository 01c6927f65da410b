/* run_progress.h -- how a long run of the archive library tells how far it
 * is: a command gives one, the library counts into it and asks it to show
 * itself now and then, and prints nothing itself.  Add may be called from
 * any thread; Show only from the thread that runs the work. */
#ifndef LUMIVANE_RUN_PROGRESS_H
#define LUMIVANE_RUN_PROGRESS_H

#include <stdint.h>

class RunProgress {
public:
    virtual ~RunProgress() = default;
    /* entries and bytes more done */
    virtual void Add(uint64_t entries, uint64_t bytes) = 0;
    /* a moment at which the run could show where it is */
    virtual void Show() = 0;
};

#endif
