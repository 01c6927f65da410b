// The rules of the KDAT format that every program shares (common/
// kdat_format): its magic, where an entry's data may lie, the size of an
// archive, the bound on what a stream inflates to, and what a name may be
// put to -- written by unpacker, extracted by kdat, stored by kdat -- and
// whether Windows can hold it.  One table each.
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdat_format.h"

namespace {

TEST(Format, Magic)
{
    EXPECT_TRUE(HasArchiveMagic("KDAT\x10\x00"));
    for (const char *not_it : {"kdat", "KDA\0", "KDAU", "PK\3\4", "KDA "})
        EXPECT_FALSE(HasArchiveMagic(not_it)) << not_it;
}

TEST(Format, DataInside)
{
    struct Case {
        uint32_t offset, size, packed;
        uint64_t length;
        bool inside;
    } cases[] = {
        {16, 5, 0, 21, true},          // ends exactly at the end
        {16, 6, 0, 21, false},
        {16, 1000, 5, 21, true},       // a stream's length is its packed size
        {16, 5, 6, 21, false},
        {0xFFFFFF00u, 0x200, 0, 0x100000000ull, false},  // past 4 GiB: no wrap round 32 bits
        {21, 0, 0, 21, true},          // nothing, at the end
    };
    for (const Case &c : cases) {
        DirectoryEntry e{};
        e.data_offset = c.offset;
        e.size = c.size;
        e.packed_size = c.packed;
        EXPECT_EQ(c.inside, DataInside(e, c.length)) << c.offset << "+" << c.size << "/" << c.packed;
    }
}

// The bound that keeps a 4 GiB claim from a few bytes of stream from being
// allocated must still hold what zlib packs most tightly.
TEST(Format, InflateBoundHoldsTheDensestStreams)
{
    for (uLong n : {0ul, 1ul, 258ul, 100000ul, 8ul << 20}) {
        std::string zeros(n, '\0');
        uLongf len = compressBound(n);
        std::string packed(len, '\0');
        ASSERT_EQ(Z_OK, compress2((Bytef *)&packed[0], &len, (const Bytef *)zeros.data(), n, 9));
        EXPECT_LE((uint64_t)n, InflateBound((uint32_t)len)) << n;
    }
    EXPECT_LT(InflateBound(100), 200000u);
}

// The room to inflate into: the recorded size and a byte, never more than
// the stream could give and a byte.
TEST(Format, InflateCapacity)
{
    struct Case {
        uint32_t size, packed;
        uint64_t capacity;
    } cases[] = {
        {0, 10, 1},
        {1000, 10, 1001},
        {11352, 10, 11353},                 // the bound itself
        {11353, 10, 11353},                 // past it: the bound and a byte
        {0xFFFFFFFFu, 1, 2065},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0x100000000ull},  // a byte past what 32 bits hold
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.capacity, InflateCapacity(c.size, c.packed)) << c.size << " from " << c.packed;
}

TEST(Format, ArchiveFits)
{
    EXPECT_TRUE(ArchiveFits(16, 0, 16));
    EXPECT_TRUE(ArchiveFits(16 + 144, 1, 16 + 2 * 144));
    EXPECT_FALSE(ArchiveFits(16 + 145, 1, 16 + 2 * 144));
    EXPECT_FALSE(ArchiveFits(kLargestArchive, 1, kLargestArchive));
    EXPECT_FALSE(ArchiveFits(kLargestArchive + 1, 0, kLargestArchive));
}

// What a name may be put to: written by unpacker (it ends, stays in the
// folder, names no device), extracted by kdat (and names a file, with
// backslashes only), stored by kdat (and fits the field).  A name unfit
// for a use is unfit for every use after it.
struct NameCase {
    std::string name;
    bool written, extracted, stored;
};

