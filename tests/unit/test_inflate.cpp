// FastUncompress against zlib's uncompress on the streams where the two
// libraries part: the result, the length and the bytes must be zlib's on
// every one, and the known exception must stay what the header says.
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "inflate.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes Payload(size_t n)
{
    // words and runs, so that every level finds matches and literals
    static const char *words[] = {"gate ", "harbor ", "spawn ", "tower ", "\x01\x02\x03", "guard "};
    Bytes b;
    uint32_t x = 7;
    while (b.size() < n) {
        x = x * 1103515245 + 12345;
        const char *w = words[(x >> 16) % 6];
        b.insert(b.end(), w, w + strlen(w));
        if ((x >> 8) % 5 == 0)
            b.push_back((unsigned char)(x >> 24));
    }
    b.resize(n);
    return b;
}

Bytes Compressed(const Bytes &raw, int level)
{
    uLongf n = compressBound(raw.size());
    Bytes z(n);
    EXPECT_EQ(compress2(z.data(), &n, raw.data(), raw.size(), level), Z_OK);
    z.resize(n);
    return z;
}

const size_t kSize = 20000;
const uLongf kAnyLength = ~(uLongf)0;  // zlib's own count of what it got to

Bytes Stream(int level) { return Compressed(Payload(kSize), level); }
Bytes Cut(Bytes z, size_t drop) { z.resize(z.size() - drop); return z; }
Bytes Trailing(Bytes z) { z.insert(z.end(), {'K', 'D', 'A', 'T'}); return z; }
Bytes BadAdler(Bytes z) { z.back() ^= 1; return z; }
Bytes WithDictionary(Bytes z)
{
    // 78 BB: the same header with the preset dictionary flag, then its id
    z[1] = 0xBB;
    z.insert(z.begin() + 2, {0x00, 0x01, 0x00, 0x01});
    return z;
}

struct Case {
    const char *name;
    Bytes stream;
    uLongf room;
    int result;     // uncompress's, and so FastUncompress's
    uLongf length;  // *dest_len afterwards, or kAnyLength
    Bytes raw;      // what the stream holds, when it is whole
};

std::vector<Case> Cases()
{
    const Bytes raw = Payload(kSize), x(1, 'x');
    const Bytes one_byte = Compressed(x, 6);
    return {
        {"stored", Stream(0), kSize + 1, Z_OK, kSize, raw},
        {"fastest", Stream(1), kSize + 1, Z_OK, kSize, raw},
        {"default", Stream(6), kSize + 1, Z_OK, kSize, raw},
        {"best", Stream(9), kSize + 1, Z_OK, kSize, raw},
        {"empty_stream", Compressed(Bytes(), 6), 1, Z_OK, 0, Bytes()},
        {"ends_exactly_at_the_room", Stream(6), kSize, Z_OK, kSize, raw},
        {"a_byte_short_of_room", Stream(6), kSize - 1, Z_BUF_ERROR, kSize - 1, raw},
        {"bytes_after_the_stream", Trailing(Stream(6)), kSize + 1, Z_OK, kSize, raw},
        {"no_adler_room_just_enough", Cut(Stream(6), 4), kSize, Z_BUF_ERROR, kSize, raw},
        {"no_adler_room_to_spare", Cut(Stream(6), 4), kSize + 1, Z_DATA_ERROR, kSize, raw},
        {"half_an_adler", Cut(Stream(6), 2), kSize + 1, Z_DATA_ERROR, kSize, raw},
        {"cut_in_the_middle", Cut(Stream(6), 3000), kSize + 1, Z_DATA_ERROR, kAnyLength, raw},
        {"bad_adler", BadAdler(Stream(6)), kSize + 1, Z_DATA_ERROR, kSize, raw},
        {"preset_dictionary", WithDictionary(Stream(6)), kSize + 1, Z_DATA_ERROR, 0, raw},
        {"zero_bytes", Bytes(), kSize + 1, Z_DATA_ERROR, 0, raw},
        {"header_alone", Bytes{0x78, 0x9c}, kSize + 1, Z_DATA_ERROR, 0, raw},
        {"no_room_empty_stream", Compressed(Bytes(), 6), 0, Z_OK, 0, Bytes()},
        {"no_room_one_byte_stream", one_byte, 0, Z_OK, 0, x},
        {"no_room_long_stream", Stream(6), 0, Z_DATA_ERROR, 0, raw},
        {"one_byte_room_one_byte_stream", one_byte, 1, Z_OK, 1, x},
    };
}

