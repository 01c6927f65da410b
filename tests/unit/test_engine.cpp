// The extraction engine against a writer slower than its workers, so that
// they keep the window full: every entry the writer takes holds its own
// bytes, and keeps them until it gives them back, however often the rings
// have gone round, their ends been skipped or a block come from the heap;
// the window and the one heap block at a time bound what is held; the
// entry the writer waits for keeps its slot however far the others run;
// and Stop gives everything back.  Small limits make the rings and the
// slots go round many times with small archives, and the number of
// workers is set, so that they run on a machine of one processor too.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "fixture.h"
#include "platform.h"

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

// An archive on disk, its entries as the engine wants them, and a reader.
struct TestArchive {
    std::vector<EngineEntry> entries;
    std::vector<std::string> contents;
    FILE *stream = nullptr;
    PlatformReader *reader = nullptr;
    uint64_t length = 0;

    TestArchive(const std::string &dir, const std::vector<TestEntry> &list,
                const std::vector<std::string> &bytes)
        : contents(bytes)
    {
        std::string archive = BuildArchive(list);
        std::string path = dir + kPathSep + "pak0.dat";
        WriteFile(path, archive);
        length = archive.size();
        uint64_t offset = 16;
        for (const TestEntry &e : list) {
            entries.push_back(EngineEntry{offset, e.size, e.packed_size, true});
            offset += e.data.size();
        }
        stream = PlatformOpenForReading(path.c_str());
        reader = stream ? PlatformOpenReader(stream) : nullptr;
    }
    ~TestArchive()
    {
        if (reader)
            PlatformCloseReader(reader);
        if (stream)
            fclose(stream);
    }
    EngineJob Job() const
    {
        EngineJob job;
        job.reader = reader;
        job.archive_length = length;
        job.entries = entries;
        return job;
    }
};

// Limits small enough that a few megabytes go round everything many times.
EngineLimits Small()
{
    EngineLimits l;
    l.window = 1 << 20;
    l.stored_reach = 64 << 10;
    l.slots = 16;
    l.stored_from = 512;
    l.ahead_from = 8 << 10;
    l.files_ahead = 8;
    l.claim_batch = 4;
    l.claim_batch_bytes = 16 << 10;
    l.take_run = 4;
    l.take_run_bytes = 4 << 10;
    l.give_back_batch = 8 << 10;
    l.source_from_heap = 48 << 10;
    l.scratch = 8 << 10;
    l.workers = 3;
    return l;
}

