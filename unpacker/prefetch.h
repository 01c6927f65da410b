/* prefetch.h -- reading and inflating entries ahead of the writers, in
 * worker threads.
 *
 * The run's one thread still extracts the entries one after another, in
 * directory order, and is the only one that prints, makes folders or
 * writes files.  Workers take the entries ahead of it and do the part that
 * needs no one else: read an entry's data from the archive (by positioned
 * reads, so the stream's own position is never moved) and inflate a
 * compressed one, into memory.  A writer then takes the prepared bytes
 * instead of reading and inflating itself.  An entry a worker could not
 * prepare -- its data outside the archive, a block that could not be
 * allocated, a read or an inflation that did not succeed -- is simply not
 * prepared: the writer does it itself, as it would without workers, so that
 * every message comes out where it would and from the same cause.
 *
 * The bytes held by prepared entries and by entries in preparation are
 * bounded by a window (kPrefetchWindow; one entry is always let in, however
 * large), and placed in one region of that size that is used over and over
 * (block_ring.h), so a run holds at most the window, plus the largest
 * entry's blocks, more than it would without workers, however the heap
 * would have broken up.
 */
#ifndef LUMIVANE_PREFETCH_H
#define LUMIVANE_PREFETCH_H

#include <stdint.h>

#include "platform.h"

enum { kPrefetchWindow = 64 * 1024 * 1024 };

/* Starts the workers for the archive that LoadArchive opened: one for each
 * processor the process may run on, at most a few (the writer mostly waits
 * for the disk, so it needs no processor of its own).  With one processor,
 * one entry, no entry but small stored ones, or a worker that cannot be
 * started at all, nothing is started and every writer reads for itself. */
void StartPrefetch(void);

/* Stops and joins the workers and releases every prepared entry that was
 * not taken.  Called before the process ends, on every path; harmless when
 * nothing was started or it ran already. */
void StopPrefetch(void);

/* The data of entry index as a worker prepared them: the stored bytes, or
 * the inflated bytes and in *length their number (at most the entry's
 * size).  Waits while a worker is still at the entry.  Returns NULL when
 * the entry was not prepared: the caller then reads and inflates it itself.
 * Entries are taken in increasing order; one not taken before a later one
 * is never prepared.  The block is given back with ReleasePrepared.
 *
 * *ahead becomes the entry's file when a worker wrote it ahead as well
 * (PlatformWriteAhead): the caller names it in the entry's turn, or drops
 * it and writes the file itself from the block.  Files written ahead of a
 * later entry never stand in the way of the caller's own writes: once one
 * could not be written whole, none is written ahead any more, and those
 * not yet named are dropped here before the caller goes on. */
unsigned char *TakePrepared(int32_t index, uint32_t *length, PlatformAheadFile **ahead);

/* Gives a file written ahead its name, as PlatformNameAhead does (which
 * see); where names keep being refused, as in a tree extracted again over
 * itself, the workers write no more files ahead. */
int NameFileAhead(PlatformAheadFile *file, const char *path);

/* Frees a block that TakePrepared gave, making room in the window. */
void ReleasePrepared(unsigned char *data);

#endif
