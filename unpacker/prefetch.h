/* prefetch.h -- the extraction engine (common/engine/engine.h) in
 * unpacker's run: workers read and inflate entries ahead of the writers,
 * and write the files of large ones ahead of their turn.
 *
 * The run's one thread still extracts the entries one after another, in
 * directory order, and is the only one that prints, makes folders or
 * names files.  Each writer takes its entry once (TakeEntry) and gives it
 * back once (GiveEntry); an entry the workers did not prepare, it reads
 * and inflates itself, exactly as without them.
 */
#ifndef LUMIVANE_PREFETCH_H
#define LUMIVANE_PREFETCH_H

#include <stdint.h>

#include "engine.h"

/* Starts the workers for the archive that LoadArchive opened, when they
 * have something to do: with one processor, one entry, no entry but small
 * stored ones, or no worker that could be started, nothing is started and
 * every writer reads for itself. */
void StartPrefetch(void);

/* Stops and joins the workers and gives back everything they hold ahead:
 * blocks, the region, files written ahead and not yet named.  Called
 * before the process ends, on every path, and by a writer whose step
 * failed for want of what they held (PrefetchHoldsMemory,
 * PrefetchHoldsFiles); harmless when nothing runs.  Nothing is started
 * again. */
void StopPrefetch(void);

/* Entry index as the workers prepared it (engine.h: Prepared); entries are
 * taken in increasing order.  Nothing is prepared when no workers run. */
void TakeEntry(int32_t index, Prepared *p);

/* Gives back what TakeEntry gave: its block, and its file when the writer
 * did not name it. */
void GiveEntry(Prepared *p);

/* Whether the workers hold memory, or files written ahead (and with them
 * descriptors, inodes and disk blocks), that a writer's step may have
 * lacked. */
int PrefetchHoldsMemory(void);
int PrefetchHoldsFiles(void);

#endif
