// Which entries a worker may name out of turn: a table of archives' names,
// each entry marked as the rule must mark it ('+' may be named ahead, '-'
// stays in the writer's turn), and the first entry to need each folder of
// the entries that may.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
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
    {"letters outside ASCII, which a system may fold its own way",
     {"dir\\\xc4.txt", "dir\\\xe4.txt", "\xe9t\xe9\\a", "plain"}, "---+"},
    {"what may be a short name for another level",
     {"longfoldername\\a", "LONGFO~1\\b", "f~1.txt", "tilde~x", "~"}, "+--++"},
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

namespace {

// A name's levels as a file system may read them: split at either
// separator, empty levels and "." dropped, ".." taking the one before
// away; then letters folded and a level's trailing dots and blanks dropped.
std::vector<std::string> FoldedLevels(const std::string &name)
{
    std::vector<std::string> split(1), levels;
    for (char c : name) {
        if (c == '\\' || c == '/')
            split.emplace_back();
        else
            split.back() += c;
    }
    for (std::string l : split) {
        if (l.empty() || l == ".")
            continue;
        if (l == "..") {
            if (!levels.empty())
                levels.pop_back();
            continue;
        }
        for (char &c : l)
            c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        while (!l.empty() && (l.back() == '.' || l.back() == ' '))
            l.pop_back();
        levels.push_back(l);
    }
    return levels;
}

// Whether the levels a begin with all of b's (b is a or a folder above it).
bool Within(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

}  // namespace

// Over random archives of names drawn from a few letters in both cases, a
// dot, a blank and both separators: an entry marked to be named ahead
// meets no other entry, as checked pair by pair -- not the same name, not
// one the other's folder, and every folder spelt as the other spells it.
TEST(NamesAhead, AnEntryNamedAheadMeetsNoOtherInRandomArchives)
{
    const char kLetters[] = "aAbB. \\\\/";
    uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    size_t marked = 0;
    for (int round = 0; round < 400; round++) {
        std::vector<std::string> names(2 + next() % 12);
        for (std::string &n : names)
            for (size_t len = 1 + next() % 7; n.size() < len;)
                n += kLetters[next() % (sizeof kLetters - 1)];
        std::vector<const char *> pointers;
        for (const std::string &n : names)
            pointers.push_back(n.c_str());
        NamesAhead ahead(pointers);
        for (size_t k = 0; k < names.size(); k++) {
            if (!ahead.MayName(k))
                continue;
            marked++;
            std::vector<std::string> mine = FoldedLevels(names[k]);
            for (size_t j = 0; j < names.size(); j++) {
                if (j == k)
                    continue;
                std::vector<std::string> other = FoldedLevels(names[j]);
                if (other.empty())
                    continue;  // "." or a separator alone: no file of its own
                EXPECT_FALSE(Within(other, mine) || Within(mine, other))
                    << "'" << names[k] << "' marked, and it meets '" << names[j] << "'";
                // a folder both have is spelt alike: the name up to it is the same text
                for (size_t level = 1; level < mine.size() && level < other.size(); level++) {
                    std::vector<std::string> folder(mine.begin(), mine.begin() + level);
                    if (!Within(other, folder))
                        break;
                    size_t cut_k = 0, cut_j = 0;
                    for (size_t seps = 0; cut_k < names[k].size() && seps < level; cut_k++)
                        seps += names[k][cut_k] == '\\' || names[k][cut_k] == '/';
                    for (size_t seps = 0; cut_j < names[j].size() && seps < level; cut_j++)
                        seps += names[j][cut_j] == '\\' || names[j][cut_j] == '/';
                    EXPECT_EQ(names[k].substr(0, cut_k), names[j].substr(0, cut_j))
                        << "'" << names[k] << "' marked, its folder spelt otherwise by '" << names[j] << "'";
                }
            }
        }
    }
    EXPECT_GT(marked, 100u) << "the archives drawn must mark entries, or the check checks nothing";
}
