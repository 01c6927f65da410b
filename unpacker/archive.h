/* archive.h -- the extractor's reader of a KDAT archive and its process-wide
 * state.  The records and the name rules are in kdat_format.h. */
#ifndef LUMIVANE_ARCHIVE_H
#define LUMIVANE_ARCHIVE_H

#include <stdint.h>
#include <stdio.h>

#include "kdat_format.h"
#include "platform.h"

extern FILE *archive_stream;
extern ArchiveHeader *FileHeader;
extern DirectoryEntry *Files;
extern int32_t entry_count;
extern int64_t archive_length;  /* bytes, measured when the archive is opened */
/* The writers' positioned reads of archive_stream, once the directory is
 * in (the stream is read no other way from then on). */
extern PlatformReader *archive_reader;

/* Opens the archive named by Filename, checks its header and reads its whole
 * directory into Files.  Prints "Loading File ..." first.  Returns only with
 * archive_stream open, FileHeader holding a KDAT header and every record of
 * Files read from the file; every failure prints one "ERROR : " line naming
 * the archive and ends the process with exit code 0. */
void LoadArchive(void);

/* Stops the workers that read ahead (prefetch.h), closes archive_stream and
 * releases FileHeader and Files, whichever exist. */
void ReleaseArchive(void);

/* Ends a run that cannot go on: releases what the reader holds and ends the
 * process with exit code 0.  What was extracted stays on disk. */
[[noreturn]] void StopRun(void);

#endif
