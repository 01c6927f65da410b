/* reader.cpp -- header, directory and entry checks of the kdat reader */
#include "reader.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <new>

#include "platform.h"
#include "sizes.h"

// Reads kdat archives through a ByteSource and hands back what is wrong as a Fault. FileSource
// serves a regular file or a spooled stream and MemorySource a block of memory; both answer a
// positioned read with the number of bytes delivered. LoadDirectory comes first, since it fills
// the Archive whose length and entries the place checks and SameFiles use. StreamEntry then reads
// at an entry's recorded offset without testing it again, so CheckDataPlace or CheckEntryPlace
// must have passed. The key functions decide which names count as one.
std::unique_ptr<FileSource> FileSource::Open(const std::string &path, std::string *why)
{
    FILE *stream = PlatformOpenForReading(path.c_str());
    if (stream == NULL) {
        int kind = PlatformPathKind(path.c_str(), NULL);
        *why = kind == kTreeMissing ? "does not exist"
             : kind == kTreeFolder  ? "is a folder, not an archive"
             : kind == kTreeOther   ? "is not a regular file"
                                    : "cannot be opened for reading";
        return NULL;
    }
    int64_t length = -1;
    // The length stays -1 when the seek fails, so the one test below covers a failed seek and a
    // failed tell.
    if (PlatformSeek(stream, 0, SEEK_END) == 0)
        length = PlatformTell(stream);
    if (length < 0) {
        fclose(stream);
        *why = "has no length that can be read";
        return NULL;
    }
    // From here the source owns the stream, and the early return below closes it through the
    // destructor.
    std::unique_ptr<FileSource> source(new FileSource(stream, (uint64_t)length));
    if (source->Reader() == nullptr) {
        *why = "cannot be opened for reading at an offset";
        return nullptr;
    }
    return source;
}