// Runs both on the case into buffers filled alike and compares them.
void CheckCase(const Case &c)
{
    SCOPED_TRACE(c.name);
    Bytes want(c.room + 1, 0xA5), got(c.room + 1, 0xA5);
    uLongf want_len = c.room, got_len = c.room;
    int want_result = uncompress(want.data(), &want_len, c.stream.data(), c.stream.size());
    int got_result = FastUncompress(got.data(), &got_len, c.stream.data(), c.stream.size());
    EXPECT_EQ(want_result, c.result) << "zlib itself";
    if (c.length != kAnyLength) {
        EXPECT_EQ(want_len, c.length) << "zlib itself";
    }
    EXPECT_EQ(got_result, want_result);
    ASSERT_EQ(got_len, want_len);
    EXPECT_EQ(memcmp(got.data(), want.data(), got_len), 0);
    if (want_result == Z_OK) {
        ASSERT_LE(got_len, c.raw.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + got_len), Bytes(c.raw.begin(), c.raw.begin() + got_len));
    }
}

TEST(FastUncompress, GivesWhatUncompressGivesOnEveryEdge)
{
    std::vector<Case> cases = Cases();
    ASSERT_FALSE(cases.empty());
    for (const Case &c : cases)
        CheckCase(c);
}

// A fixed block of 'a' and a match of length code 286 (read by libdeflate as
// 258), distance 1: zlib refuses the code, libdeflate does not.  The header
// states this exception; should a later libdeflate refuse it too, the
// function is exact and the header's paragraph goes.  Bytes after the
// stream make it long enough for libdeflate to be asked at all; without
// them zlib alone answers.
TEST(FastUncompress, KnownExceptionLengthCode286)
{
    Bytes stream = {0x78, 0x01, 0x4b, 0x1c, 0x03, 0x00, 0xd9, 0xa8, 0x62, 0x24};
    Bytes out(300);
    uLongf short_len = out.size();
    EXPECT_EQ(FastUncompress(out.data(), &short_len, stream.data(), stream.size()), Z_DATA_ERROR);
    stream.resize(200, 'K');
    uLongf zlib_len = out.size();
    EXPECT_EQ(uncompress(out.data(), &zlib_len, stream.data(), stream.size()), Z_DATA_ERROR);
    uLongf len = out.size();
    ASSERT_EQ(FastUncompress(out.data(), &len, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(259, 'a'));
}

// Many threads at once, more than the decompressors kept, with the kept
// ones released while they run: every stream still comes out whole.
TEST(FastUncompress, ManyThreadsAtOnce)
{
    const int kThreads = 24, kRounds = 40;
    std::vector<Bytes> raw, packed;
    for (int i = 0; i < kThreads; i++) {
        raw.push_back(Payload(1000 + 997 * i));
        packed.push_back(Compressed(raw.back(), i % 10));
    }
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                Bytes out(raw[t].size() + 1);
                uLongf len = out.size();
                if (FastUncompress(out.data(), &len, packed[t].data(), packed[t].size()) != Z_OK ||
                    len != raw[t].size() || memcmp(out.data(), raw[t].data(), len) != 0)
                    bad[t]++;
                if (t == 0 && r % 8 == 0)
                    ReleaseFastUncompress();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    ReleaseFastUncompress();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
