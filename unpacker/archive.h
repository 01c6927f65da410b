/* archive.h -- the KDAT archive format and the reader's process-wide state
 *
 * A KDAT archive is the single-file container in which Kestovar keeps its
 * data: a 16-byte header, a directory of 144-byte records, and one data
 * region per entry, stored or zlib-compressed.  All integers are unsigned
 * 32-bit little-endian, every offset counts from the start of the file, and
 * the records are used in memory in their on-disk layout.
 */
#ifndef LUMIVANE_ARCHIVE_H
#define LUMIVANE_ARCHIVE_H

#include <stdint.h>
#include <stdio.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "records are read in place: the host must be little-endian");

struct ArchiveHeader {
    char magic[4];              /* "KDAT", no terminator */
    uint32_t directory_offset;
    uint32_t directory_length;  /* bytes; whole records only are used */
    uint32_t unused;
};

struct DirectoryEntry {
    char name[128];             /* backslash-separated, NUL-terminated */
    uint32_t data_offset;
    uint32_t size;              /* length once extracted */
    uint32_t packed_size;       /* 0: stored; else the zlib stream's length */
    uint32_t unused;
};

static_assert(sizeof(ArchiveHeader) == 16, "header record is 16 bytes");
static_assert(sizeof(DirectoryEntry) == 144, "directory record is 144 bytes");

enum { kEntrySize = 144, kNameSize = 128 };

extern FILE *archive_stream;
extern ArchiveHeader *FileHeader;
extern DirectoryEntry *Files;
extern int32_t entry_count;
extern int64_t archive_length;  /* bytes, measured when the archive is opened */

/* Opens the archive named by Filename, checks its header and reads its whole
 * directory into Files.  Prints "Loading File ..." first.  Returns only with
 * archive_stream open, FileHeader holding a KDAT header and every record of
 * Files read from the file; every failure prints one "ERROR : " line naming
 * the archive and ends the process with exit code 0. */
void LoadArchive(void);

/* Closes archive_stream and releases FileHeader and Files, whichever exist. */
void ReleaseArchive(void);

/* Ends a run that cannot go on: releases what the reader holds and ends the
 * process with exit code 0.  What was extracted stays on disk. */
[[noreturn]] void StopRun(void);

#endif