TEST(Format, NameFault)
{
    const NameCase cases[] = {
        {"a.txt", true, true, true},
        {"maps\\city\\gate.bsp", true, true, true},
        {"\\maps\\a", true, true, true},
        {"maps\\\\city\\a", true, true, true},
        {"a..b", true, true, true},
        {"..a", true, true, true},
        {".hidden", true, true, true},
        {"a b\\c d.txt", true, true, true},
        {"auxiliary.h", true, true, true},
        {std::string(127, 'n'), true, true, true},
        {"", true, false, false},                    // names no file
        {"maps\\", true, false, false},              // names the folder
        {"maps/a", true, false, false},              // a slash is no separator in an archive
        {std::string(128, 'n'), false, false, false},  // no end in the field; too long to store
        // out of the folder, by either separator, or by what Windows trims
        {"..", false, false, false},
        {"..\\a", false, false, false},
        {"a\\..\\..\\b", false, false, false},
        {"a\\..", false, false, false},
        {".\\a", false, false, false},
        {"...\\a", false, false, false},
        {". .\\a", false, false, false},
        {".. \\a", false, false, false},
        {" \\a", false, false, false},
        {"a/../../b", false, false, false},
        {"../a", false, false, false},
        {"C:\\a", false, false, false},
        {"C:a", false, false, false},
        {"a.txt:stream", false, false, false},
        {"a\\b:c\\d", false, false, false},
        // devices, whatever follows the first dot, any letter case, any level
        {"NUL", false, false, false},
        {"nul.txt", false, false, false},
        {"x\\nul", false, false, false},
        {"src\\aux.h", false, false, false},
        {"com1.bin", false, false, false},
        {"Prn.", false, false, false},
        {"nul .txt", false, false, false},
        {"NUL..", false, false, false},
        {"lpt9", false, false, false},
        {"COM\xb9", false, false, false},
        {"lpt\xb2.x", false, false, false},
        {"CONIN$", false, false, false},
        {"conout$.log", false, false, false},
        {"maps/con/a", false, false, false},
        {"a\\Con\\b.txt", false, false, false},
        {"NUL. .txt", false, false, false},
        // near misses: plain files
        {"null", true, true, true},
        {"console.txt", true, true, true},
        {"COM0", true, true, true},
        {"LPT10", true, true, true},
        {"com", true, true, true},
        {"COM\xb4", true, true, true},
        {"nul_.txt", true, true, true},
        {"CONIN", true, true, true},
        {"a.nul", true, true, true},
        {"maps\\aux1.bsp", true, true, true},
        {"COM1x", true, true, true},
        {" NUL", true, true, true},
    };
    for (const NameCase &c : cases) {
        char field[kNameSize];
        memset(field, 'n', sizeof field);
        memcpy(field, c.name.data(), c.name.size() < sizeof field ? c.name.size() : sizeof field);
        if (c.name.size() < sizeof field)
            field[c.name.size()] = 0;
        EXPECT_EQ(c.written, NameFault(field, kNameSize, kNameWritten) == NULL) << "written: " << c.name;
        EXPECT_EQ(c.extracted, NameFault(field, kNameSize, kNameExtracted) == NULL) << "extracted: " << c.name;
        EXPECT_EQ(c.stored, NameFault(c.name.data(), c.name.size(), kNameStored) == NULL) << "stored: " << c.name;
    }
    // a field that ends with its last byte is the one told apart by its text
    char full[kNameSize];
    memset(full, 'n', sizeof full);
    EXPECT_EQ(kNameHasNoEnd, NameFault(full, kNameSize, kNameWritten));
    EXPECT_NE(nullptr, NameFault(std::string("a\0b", 3).data(), 3, kNameStored)) << "a NUL inside";
}

TEST(Format, WindowsNameFault)
{
    for (const char *fine : {"a.txt", "maps\\city\\gate.bsp", ".hidden", "a b.txt", "caf\xe9.txt", "a..b"})
        EXPECT_EQ(nullptr, WindowsNameFault(fine)) << fine;
    for (const char *refused : {"a?b.txt", "c*d.txt", "e\"f.txt", "g<h.txt", "i>j.txt", "k|l.txt",
                                "tab\there.txt", "trail.", "space ", "dot.\\x.txt", "blank \\x.txt",
                                "ctl\x01.txt"})
        EXPECT_NE(nullptr, WindowsNameFault(refused)) << refused;
}

}  // namespace