// A pipe cannot be asked for its length or read at offsets, so the bytes are counted while they
// are copied. The scratch file has two streams: the source reads through one and keeps the other
// in spool_.
std::unique_ptr<FileSource> FileSource::Spooled(FILE *in, std::string *why)
{
    char folder[kLongPathSize];
    if (PlatformTempFolder(folder, sizeof folder) != 0) {
        *why = "cannot be held: the temporary folder's path is too long";
        return nullptr;
    }
    FILE *write = NULL, *read = NULL;
    std::string beside = std::string(folder) + kPathSep + "kdat-input";
    if (PlatformCreateScratchBeside(beside.c_str(), &write, &read) != 0) {
        *why = std::string("cannot be held: no temporary file can be made in ") + folder;
        return nullptr;
    }
    std::vector<char> buffer(1 << 16);
    uint64_t length = 0;
    size_t n;
    bool kept = true;
    while (kept && (n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        kept = fwrite(buffer.data(), 1, n, write) == n;
        length += n;
    }
    // Taken at once, because building the message below may change errno.
    int reason = errno;
    // fread gives 0 both at the end of the input and on an error; only ferror tells them apart.
    if (kept && ferror(in)) {
        *why = std::string("cannot be read: ") + strerror(reason);
    } else if (!kept || fflush(write) != 0) {
        *why = std::string("cannot be held in a temporary file in ") + folder + ": " + strerror(errno);
        kept = false;
    } else {
        std::unique_ptr<FileSource> source(new FileSource(read, length));
        // Set before the reader is checked, so that the destructor closes both streams if that
        // check fails.
        source->spool_ = write;
        if (source->Reader() == nullptr) {
            *why = "cannot be opened for reading at an offset";
            return nullptr;
        }
        return source;
    }
    fclose(read);
    fclose(write);
    return nullptr;
}

// The reader may come out null; Open and Spooled test Reader() before they give the source to
// anyone.
FileSource::FileSource(FILE *stream, uint64_t length)
    : stream_(stream), length_(length), reader_(PlatformOpenReader(stream))
{
}

FileSource::~FileSource()
{
    // The reader was made from stream_, so it is closed before the stream is.
    if (reader_ != nullptr)
        PlatformCloseReader(reader_);
    fclose(stream_);
    if (spool_ != nullptr)
        fclose(spool_);
}

size_t FileSource::ReadAt(uint64_t offset, void *buf, size_t n) const
{
    return reader_ != nullptr ? PlatformReadAt(reader_, offset, buf, n) : 0;
}

// Gives what there is from offset on: with 10 bytes held, 5 asked for at offset 8 give 2, and at
// offset 10 give 0. The offset is tested first, or the subtraction would wrap.
size_t MemorySource::ReadAt(uint64_t offset, void *buf, size_t n) const
{
    if (offset >= size_)
        return 0;
    size_t have = (size_t)(size_ - offset);
    if (n > have)
        n = have;
    memcpy(buf, data_ + offset, n);
    return n;
}

static Fault Damage(const std::string &text)
{
    Fault f;
    f.text = text;
    return f;
}

static Fault Unreadable(const std::string &text)
{
    Fault f;
    f.text = text;
    f.unreadable = true;
    return f;
}

/* what = "inflated" or "read" */
static Fault NoMemory(const char *what = "inflated")
{
    // Built on Unreadable so that both flags are set: a caller that tests only unreadable still
    // does not take this for damage.
    Fault f = Unreadable(std::string("cannot be ") + what + ": not enough memory");
    f.no_memory = true;
    return f;
}

/* Bytes that are no archive of this format at all: nothing to call
 * damaged. */
static Fault NotArchive(const char *text)
{
    Fault f;
    f.text = text;
    f.not_archive = true;
    return f;
}

// On a fault the entries are left empty, so no caller sees a partly read table. The magic is
// tested before the header's length, so a short file that starts with it is called cut short, not
// a foreign file.
Fault LoadDirectory(const ByteSource &source, Archive *archive)
{
    archive->length = source.Length();
    archive->entries.clear();
    if (archive->length == 0)
        return NotArchive("is empty");
    size_t want = archive->length < kHeaderSize ? (size_t)archive->length : (size_t)kHeaderSize;
    memset(&archive->header, 0, sizeof archive->header);
    if (source.ReadAt(0, &archive->header, want) != want)
        return Unreadable("cannot be read");
    if (want < 4 || !HasArchiveMagic(archive->header.magic))
        return NotArchive("is not a KDAT archive");
    if (want < kHeaderSize)
        return Damage("is cut short inside its header");
    uint32_t count = DirectoryEntryCount(archive->header.directory_length);
    // Worked out in 64 bits, as is the sum below: in 32 bits a large offset plus the table could
    // wrap and pass the test.
    uint64_t table = (uint64_t)count * kEntrySize;
    /* checked before anything is allocated: the table is never larger than
     * the file */
    if ((uint64_t)archive->header.directory_offset + table > archive->length)
        return Damage("is damaged: its directory runs past the end of the file");
    archive->partial_record_bytes = archive->header.directory_length - (uint32_t)table;
    archive->entries.resize(count);
    if (table != 0 &&
        source.ReadAt(archive->header.directory_offset, archive->entries.data(), (size_t)table) != table) {
        archive->entries.clear();
        return Unreadable("cannot be read");
    }
    return Fault();
}

std::string EntryName(const DirectoryEntry &entry)
{
    // A name that fills the whole field has no NUL, so the search must stop at kNameSize.
    const void *end = memchr(entry.name, 0, kNameSize);
    size_t n = end ? (size_t)((const char *)end - entry.name) : (size_t)kNameSize;
    return std::string(entry.name, n);
}

std::string FoldedCase(std::string text)
{
    PlatformFoldNameCase(&text[0], text.size());
    return text;
}

std::string LevelsKey(const std::string &name)
{
    std::string k;
    for (char c : name) {
        // Drops a backslash at the start or after another: \\a\\b becomes a\b. A single one at the
        // end is kept.
        if (c == '\\' && (k.empty() || k.back() == '\\'))
            continue;
        k += c;
    }
    return k;
}

std::string NameKey(const std::string &name)
{
    std::string slashes = name;
    // Done before LevelsKey, which knows only backslashes: A//b becomes A\\b, then A\b, and so
    // shares its key with a\B.
    std::replace(slashes.begin(), slashes.end(), '/', '\\');
    return FoldedCase(LevelsKey(slashes));
}

std::vector<std::pair<size_t, size_t>> CasePairs(const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, size_t>> keys;
    for (size_t i = 0; i < names.size(); i++)
        keys.emplace_back(NameKey(names[i]), i);
    // Brings equal keys together, in index order. Only neighbours are compared, so A, a, A give
    // the pairs (0, 1) and (1, 2), while A, A, a give only (1, 2).
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t k = 1; k < keys.size(); k++)
        if (keys[k].first == keys[k - 1].first && LevelsKey(names[keys[k].second]) != LevelsKey(names[keys[k - 1].second]))
            pairs.emplace_back(keys[k - 1].second, keys[k].second);
    return pairs;
}

std::string FileKey(const std::string &name)
{
    return PlatformWindowsFileNames() ? NameKey(name) : LevelsKey(name);
}

std::vector<SameFile> SameFiles(const Archive &archive, const std::vector<size_t> &entries,
                                const std::vector<bool> &takes_part)
{
    std::vector<SameFile> same(entries.size());
    std::map<std::string, SameFile> files;
    for (size_t k = 0; k < entries.size(); k++) {
        same[k] = SameFile{k, k};
        if (!takes_part[k])
            continue;
        // emplace leaves an entry already there alone, so first stays at the earliest position
        // while last moves on with each match.
        auto placed = files.emplace(FileKey(EntryName(archive.entries[entries[k]])), SameFile{k, k});
        placed.first->second.last = k;
    }
    // A second pass, because last is known only after all entries are seen: names a, b, a give {0,
    // 2}, {1, 1}, {0, 2}.
    for (size_t k = 0; k < entries.size(); k++)
        if (takes_part[k])
            same[k] = files[FileKey(EntryName(archive.entries[entries[k]]))];
    return same;
}

