/* reader.h -- the reader behind kdat list, test and extract.
 *
 * It reads an archive's header and directory from a ByteSource (a file, or
 * bytes in memory for the fuzzing target) and checks and streams each
 * entry's contents.  Nothing here prints or ends the process: every fault
 * comes back as text that names what is wrong, so that a caller can report
 * all of them and go on.  Archives come from anyone; no size, offset or
 * name is used before it is checked against the archive's length.
 */
#ifndef KDAT_READER_H
#define KDAT_READER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdat_format.h"
#include "platform.h"

/* Bytes at offsets, read from any thread. */
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Length() const = 0;
    /* Returns how many of the n bytes at offset were read. */
    virtual size_t ReadAt(uint64_t offset, void *buf, size_t n) const = 0;
};

/* A regular file, opened for reading; never a FIFO or a device. */
class FileSource : public ByteSource {
public:
    /* NULL, with the reason in *why, when the file cannot be opened. */
    static std::unique_ptr<FileSource> Open(const std::string &path, std::string *why);
    /* The bytes of a stream that can be read only once, from its start to
     * its end (standard input, a pipe), copied into a scratch file in the
     * system's temporary folder that the system removes itself however
     * the process ends; then a FileSource like any other, for the
     * extraction engine's workers too.  NULL, with the reason in *why
     * ("cannot be read: ...", or that the temporary folder cannot hold
     * it), when it cannot be had. */
    static std::unique_ptr<FileSource> Spooled(FILE *in, std::string *why);
    ~FileSource() override;
    uint64_t Length() const override { return length_; }
    size_t ReadAt(uint64_t offset, void *buf, size_t n) const override;
    /* Positioned reads from any thread, for the extraction engine's
     * workers too. */
    PlatformReader *Reader() const { return reader_; }

private:
    FileSource(FILE *stream, uint64_t length);
    FILE *stream_;
    FILE *spool_ = nullptr;  /* Spooled: the scratch file's other stream, kept open with it */
    uint64_t length_;
    PlatformReader *reader_;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t Length() const override { return size_; }
    size_t ReadAt(uint64_t offset, void *buf, size_t n) const override;

private:
    const uint8_t *data_;
    size_t size_;
};

struct Archive {
    uint64_t length = 0;
    ArchiveHeader header{};
    std::vector<DirectoryEntry> entries;
    uint32_t partial_record_bytes = 0;  /* directory bytes after the last whole record */
};

/* What went wrong, if anything.  unreadable: the system failed to deliver
 * bytes that the archive holds (not damage of the archive); no_memory:
 * that, for want of memory. */
struct Fault {
    std::string text;
    bool unreadable = false;
    bool no_memory = false;  /* unreadable for want of memory, which may come back */
    bool not_archive = false;  /* what was read is no KDAT archive at all (empty, or no magic) */
    explicit operator bool() const { return !text.empty(); }
};

/* Reads the header and the whole directory.  A fault's text completes
 * "ARCHIVE ...": is empty, is not a KDAT archive (both not_archive), is
 * cut short inside its header, its directory runs past the end, cannot be
 * read. */
Fault LoadDirectory(const ByteSource &source, Archive *archive);

/* The entry's name: the field up to its NUL, or all 128 bytes. */
std::string EntryName(const DirectoryEntry &entry);

/* The text with its letters folded as Windows folds a file name's, where
 * the game and unpacker.exe read an archive's names (PlatformFoldNameCase:
 * the ANSI code page's letter case, Windows-1252's on Linux).  The one fold
 * of names: every comparison of names without regard to case goes through
 * it. */
std::string FoldedCase(std::string text);

/* The name with a run of backslashes one separator and a leading one
 * dropped: what every system, unpacker and kdat extract alike, makes of
 * the levels.  Two names of one such key are one name given twice. */
std::string LevelsKey(const std::string &name);

/* A name as the game reads it, and the file it becomes on Windows, where
 * the game and unpacker.exe read names without regard to letter case: a
 * slash a backslash, LevelsKey, its letters folded (FoldedCase).  Two names
 * of one key are one file there; diff, merge, conflicts and which pair
 * entries by it. */
std::string NameKey(const std::string &name);

/* The names that are one file on Windows but not one name (NameKey
 * equal, LevelsKey apart): each as a pair of indexes into names, the later
 * with the one before it, in the order of their key and then of names. */
std::vector<std::pair<size_t, size_t>> CasePairs(const std::vector<std::string> &names);

/* The file a name becomes where this build writes it (kdat extract):
 * NameKey where the system reads names as Windows does, LevelsKey on
 * Linux, where names that differ only in letter case are two files, for
 * unpacker as for kdat. */
std::string FileKey(const std::string &name);

/* Of entries that become one file (FileKey), unpacker writes each in
 * directory order, so the later overwrites the earlier: the file holds the
 * last one's contents, under the name as the first spells it (a system
 * that ignores letter case keeps the spelling of the file first made).
 * For each of `entries` (indexes into archive, in archive order) taking
 * part (`takes_part[k]`: those that write a file), `first` and `last` are
 * the positions in `entries` of the first and the last taking part of its
 * file; an entry taking no part has its own position as both. */
struct SameFile {
    size_t first, last;
};
std::vector<SameFile> SameFiles(const Archive &archive, const std::vector<size_t> &entries,
                                const std::vector<bool> &takes_part);

/* The name made fit for one line of a terminal: control bytes as \xHH. */
std::string Printable(const std::string &text);

/* Checks that the entry's data lie inside the archive; the text completes
 * "entry #N NAME ...".  Every command that reads or keeps an entry's data
 * asks this first. */
Fault CheckDataPlace(const Archive &archive, const DirectoryEntry &entry);

/* Checks the entry's name (one that unpacker accepts) and that its data
 * lie inside the archive; the text completes "entry #N NAME ...". */
Fault CheckEntryPlace(const Archive &archive, const DirectoryEntry &entry);

/* Delivers the entry's contents in pieces to sink (which may be empty, to
 * check only), copying a stored entry and inflating a compressed one, and
 * checks a compressed stream on the way: it must be one zlib stream with a
 * good checksum that inflates to exactly the recorded size.  sink returns
 * false to stop (its own failure: the result is then a fault with text
 * "sink").  The data's place must have been checked. */
Fault StreamEntry(const ByteSource &source, const DirectoryEntry &entry,
                  const std::function<bool(const unsigned char *, size_t)> &sink);

#endif
