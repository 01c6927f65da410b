// Which entries a worker may name out of turn: a table of archives' names,
// each entry marked as the rule must mark it ('+' may be named ahead, '-'
// stays in the writer's turn), and the first entry to need each folder of
// the entries that may.
#include <stddef.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names_ahead.h"

namespace {

struct NamesCase {
    const char *what;
    std::vector<const char *> names;  // NULL: an entry the writer refuses
    std::string marks;                // one per entry
};

const NamesCase kNamesCases[] = {
    {"distinct names in shared folders", {"a\\x", "a\\y", "b\\c\\z", "top"}, "++++"},
    {"a name given twice", {"a\\x", "a\\x", "a\\y"}, "--+"},
    {"twice in another letter case", {"maps\\Town.bsp", "MAPS\\town.bsp", "maps\\other"}, "---"},
    {"twice once trailing dots and blanks are dropped", {"read.me", "read.me. ", "x"}, "--+"},
    {"a file that is another entry's folder", {"data", "data\\inside", "other"}, "--+"},
    {"beneath such a name, at any depth", {"a\\b", "a\\b\\c\\d", "a\\e"}, "--+"},
    {"a folder spelt two ways", {"Sound\\a.wav", "sound\\b.wav", "music\\c.ogg"}, "--+"},
    {"a name that is not plain meets a plain one",
     {"\\sub\\\\b.txt", "sub\\b.txt", "a\\.\\c", "a\\c", "x\\..\\y", "y", "z"}, "------+"},
    {"names not plain are never named ahead", {"a\\", "a/b", "", "q\\\\r", "ok"}, "----+"},
    {"a refused entry meets no other", {NULL, "x", NULL}, "-+-"},
};

TEST(NamesAhead, MarksTheEntriesNoOtherCanMeet)
{
    ASSERT_GT(sizeof kNamesCases / sizeof kNamesCases[0], 0u);
    for (const NamesCase &c : kNamesCases) {
        NamesAhead names(c.names);
        std::string got;
        for (size_t k = 0; k < c.names.size(); k++)
            got += names.MayName(k) ? '+' : '-';
        ASSERT_EQ(c.names.size(), c.marks.size()) << c.what << ": a mark for each entry";
        EXPECT_EQ(c.marks, got) << c.what;
        EXPECT_FALSE(names.MayName(c.names.size())) << c.what << ": past the last entry";
    }
}

TEST(NamesAhead, TellsTheFirstEntryToNeedEachFolder)
{
    NamesAhead names({"top.txt", "a\\b\\one", "a\\two", "c\\three", "a\\b\\four", "A\\B\\five"});
    // "A\B\five" spells a and a\b otherwise: those entries stay in turn
    EXPECT_FALSE(names.MayName(1));
    EXPECT_FALSE(names.MayName(5));
    ASSERT_TRUE(names.MayName(3));
    EXPECT_EQ(3u, names.FirstNeeding(3, 0));
    ASSERT_TRUE(names.MayName(0));

    NamesAhead plain({"top.txt", "a\\b\\one", "a\\two", "c\\three", "a\\b\\four"});
    ASSERT_TRUE(plain.MayName(4));
    EXPECT_EQ(1u, plain.FirstNeeding(4, 0)) << "a";
    EXPECT_EQ(1u, plain.FirstNeeding(4, 1)) << "a\\b";
    EXPECT_EQ(1u, plain.FirstNeeding(2, 0)) << "a";
    EXPECT_EQ(3u, plain.FirstNeeding(3, 0)) << "c";
    EXPECT_EQ(0u, plain.FirstNeeding(4, 2)) << "no such level: kept, as if the first entry needed it";
}

}  // namespace
