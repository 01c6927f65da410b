/* kdat_format.h -- the KDAT archive format, shared by every program that reads
 * or writes one
 *
 * A KDAT archive is the single-file container in which Kestovar keeps its
 * data: a 16-byte header, a directory of 144-byte records, and one data
 * region per entry, stored or zlib-compressed.  All integers are unsigned
 * 32-bit little-endian, every offset counts from the start of the file, and
 * the records are used in memory in their on-disk layout.
 *
 * Besides the records, this is where the rules live that decide whether an
 * entry can be written to disk at all: archives come from anyone, so every
 * name is checked before it becomes a path, on every platform alike.
 */
#ifndef LUMIVANE_KDAT_FORMAT_H
#define LUMIVANE_KDAT_FORMAT_H

#include <stddef.h>
#include <stdint.h>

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

enum { kHeaderSize = 16, kEntrySize = 144, kNameSize = 128 };

/* Nonzero when the name (NUL-terminated) can be written without leaving
 * the output folder on any platform: no colon, and no level made only of
 * dots and blanks, whether levels are split by backslashes or by slashes. */
int IsSafeEntryName(const char *name);

/* Nonzero when a level of the name (split as above) would open a device on
 * Windows instead of a file: its part before the first dot, trailing dots
 * and blanks taken off, is CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, COM or
 * LPT with a superscript 1, 2 or 3 (as the ANSI code page spells them),
 * CONIN$ or CONOUT$, in any letter case.  Refused on every platform, so that
 * one archive gives one tree everywhere. */
int NamesDevice(const char *name);

/* Why a directory record's name cannot be written, or NULL when it can: the
 * 128-byte field has no terminator, the name leads outside the output
 * folder, or it names a device.  The text completes "entry NAME ...". */
const char *EntryNameFault(const char name[kNameSize]);

/* Why an entry of this name cannot be extracted as a file, or NULL when
 * unpacker accepts it: what EntryNameFault refuses, an empty name or one
 * that ends in a backslash (it names the folder, not a file in it), and a
 * slash, which unpacker makes no folder for and which only some systems
 * read as a separator.  The text completes "entry NAME ...". */
const char *ExtractableNameFault(const char name[kNameSize]);

/* Why a file's name, as it would be stored (length bytes, levels split by
 * backslashes, no NUL), cannot be an entry that unpacker accepts, or NULL:
 * the field holds at most 127 bytes, and ExtractableNameFault must find
 * nothing.  The text completes "NAME ...". */
const char *StorableNameFault(const char *name, size_t length);

/* Why Windows could not give a file this name (NUL-terminated, levels
 * split by backslashes), or NULL when it could: a character no Windows
 * file name holds (" * < > ? | and the control characters, TAB among
 * them), or a level that ends in a dot or a blank, which Windows trims
 * away.  unpacker.exe stops at such an entry, unable to open its file, so
 * kdat packs none; an archive made elsewhere may hold one.  The text
 * completes "NAME ...". */
const char *WindowsNameFault(const char *name);

/* The number of whole records in a directory of this many bytes; a last,
 * partial record is not part of it. */
uint32_t DirectoryEntryCount(uint32_t directory_length);

/* Offsets are 32-bit: an archive holds at most this many bytes, its
 * directory included. */
const uint64_t kLargestArchive = 0xFFFFFFFFull;

/* Whether an archive whose header and data take data_end bytes, followed by
 * a directory of entries records, stays within limit bytes (kLargestArchive
 * but where a test lowers it). */
bool ArchiveFits(uint64_t data_end, uint64_t entries, uint64_t limit);

/* The largest number of bytes a zlib stream of packed_size bytes can
 * inflate to: deflate packs at most 1032 bytes into one. */
uint64_t InflateBound(uint32_t packed_size);

#endif
