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
    ~FileSource() override;
    uint64_t Length() const override { return length_; }
    size_t ReadAt(uint64_t offset, void *buf, size_t n) const override;
    /* Positioned reads from any thread, for the extraction engine's
     * workers too. */
    PlatformReader *Reader() const { return reader_; }

private:
    FileSource(FILE *stream, uint64_t length);
    FILE *stream_;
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
    explicit operator bool() const { return !text.empty(); }
};

/* Reads the header and the whole directory.  A fault's text completes
 * "ARCHIVE ...": is empty, is not a KDAT archive, is cut short inside its
 * header, its directory runs past the end, cannot be read. */
Fault LoadDirectory(const ByteSource &source, Archive *archive);

/* The entry's name: the field up to its NUL, or all 128 bytes. */
std::string EntryName(const DirectoryEntry &entry);

/* The file a name becomes on Windows, where the game and unpacker.exe read
 * names without regard to letter case: letters folded, a run of
 * backslashes one separator, a leading one dropped.  Two names of one key
 * are one file there. */
std::string NameKey(const std::string &name);

/* The name made fit for one line of a terminal: control bytes as \xHH. */
std::string Printable(const std::string &text);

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
