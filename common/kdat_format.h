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

/* The four bytes every archive begins with, no terminator. */
extern const char kArchiveMagic[4];

/* Whether bytes (at least 4 of them) begin with the magic: the one check
 * that a file is a KDAT archive, byte for byte and case-sensitively. */
bool HasArchiveMagic(const void *bytes);

/* Bytes of the archive an entry's data take: its packed stream, or its
 * stored bytes. */
inline uint64_t RegionLength(uint32_t size, uint32_t packed_size)
{
    return packed_size != 0 ? packed_size : size;
}
inline uint64_t RegionLength(const DirectoryEntry &e)
{
    return RegionLength(e.size, e.packed_size);
}

/* Whether the region [offset, offset + length) lies inside an archive of
 * archive_length bytes: an entry whose data run past the end is never
 * read, so no file is written from bytes that are not there. */
inline bool RegionInside(uint64_t offset, uint64_t length, uint64_t archive_length)
{
    return offset + length <= archive_length;
}
inline bool DataInside(const DirectoryEntry &e, uint64_t archive_length)
{
    return RegionInside(e.data_offset, RegionLength(e), archive_length);
}

/* The uses a name can be put to, each holding it to the rules of the one
 * before and some more:
 *   kNameWritten    unpacker writes it: it ends within its 128 bytes, leads
 *                   nowhere outside the output folder (no colon, no level
 *                   made only of dots and blanks, whether levels are split
 *                   by backslashes or by slashes), and names no device on
 *                   Windows (a level whose part before its first dot,
 *                   trailing dots and blanks taken off, is CON, PRN, AUX,
 *                   NUL, COM1-COM9, LPT1-LPT9, COM or LPT with a
 *                   superscript 1, 2 or 3 as the ANSI code page spells
 *                   them, CONIN$ or CONOUT$, in any letter case) -- refused
 *                   on every platform, so that one archive gives one tree
 *                   everywhere;
 *   kNameExtracted  kdat extracts it: and it names a file (not empty, not
 *                   ending in a backslash, which names the folder) with
 *                   backslashes only (a slash, which unpacker makes no
 *                   folder for, only some systems read as a separator);
 *   kNameStored     kdat stores it: and it fits the field, at most 127
 *                   bytes and no NUL among them. */
enum NameUse { kNameWritten, kNameExtracted, kNameStored };

/* The text NameFault gives a name that has no end within its field. */
extern const char kNameHasNoEnd[];

/* Why the name cannot be put to that use, or NULL when it can.  name is
 * length bytes: a directory record's field (128 bytes, NUL-terminated
 * within them or not), or a name to be stored.  The text completes "entry
 * NAME ..." and is one of the program's own, never built from the name. */
const char *NameFault(const char *name, size_t length, enum NameUse use);

/* Why Windows could not give a file this name (NUL-terminated, levels
 * split by backslashes), or NULL when it could: a character no Windows
 * file name holds (" * < > ? | and the control characters, TAB among
 * them), or a level that ends in a dot or a blank, which Windows trims
 * away.  unpacker.exe stops at an entry of the first kind, unable to open
 * its file, and writes one of the second under another name ("dot." as
 * "dot"), so kdat packs none, and kdat.exe extracts none; an archive made
 * elsewhere may hold one.  The text completes "NAME ...". */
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

/* The room to inflate an entry into: its recorded size, or what its stream
 * could ever give when that is less, and one byte more, which only a stream
 * that holds more than the recorded size fills (one cut off at the
 * recorded size asks for input instead).  May pass what a 32-bit process
 * can allocate: the caller checks that it fits a size_t. */
uint64_t InflateCapacity(uint32_t size, uint32_t packed_size);

#endif
