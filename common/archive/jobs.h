/* jobs.h -- how many threads a run of the archive library uses. */
#ifndef LUMIVANE_ARCHIVE_JOBS_H
#define LUMIVANE_ARCHIVE_JOBS_H

#include "platform.h"

/* jobs as given (0: one per processor the process may run on, which
 * taskset narrows), at least 1. */
inline int ThreadCount(int jobs)
{
    if (jobs > 0)
        return jobs;
    int processors = PlatformProcessorCount();
    return processors > 0 ? processors : 1;
}

#endif
