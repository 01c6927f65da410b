// The budget of what workers may hold ahead, as a table: where an entry's
// block is placed, what it costs, and when it must wait -- for room in its
// ring, for the one heap block at a time, for the stored reach, for the
// window -- and that room given back lets it in again.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "budget.h"

namespace {

// A window of 4 MiB: a main ring of 3.5 MiB, a stored ring of 512 KiB.
EngineLimits Limits()
{
    EngineLimits l;
    l.window = 4 << 20;
    l.stored_reach = 512 << 10;
    l.stored_from = 4096;
    l.source_from_heap = 64 << 10;
    return l;
}

const uint64_t kArchive = 1ull << 32;

EngineEntry Stored(uint32_t size) { return EngineEntry{16, size, 0, true}; }
EngineEntry Packed(uint32_t size, uint32_t packed) { return EngineEntry{16, size, packed, true}; }

// One step: admit an entry (expecting whether it fits now and where its
// block goes), claim what was admitted, or give back the oldest claimed.
struct Step {
    char op;  // 'a' admit and claim when it fits, 'g' give back the oldest block
    EngineEntry e;
    bool copied;
    bool fits;
    BlockSource source;
};
Step Admit(EngineEntry e, bool fits, BlockSource s, bool copied = false) { return Step{'a', e, copied, fits, s}; }
const Step GiveBackOldest = {'g', {}, false, false, BlockSource::kNone};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const BlockSource kMain = BlockSource::kMainRing, kStoredRing = BlockSource::kStoredRing,
                  kHeap = BlockSource::kHeap, kNone = BlockSource::kNone;

TEST(Budget, Table)
{
    const uint32_t quarter_main = (3584 << 10) / 4;  // 896 KiB
    const std::vector<Case> cases = {
        {"a small stored entry is the writer's", {Admit(Stored(4095), true, kNone)}},
        {"data past the end of the archive is the writer's",
         {Admit(EngineEntry{kArchive - 10, 100, 0, true}, true, kNone)}},
        {"an entry not to be prepared takes nothing", {Admit(EngineEntry{16, 1 << 20, 0, false}, true, kNone)}},
        {"a stored entry the writer copies goes round the stored ring",
         {Admit(Stored(100 << 10), true, kStoredRing, true)}},
        {"one above a quarter of the stored ring goes round the main one",
         {Admit(Stored(129 << 10), true, kMain, true)}},
        {"a stored entry written ahead goes round the main ring", {Admit(Stored(100 << 10), true, kMain)}},
        {"a quarter of the main ring goes round it", {Admit(Stored(quarter_main - 64), true, kMain)}},
        {"above a quarter of the main ring: a block of its own", {Admit(Stored(quarter_main + 64), true, kHeap)}},
        {"a compressed entry's destination and large packed bytes count",
         {Admit(Packed(800 << 10, 100 << 10), true, kHeap)}},
        {"small packed bytes come from the heap while inflated",
         {Admit(Packed(800 << 10, 60 << 10), true, kMain)}},
        {"one block of its own at a time",
         {Admit(Stored(1 << 20), true, kHeap), Admit(Stored(1 << 20), false, kHeap), GiveBackOldest,
          Admit(Stored(1 << 20), true, kHeap)}},
        {"the rings go on while a block of its own is held",
         {Admit(Stored(1 << 20), true, kHeap), Admit(Stored(500 << 10), true, kMain)}},
        {"the stored reach holds the copied entries back",
         {Admit(Stored(120 << 10), true, kStoredRing, true), Admit(Stored(120 << 10), true, kStoredRing, true),
          Admit(Stored(120 << 10), true, kStoredRing, true), Admit(Stored(120 << 10), true, kStoredRing, true),
          Admit(Stored(120 << 10), false, kStoredRing, true), GiveBackOldest,
          Admit(Stored(120 << 10), true, kStoredRing, true)}},
        {"copied entries round the main ring are held to the stored reach too",
         {Admit(Stored(200 << 10), true, kMain, true), Admit(Stored(200 << 10), true, kMain, true),
          Admit(Stored(200 << 10), false, kMain, true), Admit(Stored(200 << 10), true, kMain),
          GiveBackOldest, Admit(Stored(200 << 10), true, kMain, true)}},
        {"a ring holds back what does not fit it",
         {Admit(Stored(800 << 10), true, kMain), Admit(Stored(800 << 10), true, kMain),
          Admit(Stored(800 << 10), true, kMain), Admit(Stored(800 << 10), true, kMain),
          Admit(Stored(800 << 10), false, kMain), GiveBackOldest, Admit(Stored(800 << 10), true, kMain)}},
        {"the window holds back what the rings would take",
         {Admit(Stored(1 << 20), true, kHeap), Admit(Stored(800 << 10), true, kMain),
          Admit(Stored(800 << 10), true, kMain), Admit(Stored(800 << 10), true, kMain),
          Admit(Stored(800 << 10), false, kMain), GiveBackOldest, Admit(Stored(800 << 10), true, kMain)}},
        {"nothing held: the first is let in whatever its size",
         {Admit(Stored(64 << 20), true, kHeap)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineLimits limits = Limits();
        Budget budget(limits);
        budget.TakeRegion();
        std::vector<Block> held;
        for (const Step &s : c.steps) {
            if (s.op == 'g') {
                ASSERT_FALSE(held.empty());
                GivenBack g;
                Budget::Count(held.front(), &g);
                budget.Return(g);
                held.erase(held.begin());
                continue;
            }
            Plan p;
            bool fits = budget.Admit(s.e, s.copied, kArchive, &p);
            EXPECT_EQ(s.fits, fits);
            EXPECT_EQ(s.source, p.prepare ? p.source : kNone);
            if (!fits)
                continue;
            Block b = budget.Claim(p);
            if (p.prepare && p.source != kHeap) {
                EXPECT_NE(nullptr, b.data) << "a ring block has its place in the region";
            }
            // a block of its own: as a worker that filled it, or nothing to give back
            budget.Settle(b, p, p.prepare ? (p.capacity ? p.capacity : s.e.size) : 0);
            held.push_back(b);
        }
        EXPECT_LE(budget.HighestHeld(), limits.window + (64u << 20));
    }
}

// Everything claimed and given back leaves nothing held.
TEST(Budget, GivenBackIsFree)
{
    EngineLimits limits = Limits();
    Budget budget(limits);
    budget.TakeRegion();
    std::vector<Block> held;
    for (uint32_t i = 0; i < 200; i++) {
        Plan p;
        EngineEntry e = i % 3 ? Stored(5000 + 7919 * i % 300000) : Packed(20000 + i * 100, 9000);
        while (!budget.Admit(e, i % 2 == 0, kArchive, &p)) {
            GivenBack g;
            Budget::Count(held.front(), &g);
            budget.Return(g);
            held.erase(held.begin());
        }
        Block b = budget.Claim(p);
        budget.Settle(b, p, p.capacity ? p.capacity : e.size);
        held.push_back(b);
    }
    GivenBack g;
    for (const Block &b : held)
        Budget::Count(b, &g);
    budget.Return(g);
    EXPECT_EQ(0u, budget.Held());
    EXPECT_TRUE(budget.Roomy());
}

}  // namespace
