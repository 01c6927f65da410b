// The platform's SHA-256 against the published vectors (FIPS 180-2): the
// empty string, "abc", and one million 'a's, those fed in pieces of many
// sizes by several hashers at once on threads of their own.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string Hex(const unsigned char *d)
{
    std::string out;
    char two[3];
    for (int i = 0; i < kSha256Bytes; i++) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

// The digest of data fed in pieces of `piece` bytes (0: all at once), or
// what went wrong.
std::string Digest(const std::string &data, size_t piece)
{
    PlatformHasher *h = PlatformHashBegin();
    if (h == NULL)
        return "no hasher";
    if (piece == 0)
        piece = data.size() + 1;
    for (size_t at = 0; at < data.size(); at += piece)
        if (PlatformHashUpdate(h, data.data() + at, std::min(piece, data.size() - at)) != 0) {
            unsigned char d[kSha256Bytes];
            PlatformHashFinish(h, d);
            return "update failed";
        }
    unsigned char d[kSha256Bytes];
    if (PlatformHashFinish(h, d) != 0)
        return "finish failed";
    return Hex(d);
}

TEST(PlatformHash, PublishedVectors)
{
    EXPECT_EQ(kEmpty, Digest("", 0));
    EXPECT_EQ(kAbc, Digest("abc", 0));
    EXPECT_EQ(kAbc, Digest("abc", 1));
    EXPECT_EQ(kMillionA, Digest(std::string(1000000, 'a'), 0));
}

TEST(PlatformHash, InPiecesOnSeveralThreadsAtOnce)
{
    const std::string million(1000000, 'a');
    // pieces across the 64-byte block: one byte, one short of a block, a
    // block and one more, a prime, a large run
    const size_t pieces[] = {1, 63, 65, 4099, 333333};
    std::string got[sizeof pieces / sizeof pieces[0]];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; i++)
        threads.emplace_back([&, i] { got[i] = Digest(million, pieces[i]); });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; i++)
        EXPECT_EQ(kMillionA, got[i]) << "in pieces of " << pieces[i];
}

// Bytes added of no length change nothing, and a hasher finished without
// any gives the empty string's digest.
TEST(PlatformHash, EmptyPieces)
{
    PlatformHasher *h = PlatformHashBegin();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, PlatformHashUpdate(h, "", 0));
    EXPECT_EQ(0, PlatformHashUpdate(h, "abc", 3));
    EXPECT_EQ(0, PlatformHashUpdate(h, NULL, 0));
    unsigned char d[kSha256Bytes];
    ASSERT_EQ(0, PlatformHashFinish(h, d));
    EXPECT_EQ(kAbc, Hex(d));
}

}  // namespace