std::string Printable(const std::string &text)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes. A newline
    // comes out as \x0A.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

Fault CheckDataPlace(const Archive &archive, const DirectoryEntry &entry)
{
    if (!DataInside(entry, archive.length))
        return Damage("has its data past the end of the archive");
    return Fault();
}

Fault CheckEntryPlace(const Archive &archive, const DirectoryEntry &entry)
{
    // The name is judged first, so an entry with both faults is reported for its name.
    if (const char *why = NameFault(entry.name, kNameSize, kNameExtracted))
        return Damage(why);
    return CheckDataPlace(archive, entry);
}

enum { kPiece = 256 * 1024 };

static Fault StreamStored(const ByteSource &source, const DirectoryEntry &entry,
                          const std::function<bool(const unsigned char *, size_t)> &sink)
{
    if (!sink)
        return Fault();  /* its place is all there is to check */
    /* no larger than the entry: a small one is most of an archive's, and a
     * whole piece for each would be cleared and faulted in for nothing */
    std::vector<unsigned char> piece;
    try {
        piece.resize((size_t)std::min<uint64_t>(kPiece, std::max<uint64_t>(entry.size, 1)));
    } catch (const std::bad_alloc &) {
        return NoMemory("read");  /* said, not the end of the process */
    }
    uint64_t done = 0;
    while (done < entry.size) {
        // The last piece may be short: 300000 bytes go out as 262144 and then 37856.
        size_t n = (size_t)std::min<uint64_t>(piece.size(), entry.size - done);
        if (source.ReadAt(entry.data_offset + done, piece.data(), n) != n)
            return Unreadable("cannot be read");
        if (!sink(piece.data(), n))
            return Damage("sink");
        done += n;
    }
    return Fault();
}

// A packed_size of 0 marks a stored entry. Pieces reach the sink before the stream's end and
// checksum are seen, so what it received counts only once the returned Fault is empty.
Fault StreamEntry(const ByteSource &source, const DirectoryEntry &entry,
                  const std::function<bool(const unsigned char *, size_t)> &sink)
{
    if (entry.packed_size == 0)
        return StreamStored(source, entry, sink);
    if (entry.size > InflateBound(entry.packed_size))
        return Damage("claims " + std::to_string(entry.size) + " bytes, more than its " +
                      std::to_string(entry.packed_size) + "-byte stream can hold");

    z_stream z;
    // Null allocator fields make zlib use its own, and avail_in at 0 makes the first turn of the
    // loop fetch input.
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return NoMemory();
    std::vector<unsigned char> in, out;
    try {
        in.resize((size_t)std::min<uint64_t>(kPiece, std::max<uint64_t>(entry.packed_size, 1)));
        out.resize(kPiece);
    } catch (const std::bad_alloc &) {
        // inflateInit has succeeded by now, so this return must free its state; the loop leaves by
        // break to reach the inflateEnd after it.
        inflateEnd(&z);
        return NoMemory();  /* said, not the end of the process */
    }
    uint64_t read = 0, produced = 0;
    Fault fault;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        // New input is fetched only when the last is used up. If none is left and the stream has
        // not ended, it is cut short.
        if (z.avail_in == 0) {
            if (read == entry.packed_size) {
                fault = Damage("has a compressed stream that is cut short");
                break;
            }
            size_t n = (size_t)std::min<uint64_t>(in.size(), entry.packed_size - read);
            if (source.ReadAt(entry.data_offset + read, in.data(), n) != n) {
                fault = Unreadable("cannot be read");
                break;
            }
            read += n;
            z.next_in = in.data();
            z.avail_in = (uInt)n;
        }
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_MEM_ERROR) {
            fault = NoMemory();
            break;
        }
        // Z_BUF_ERROR only means that this call could make no progress; the next turn brings fresh
        // output room and, if needed, input. Other codes, such as a wanted dictionary, end the
        // run.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            fault = Damage("has bad compressed data");
            break;
        }
        size_t n = out.size() - z.avail_out;
        produced += n;
        // Tested before the sink is called, so it never receives more than entry.size bytes in
        // all.
        if (produced > entry.size) {
            fault = Damage("holds more than its recorded " + std::to_string(entry.size) + " bytes");
            break;
        }
        if (n && sink && !sink(out.data(), n)) {
            fault = Damage("sink");
            break;
        }
    }
    inflateEnd(&z);
    // Only a total that is too small gets here, and an earlier fault is kept, as it names the real
    // cause.
    if (!fault && produced != entry.size)
        fault = Damage("inflates to " + std::to_string(produced) + " bytes, not its recorded " +
                       std::to_string(entry.size));
    return fault;
}
