// The extraction engine against a writer slower than its workers, so that
// they keep the window full: every entry the writer takes holds its own
// bytes, and keeps them until it gives them back, however often the rings
// have gone round, their ends been skipped or a block come from the heap;
// the window and the one heap block at a time bound what is held; the
// entry the writer waits for keeps its slot however far the others run;
// and Stop gives everything back.  Small limits make the rings and the
// slots go round many times with small archives, and the number of
// workers is set, so that they run on a machine of one processor too; the
// writer steers them by the engine's rest point, never by the clock.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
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

// Takes every entry in order, as a writer does, each only once the workers
// have run as far ahead as they may (WaitUntilWorkersRest): every entry the
// writer holds then has the workers running on into what it has not given
// back, on any machine, however busy.  Checks the bytes of each one
// prepared, names each file written ahead (in folder, when given) and
// counts both, and the files that came without their entry's bytes (the
// system copied them).
void TakeEveryEntry(Engine &engine, const TestArchive &a, const std::string &folder, int *prepared,
                    int *named, std::vector<bool> *had_file = nullptr, int *without_bytes = nullptr)
{
    *prepared = *named = 0;
    if (without_bytes != nullptr)
        *without_bytes = 0;
    if (had_file != nullptr)
        had_file->assign(a.entries.size(), false);
    for (size_t k = 0; k < a.entries.size(); k++) {
        SCOPED_TRACE("entry " + std::to_string(k));
        engine.WaitUntilWorkersRest();
        Prepared p = engine.Take(k);
        if (had_file != nullptr)
            (*had_file)[k] = p.file != nullptr;
        if (without_bytes != nullptr && p.file != nullptr && p.data == nullptr)
            ++*without_bytes;
        if (p.file != nullptr) {
            std::string path = folder + kPathSep + "e" + std::to_string(k);
            p.named = PlatformNameAhead(p.file, path.c_str()) == 0;
            p.file = nullptr;
            if (p.named) {
                ++*named;
                EXPECT_EQ(a.contents[k], ReadFile(path));
            }
        }
        // what the workers do while the writer holds the entry must not
        // touch its block
        engine.WaitUntilWorkersRest();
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
    bool cannot_copy = false;  // the system copies no bytes between files
};

// Whether this system writes files ahead into folder (a file system that
// has no unnamed files does not).
bool WritesAhead(const std::string &folder)
{
    int failed = 0;
    PlatformAheadFile *probe = PlatformWriteAhead((folder + kPathSep + "probe").c_str(), "x", 1, 0, &failed);
    PlatformDropAhead(probe);
    return probe != nullptr;
}

// The folder of a case's files written ahead, made and confined to.
std::string AheadFolder(const std::string &dir)
{
    std::string out = dir + kPathSep + "out";
    EXPECT_EQ(0, PlatformMakeDir(out.c_str()));
    EXPECT_EQ(0, PlatformConfineWrites(out.c_str()));
    return out;
}

// Whether the system copies bytes from the archive into a file written
// ahead in folder itself.
bool SystemCopies(const std::string &folder, const TestArchive &a)
{
    int outcome = 0;
    PlatformAheadFile *probe = PlatformCopyAhead((folder + kPathSep + "probe").c_str(), a.reader, 0, 4, 0, &outcome);
    PlatformDropAhead(probe);
    return probe != nullptr;
}

void HoldTheirBytes(const HoldCase &c, const std::string &dir)
{
    SCOPED_TRACE(c.name);
    std::unique_ptr<SystemCannotCopy> refused(c.cannot_copy ? new SystemCannotCopy : nullptr);
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    Entries(c.files_ahead, &list, &bytes);
    TestArchive a(dir, list, bytes);
    ASSERT_NE(nullptr, a.reader);
    EngineJob job = a.Job();
    std::string out = dir + kPathSep + "out";
    if (c.files_ahead)
        job.ahead_path = [&](size_t k, char *path, size_t size) {
            return (size_t)snprintf(path, size, "%s%ce%zu", out.c_str(), kPathSep, k) < size;
        };
    EngineLimits limits = Small();
    limits.region = c.region;
    std::unique_ptr<Engine> engine = Engine::Start(job, limits);
    ASSERT_NE(nullptr, engine);
    int prepared = 0, named = 0, without_bytes = 0;
    TakeEveryEntry(*engine, a, out, &prepared, &named, nullptr, &without_bytes);
    EXPECT_GT(prepared + without_bytes, (int)a.entries.size() / 2)
        << "the workers prepared too few entries to test them";
    if (c.files_ahead) {
        EXPECT_GT(named, 4) << "too few files were written ahead to test them";
        // a stored entry's file is the system's copy where it makes one
        if (SystemCopies(out, a))
            EXPECT_GT(without_bytes, 2) << "too few stored entries were copied by the system";
        else
            EXPECT_EQ(0, without_bytes) << "a file came without its bytes where the system copies none";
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

TEST(Engine, BlocksHoldTheirEntrysBytesUntilGivenBack)
{
    for (HoldCase c : {HoldCase{"rings", false, true}, HoldCase{"heap only", false, false}})
        HoldTheirBytes(c, ScratchFolder(std::string("hold-") + (c.region ? "rings" : "heap")));
}

// The same with large stored entries and files written ahead of the
// writer: a stored entry's file copied by the system where it can, or
// written from the bytes read where it cannot.
TEST(Engine, FilesWrittenAheadHoldTheirEntrysBytes)
{
    for (HoldCase c : {HoldCase{"rings, files ahead", true, true},
                       HoldCase{"rings, files ahead, the system copying nothing", true, true, true}}) {
        std::string dir = ScratchFolder(std::string("hold-ahead") + (c.cannot_copy ? "-read" : ""));
        if (!WritesAhead(AheadFolder(dir)))
            GTEST_SKIP() << "this system writes no file ahead in " << dir;
        HoldTheirBytes(c, dir);
    }
}

// A file whose path is long is written ahead all the same, and one whose
// path does not fit the engine's room for it is written by the writer, as
// without workers: its entry comes prepared in memory instead.
TEST(Engine, LongPathsAreWrittenAheadOrLeftToTheWriter)
{
    if (kLongestPath < 3200)
        GTEST_SKIP() << "this system's paths are too short for the case (" << kLongestPath << ")";
    std::string deep = ScratchFolder("long");
    for (int i = 0; i < 14; i++) {
        deep += kPathSep + std::string(200, (char)('a' + i));
        ASSERT_EQ(0, PlatformMakeDir(deep.c_str()));
    }
    std::string out = AheadFolder(deep);
    if (!WritesAhead(out))
        GTEST_SKIP() << "this system writes no file ahead in " << out;
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    for (int i = 0; i < 24; i++) {
        std::string b = Contents(i, 40000 + 100 * i);
        list.push_back(Compressed("e" + std::to_string(i), b));
        bytes.push_back(b);
    }
    TestArchive a(ScratchFolder("long-archive"), list, bytes);
    ASSERT_NE(nullptr, a.reader);
    EngineJob job = a.Job();
    std::vector<bool> offered(list.size(), false);
    const std::string too_long(kAheadPathSize, 'x');
    job.ahead_path = [&](size_t k, char *path, size_t size) {
        offered[k] = true;
        std::string p = k % 2 ? out + kPathSep + too_long : out + kPathSep + "e" + std::to_string(k);
        if (p.size() >= size)
            return false;
        memcpy(path, p.c_str(), p.size() + 1);
        return true;
    };
    std::unique_ptr<Engine> engine = Engine::Start(job, Small());
    ASSERT_NE(nullptr, engine);
    int prepared = 0, named = 0;
    std::vector<bool> had_file;
    TakeEveryEntry(*engine, a, out, &prepared, &named, &had_file);
    engine->Stop();
    EXPECT_GT(named, 2) << "paths of " << out.size() << " characters were not written ahead";
    EXPECT_EQ((int)list.size(), prepared) << "the entries come prepared, written ahead or not";
    for (size_t k = 1; k < list.size(); k += 2)
        EXPECT_TRUE(offered[k] && !had_file[k]) << "entry " << k << ": its path does not fit";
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
    int prepared = 0, named = 0;
    TakeEveryEntry(*engine, a, "", &prepared, &named);
    EXPECT_GT(prepared, (int)a.entries.size() / 2) << "the workers prepared too few entries to test them";
}

// Where the bytes are not handed over, the workers' own work is all that
// is done with them: each entry's exact bytes reach it once, on a worker,
// the writer is handed none, and the workers run on through the whole
// archive however far behind the writer is (nothing waits for it to give
// back), holding no more than the window and the largest entry.  The
// entries fit the workers' kept blocks but one, above them.
TEST(Engine, BytesNotHandedOverLetTheWorkersRunThroughTheArchive)
{
    std::vector<TestEntry> list;
    std::vector<std::string> bytes;
    Entries(true, &list, &bytes);
    TestArchive a(ScratchFolder("not-handed-over"), list, bytes);
    ASSERT_NE(nullptr, a.reader);
    EngineJob job = a.Job();
    job.hand_over = false;
    std::vector<char> seen(list.size(), 0), right(list.size(), 0);
    job.on_prepared = [&](size_t k, const unsigned char *data, size_t length) {
        seen[k]++;
        right[k] = length == bytes[k].size() && memcmp(data, bytes[k].data(), length) == 0;
    };
    EngineLimits limits = Small();
    limits.slots = 4096;  // the window alone could hold the workers back
    std::unique_ptr<Engine> engine = Engine::Start(job, limits);
    ASSERT_NE(nullptr, engine);
    engine->WaitUntilWorkersRest();
    uint64_t total = 0, largest = 0;
    for (const EngineEntry &e : a.entries) {
        total += e.size;
        largest = std::max<uint64_t>(largest, (uint64_t)e.packed_size + e.size + 1 + 64);
    }
    ASSERT_GT(total, 2 * limits.window);
    EXPECT_EQ(a.entries.size(), engine->Claimed()) << "the workers waited for the writer";
    for (size_t k = 0; k < a.entries.size(); k++) {
        Prepared p = engine->Take(k);
        EXPECT_EQ(nullptr, p.data) << "entry " << k << "'s bytes were handed over";
        engine->Give(p);
        EXPECT_EQ(1, seen[k]) << "entry " << k;
        EXPECT_TRUE(right[k]) << "entry " << k << ": not its bytes";
    }
    EXPECT_LE(engine->HighestHeld(), limits.window + largest)
        << "more than the window and the largest entry held at once";
    engine->Stop();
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
    std::string out = AheadFolder(dir);
    bool ahead = WritesAhead(out);
    EngineJob job = a.Job();
    job.ahead_path = [&](size_t k, char *path, size_t size) {
        return (size_t)snprintf(path, size, "%s%ce%zu", out.c_str(), kPathSep, k) < size;
    };
    std::unique_ptr<Engine> engine = Engine::Start(job, Small());
    ASSERT_NE(nullptr, engine);
    Prepared p = engine->Take(0);
    engine->Give(p);
    // the workers fill the window ahead of a writer that waits
    engine->WaitUntilWorkersRest();
    EXPECT_TRUE(engine->HoldsMemory());
    EXPECT_EQ(ahead, engine->HoldsFiles()) << "files written ahead are held as the system allows";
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