// Takes every entry in order, as a writer does, pausing on each so that the
// workers run on into what it has not given back; checks the bytes of each
// one prepared, names each file written ahead (in folder, when given) and
// counts both.  On a busy machine, or one of one processor, the workers
// may get no time before the writer is past them: it waits a while for
// each entry to be claimed, so that they always have something to do.
void TakeEveryEntry(Engine &engine, const TestArchive &a, std::chrono::microseconds pause,
                    const std::string &folder, int *prepared, int *named)
{
    *prepared = *named = 0;
    for (size_t k = 0; k < a.entries.size(); k++) {
        SCOPED_TRACE("entry " + std::to_string(k));
        for (int waited = 0; engine.Claimed() <= k && waited < 2000; waited++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Prepared p = engine.Take(k);
        if (p.file != nullptr) {
            std::string path = folder + kPathSep + "e" + std::to_string(k);
            p.named = PlatformNameAhead(p.file, path.c_str()) == 0;
            p.file = nullptr;
            if (p.named) {
                ++*named;
                EXPECT_EQ(a.contents[k], ReadFile(path));
            }
        }
        std::this_thread::sleep_for(pause);
        if (p.data != nullptr) {
            ++*prepared;
            EXPECT_EQ(a.contents[k].size(), p.length);
            EXPECT_TRUE(p.length == a.contents[k].size() &&
                        memcmp(p.data, a.contents[k].data(), p.length) == 0)
                << "the block does not hold its entry's bytes";
        }
        engine.Give(p);
    }
}

// About three times the window in entries of 5 KB to 300 KB, some stored,
// early on one from the heap (above a quarter of the main ring), some that
// do not compress, whose packed bytes go to the heap or follow their
// destination in the ring.
void Entries(bool large_stored, std::vector<TestEntry> *list, std::vector<std::string> *bytes)
{
    for (int i = 0; i < 60; i++) {
        bool stored = i % 9 == 4 || i % 9 == 6 || i % 27 == 13;
        size_t size = i == 3 ? 400u << 10
                      : i % 27 == 13 ? 20000 + 500 * i
                      : i % 9 == 6 ? 600 + 20 * i
                      : stored ? (large_stored ? 10000 + 300 * i : 2000 + 40 * i)
                               : 5000 + 9000 * (i % 7) + 401 * i;
        std::string b = Contents(i, size);
        list->push_back(stored ? Stored("e" + std::to_string(i), b) : Compressed("e" + std::to_string(i), b));
        bytes->push_back(b);
    }
}

struct HoldCase {
    const char *name;
    bool files_ahead;
    bool region;  // false: every block from the heap
};

TEST(Engine, BlocksHoldTheirEntrysBytesUntilGivenBack)
{
    for (HoldCase c : {HoldCase{"rings", false, true}, HoldCase{"rings, files ahead", true, true},
                       HoldCase{"heap only", false, false}}) {
        SCOPED_TRACE(c.name);
        std::string dir = ScratchFolder(std::string("hold-") + (c.files_ahead ? "ahead" : "plain") +
                                        (c.region ? "" : "-heap"));
        std::vector<TestEntry> list;
        std::vector<std::string> bytes;
        Entries(c.files_ahead, &list, &bytes);
        TestArchive a(dir, list, bytes);
        ASSERT_NE(nullptr, a.reader);
        EngineJob job = a.Job();
        std::string out = dir + kPathSep + "out";
        if (c.files_ahead) {
            ASSERT_EQ(0, PlatformMakeDir(out.c_str()));
            ASSERT_EQ(0, PlatformConfineWrites(out.c_str()));
            int failed = 0;
            PlatformAheadFile *probe = PlatformWriteAhead((out + kPathSep + "probe").c_str(), "x", 1, 0, &failed);
            if (probe == nullptr) {
                std::printf("this system writes no file ahead: the case runs without\n");
                c.files_ahead = false;
            }
            PlatformDropAhead(probe);
        }
        if (c.files_ahead)
            job.ahead_path = [&](size_t k, char *path, size_t size) {
                return (size_t)snprintf(path, size, "%s%ce%zu", out.c_str(), kPathSep, k) < size;
            };
        EngineLimits limits = Small();
        limits.region = c.region;
        std::unique_ptr<Engine> engine = Engine::Start(job, limits);
        ASSERT_NE(nullptr, engine);
        int prepared = 0, named = 0;
        TakeEveryEntry(*engine, a, std::chrono::microseconds(300), out, &prepared, &named);
        EXPECT_GT(prepared, (int)a.entries.size() / 2) << "the workers prepared too few entries to test them";
        if (c.files_ahead) {
            EXPECT_GT(named, 4) << "too few files were written ahead to test them";
        }
        uint64_t largest = 0;
        for (const EngineEntry &e : a.entries)
            largest = std::max<uint64_t>(largest, (uint64_t)e.packed_size + e.size + 1 + 64);
        if (c.region) {
            EXPECT_LE(engine->HighestHeld(), limits.window + largest)
                << "more than the window and the largest entry held at once";
            EXPECT_LE(engine->HighestHeapBlocks(), 1) << "more than one block from the heap at once";
        }
        engine->Stop();
    }
}

// While one worker inflates a large entry, the others run ahead through
// tiny ones, as far as the slots let them, and none of those may be
// claimed into the slot of the entry the writer has not taken yet.
TEST(Engine, TheEntryTheWriterWaitsForKeepsItsSlot)
{
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    for (int i = 0; i < 400; i++) {
        size_t size = i % 50 == 1 ? 3u << 20 : 40 + i % 97;
        std::string b = Contents(i, size);
        list.push_back(Compressed("e" + std::to_string(i), b));
        bytes.push_back(b);
    }
    TestArchive a(ScratchFolder("slots"), list, bytes);
    ASSERT_NE(nullptr, a.reader);
    EngineLimits limits = Small();
    limits.window = 16 << 20;
    std::unique_ptr<Engine> engine = Engine::Start(a.Job(), limits);
    ASSERT_NE(nullptr, engine);
    // the workers take the large entry and run ahead of the writer
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int prepared = 0, named = 0;
    TakeEveryEntry(*engine, a, std::chrono::microseconds(100), "", &prepared, &named);
    EXPECT_GT(prepared, (int)a.entries.size() / 2) << "the workers prepared too few entries to test them";
}

// Stop gives back everything held ahead, files written ahead among it: the
// writer then goes on alone, and nothing is prepared for it any more.
TEST(Engine, StopGivesEverythingBack)
{
    std::string dir = ScratchFolder("stop");
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    for (int i = 0; i < 40; i++) {
        std::string b = Contents(i, 20000 + 100 * i);
        list.push_back(Compressed("e" + std::to_string(i), b));
        bytes.push_back(b);
    }
    TestArchive a(dir, list, bytes);
    ASSERT_NE(nullptr, a.reader);
    std::string out = dir + kPathSep + "out";
    ASSERT_EQ(0, PlatformMakeDir(out.c_str()));
    ASSERT_EQ(0, PlatformConfineWrites(out.c_str()));
    EngineJob job = a.Job();
    job.ahead_path = [&](size_t k, char *path, size_t size) {
        return (size_t)snprintf(path, size, "%s%ce%zu", out.c_str(), kPathSep, k) < size;
    };
    std::unique_ptr<Engine> engine = Engine::Start(job, Small());
    ASSERT_NE(nullptr, engine);
    Prepared p = engine->Take(0);
    engine->Give(p);
    // the workers fill the window ahead of a writer that waits
    for (int i = 0; i < 200 && !engine->HoldsMemory(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(engine->HoldsMemory());
    engine->Stop();
    EXPECT_FALSE(engine->HoldsMemory());
    EXPECT_FALSE(engine->HoldsFiles());
    for (size_t k = 1; k < a.entries.size(); k++) {
        Prepared q = engine->Take(k);
        EXPECT_EQ(nullptr, q.data) << "prepared after Stop: entry " << k;
        EXPECT_EQ(nullptr, q.file);
        engine->Give(q);
    }
    // no file written ahead is left, named or not
    EXPECT_EQ("<missing>", ReadFile(out + kPathSep + "e5"));
}

// No workers where they would do nothing the writer would not do as fast.
TEST(Engine, NotStartedWhereNothingIsWorthIt)
{
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    for (int i = 0; i < 5; i++) {
        std::string b = Contents(i, 100);
        list.push_back(Stored("e" + std::to_string(i), b));
        bytes.push_back(b);
    }
    TestArchive a(ScratchFolder("small"), list, bytes);
    EXPECT_EQ(nullptr, Engine::Start(a.Job(), Small())) << "small stored entries only";
    EngineJob one = a.Job();
    one.entries.resize(1);
    EXPECT_EQ(nullptr, Engine::Start(one, Small())) << "one entry";
    EngineLimits none = Small();
    none.workers = 0;
    none.max_workers = 0;
    EngineJob job = a.Job();
    job.entries[0].packed_size = 10;  // something to do
    EXPECT_EQ(nullptr, Engine::Start(job, none)) << "no worker allowed";
}

}  // namespace
