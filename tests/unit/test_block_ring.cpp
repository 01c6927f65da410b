// The ring that places the blocks of entries in flight: blocks never
// overlap one another or run past the region, the end skipped to fit a
// block at the start is counted with it, and room comes back only in the
// order blocks were taken.
#include <stdint.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_ring.h"

namespace {

// One step of a case: take n bytes (expecting the offset and cost, or a
// refusal), or give back the oldest block.
struct Step {
    char op;  // 't' take, 'g' give back the oldest
    uint64_t n;
    bool fits;
    uint64_t at, taken;
};
Step Take(uint64_t n, uint64_t at, uint64_t taken) { return Step{'t', n, true, at, taken}; }
Step Refused(uint64_t n) { return Step{'t', n, false, 0, 0}; }
const Step GiveBack = {'g', 0, false, 0, 0};

struct Case {
    const char *name;
    uint64_t size;
    std::vector<Step> steps;
    uint64_t used_after;
};

TEST(BlockRing, Table)
{
    const std::vector<Case> cases = {
        {"blocks follow one another", 100, {Take(30, 0, 30), Take(30, 30, 30)}, 60},
        {"a block that fills the ring exactly", 100, {Take(100, 0, 100), Refused(1)}, 100},
        {"more than the ring never fits", 100, {Refused(101)}, 0},
        {"zero bytes fit a full ring and cost nothing",
         100, {Take(100, 0, 100), Take(0, 0, 0)}, 100},
        {"a block that ends at the end leaves the next at the start",
         100, {Take(60, 0, 60), Take(40, 60, 40), GiveBack, Take(50, 0, 50)}, 90},
        {"the end is skipped and counted with the block put at the start",
         100, {Take(40, 0, 40), Take(40, 40, 40), GiveBack, Take(30, 0, 50)}, 90},
        {"the skipped end comes back with its block",
         100, {Take(40, 0, 40), Take(40, 40, 40), GiveBack,
               Take(30, 0, 50), GiveBack, Take(50, 30, 50)}, 100},
        {"a block that fills the start exactly, up to the oldest",
         100, {Take(40, 0, 40), Take(40, 40, 40), GiveBack, Take(40, 0, 60)}, 100},
        {"room in two pieces is no room for a block larger than either",
         100, {Take(40, 0, 40), Take(40, 40, 40), GiveBack, Refused(41)}, 40},
        {"held round the end: only the gap between is free",
         100, {Take(50, 0, 50), Take(40, 50, 40), GiveBack, Take(30, 0, 40),
               Refused(21), Take(20, 30, 20), Refused(1)}, 100},
        {"an emptied ring starts again at its start",
         100, {Take(70, 0, 70), GiveBack, Take(90, 0, 90)}, 90},
        {"a ring of no size holds nothing", 0, {Refused(1), Take(0, 0, 0)}, 0},
    };
    ASSERT_FALSE(cases.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockRing ring(c.size);
        std::deque<uint64_t> costs;
        for (const Step &s : c.steps) {
            if (s.op == 'g') {
                ASSERT_FALSE(costs.empty());
                ring.GiveBack(costs.front());
                costs.pop_front();
                continue;
            }
            uint64_t cost = 0, at = 0, taken = 0;
            EXPECT_EQ(ring.Fits(s.n, &cost), s.fits) << "fits " << s.n;
            ASSERT_EQ(ring.Take(s.n, &at, &taken), s.fits) << "take " << s.n;
            if (s.fits) {
                EXPECT_EQ(at, s.at) << "offset of " << s.n;
                EXPECT_EQ(taken, s.taken) << "cost of " << s.n;
                EXPECT_EQ(cost, taken);
                costs.push_back(taken);
            }
        }
        EXPECT_EQ(ring.used(), c.used_after);
    }
}

// Blocks of random sizes taken and given back in order, as the workers and
// the writer do: every block lies within the region, none overlaps another
// held, what is used is the sum of the costs held, and an empty ring takes
// any block up to its size.
TEST(BlockRing, HeldBlocksNeverOverlap)
{
    const uint64_t size = 1000;
    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        BlockRing ring(size);
        std::vector<int> owner(size, -1);
        struct Held { uint64_t at, n, taken; int id; };
        std::deque<Held> held;
        uint64_t sum = 0;
        int refused = 0;
        for (int id = 0; id < 5000; id++) {
            uint64_t n = random() % 3 == 0 ? random() % 400 : random() % 60;
            if (held.empty()) {
                uint64_t at, taken;
                ASSERT_TRUE(ring.Take(n, &at, &taken));
                ASSERT_EQ(at, 0u);
                held.push_back({at, n, taken, id});
            } else if (random() % 2 == 0) {
                uint64_t at, taken;
                if (!ring.Take(n, &at, &taken)) {
                    refused++;
                    continue;
                }
                ASSERT_LE(at + n, size);
                held.push_back({at, n, taken, id});
            } else {
                Held h = held.front();
                held.pop_front();
                for (uint64_t i = h.at; i < h.at + h.n; i++)
                    owner[i] = -1;
                ring.GiveBack(h.taken);
                sum -= h.taken;
                continue;
            }
            const Held &h = held.back();
            for (uint64_t i = h.at; i < h.at + h.n; i++) {
                ASSERT_EQ(owner[i], -1) << "byte " << i << " of block " << id;
                owner[i] = id;
            }
            sum += h.taken;
            ASSERT_EQ(ring.used(), sum);
            ASSERT_LE(ring.used(), size);
        }
        EXPECT_GT(refused, 0) << "the ring was never full: the sizes test nothing";
    }
}

}  // namespace
