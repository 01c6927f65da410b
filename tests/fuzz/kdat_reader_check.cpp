// kdat_reader_check.cpp -- the checks of the kdat reader's fuzz target
#include "kdat_reader_check.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "pattern.h"
#include "reader.h"

namespace {

enum { kMaxEntries = 64, kMaxInflate = 4 << 20 };

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

}  // namespace

std::string CheckReaderInput(const uint8_t *data, size_t size)
{
    MemorySource source(data, size);
    Archive archive;
    Fault f = LoadDirectory(source, &archive);
    if (f.unreadable)
        return "bytes in memory were called unreadable: " + f.text;
    if (f)
        return "";
    if (size < kHeaderSize || !HasArchiveMagic(data))
        return "a directory was loaded from what is no KDAT header";
    uint32_t length = archive.header.directory_length;
    if (archive.entries.size() != length / kEntrySize)
        return "the directory has the wrong number of records";
    if ((uint64_t)archive.header.directory_offset + archive.entries.size() * kEntrySize > size)
        return "a directory past the end of the input was loaded";
    if (!archive.entries.empty() &&
        memcmp(archive.entries.data(), data + archive.header.directory_offset,
               archive.entries.size() * kEntrySize) != 0)
        return "the records differ from the input's bytes";

    size_t n = std::min<size_t>(archive.entries.size(), kMaxEntries);
    for (size_t i = 0; i < n; i++) {
        const DirectoryEntry &e = archive.entries[i];
        std::string where = "entry #" + std::to_string(i) + ": ";
        std::vector<unsigned char> got;
        Fault place = CheckEntryPlace(archive, e);
        Fault stream;
        if (!place)
            stream = StreamEntry(source, e, [&](const unsigned char *p, size_t k) {
                got.insert(got.end(), p, p + k);
                return true;
            });
        if (place || stream.unreadable) {
            if (stream.unreadable)
                return where + "bytes in memory were called unreadable";
        } else if (!stream) {
            if (NameFault(e.name, kNameSize, kNameExtracted) != NULL)
                return where + "a name unpacker refuses passed";
            if (got.size() != e.size)
                return where + "the stream delivered another length than recorded";
            if (e.packed_size == 0 && e.size != 0 &&
                memcmp(got.data(), data + e.data_offset, e.size) != 0)
                return where + "a stored entry's bytes differ from the input";
        }
        if (!place && e.packed_size != 0 && e.size <= kMaxInflate) {
            std::vector<unsigned char> want((size_t)e.size + 1);
            uLongf want_len = (uLongf)want.size();
            int z = uncompress(want.data(), &want_len, data + e.data_offset, e.packed_size);
            bool sound = z == Z_OK && want_len == e.size;
            if (sound && stream)
                return where + "called damaged (" + stream.text + "), zlib inflates it whole";
            if (!stream && (!sound || (e.size != 0 && memcmp(want.data(), got.data(), e.size) != 0)))
                return where + "passed, and zlib does not give the same bytes";
        }
        std::string name = EntryName(e);
        /* a name of separators alone names nothing a pattern can choose */
        if (name.find_first_of("*?") == std::string::npos && name.find_first_not_of("\\/") != std::string::npos &&
            (!MatchesPattern(name, name) || !MatchesPattern(Upper(name), name)))
            return where + "a plain name does not match itself";
    }
    return "";
}
