// The workers against a writer slower than they are, so that they keep the
// window full: every block the writer takes holds its own entry's bytes,
// and keeps them until it gives the block back, however often the region
// the blocks are placed in has been gone round, its end skipped, or a block
// taken from the heap instead.  Once with files written ahead, which sends
// the larger stored entries round the region's main ring instead of the
// stored one.  The extractor sees at least four processors, so that the
// workers start on a machine of one processor too.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "fixture.h"
#include "main.h"
#include "platform.h"
#include "prefetch.h"

namespace {

// An entry's bytes: a text of its own over and over, or for some bytes
// that do not compress, so that their packed bytes are many.
std::string Contents(int i, size_t size)
{
    if (i % 10 == 7) {
        std::string s(size, 0);
        uint32_t x = 2463534242u + i;
        for (char &c : s) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = (char)x;
        }
        return s;
    }
    char unit[32];
    snprintf(unit, sizeof unit, "entry %d;", i);
    std::string s;
    s.reserve(size + sizeof unit);
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

// Takes every entry in order, as the run's writer does, checks the bytes of
// each one prepared and gives it back.  The writer spends pause on each
// entry: meanwhile the workers run on, into what it has not given back.
// *prepared counts the entries prepared, *ahead_files those that came with
// a file written ahead.
void TakeEveryEntry(const std::vector<size_t> &sizes, std::chrono::milliseconds pause,
                    int *prepared, int *ahead_files)
{
    *prepared = *ahead_files = 0;
    for (int i = 0; i < entry_count; i++) {
        SCOPED_TRACE("entry " + std::to_string(i));
        uint32_t length = 0;
        PlatformAheadFile *ahead = NULL;
        unsigned char *data = TakePrepared(i, &length, &ahead);
        if (ahead != NULL) {
            ++*ahead_files;
            PlatformDropAhead(ahead);
        }
        // an entry the writer does itself takes it as long, so that workers
        // slow to start (a loaded machine) still catch up with it
        std::this_thread::sleep_for(pause);
        if (data == NULL)
            continue;
        ++*prepared;
        ASSERT_EQ(length, sizes[i]);
        std::string want = Contents(i, sizes[i]);
        ASSERT_EQ(0, memcmp(data, want.data(), length));
        ReleasePrepared(data);
    }
}

void ExpectBlocksHoldTheirBytes(bool files_ahead)
{
    // About three times the window, in blocks of 0.3 to 3.5 MB, some stored,
    // and early on one from the heap, above a quarter of the window.  Some
    // do not compress, and their packed bytes take a block of the heap or
    // follow their destination in the region.  The stored ones are small: a
    // stored entry ends the workers' run ahead where it would take them too
    // far, and the region would seldom fill; a few are over a quarter of
    // the stored ring, and go round the main one.  With files written ahead,
    // those whose files are written are as large as the compressed ones, and
    // many times the stored reach in all, and those the writer copies are
    // smaller.
    std::vector<TestEntry> entries;
    std::vector<size_t> sizes;
    for (int i = 0; i < 100; i++) {
        bool stored = i % 9 == 4 || i % 9 == 6 || i % 27 == 13;
        size_t size = i == 3 ? 20u << 20
                      : i % 27 == 13 ? 1200000 + 5000 * i
                      : i % 9 == 6 ? 5000 + 200 * i
                      : stored ? (files_ahead ? 300000 + 6000 * i : 50000 + 1000 * i)
                               : 300000 + 500000 * (i % 7) + 4099 * i;
        std::string name = "e" + std::to_string(i);
        std::string bytes = Contents(i, size);
        entries.push_back(stored ? Stored(name, bytes) : Compressed(name, bytes));
        sizes.push_back(size);
    }
    std::string dir = ScratchFolder();
    std::string path = dir + kPathSep + "pak0.dat";
    WriteFile(path, BuildArchive(entries));
    EnterArchiveDir(dir);
    if (files_ahead) {
        // absolute, so that no other test's relative output folder is
        // confined to this one
        std::string out = dir + kPathSep + "pak0";
        snprintf(output_folder, kPathSize, "%s%c", out.c_str(), kPathSep);
        ASSERT_EQ(0, PlatformConfineWrites(out.c_str()));
        int failed = 0;
        PlatformAheadFile *probe = PlatformWriteAhead((out + kPathSep + "probe").c_str(), "x", 1, 0, &failed);
        if (probe == NULL)
            GTEST_SKIP() << "this system writes no file ahead";
        PlatformDropAhead(probe);
    }
    LoadTestArchive(path);
    StartPrefetch();

    int prepared = 0, ahead_files = 0;
    TakeEveryEntry(sizes, std::chrono::milliseconds(3), &prepared, &ahead_files);
    ReleaseArchive();
    EXPECT_GT(prepared, entry_count / 2) << "the workers prepared too few entries to test them";
    if (files_ahead)
        EXPECT_GT(ahead_files, entry_count / 2) << "too few files were written ahead to test them";
    else
        EXPECT_EQ(0, ahead_files);
}

// The entry the writer waits for keeps its slot: while one worker inflates
// a large entry, the others run ahead through thousands of tiny ones, as far
// as the slots let them, and none of those may be claimed into the slot of
// the entry the writer has not taken yet.
TEST(Prefetch, TheEntryTheWriterWaitsForKeepsItsSlot)
{
    AtLeastFourProcessors workers;
    std::vector<TestEntry> entries;
    std::vector<size_t> sizes;
    for (int i = 0; i < 3 * 4200; i++) {
        size_t size = i % 4200 == 1 ? 14u << 20 : 40 + i % 97;
        sizes.push_back(size);
        entries.push_back(Compressed("e" + std::to_string(i), Contents(i, size)));
    }
    std::string dir = ScratchFolder();
    std::string path = dir + kPathSep + "pak0.dat";
    WriteFile(path, BuildArchive(entries));
    EnterArchiveDir(dir);
    LoadTestArchive(path);
    StartPrefetch();
    // the workers take the large entry and run ahead of the writer
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int prepared = 0, ahead_files = 0;
    TakeEveryEntry(sizes, std::chrono::milliseconds(0), &prepared, &ahead_files);
    ReleaseArchive();
    EXPECT_GT(prepared, entry_count / 2) << "the workers prepared too few entries to test them";
}

TEST(Prefetch, BlocksHoldTheirEntrysBytesUntilGivenBack)
{
    AtLeastFourProcessors workers;
    ExpectBlocksHoldTheirBytes(false);
}

TEST(Prefetch, BlocksHoldTheirEntrysBytesWithFilesWrittenAhead)
{
    AtLeastFourProcessors workers;
    ExpectBlocksHoldTheirBytes(true);
}

}  // namespace
