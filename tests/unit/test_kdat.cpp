// kdat's pattern matching and the name rules that kdat shares with
// unpacker (kdat_format), one table each.  The commands themselves are
// tested end to end (tests/e2e/kdat_cases.py).
#include <string>

#include <gtest/gtest.h>

#include "kdat_format.h"
#include "pattern.h"

namespace {

struct Match {
    const char *pattern;
    const char *name;
    bool matches;
};

TEST(MatchesPattern, Table)
{
    const Match table[] = {
        {"maps\\gate.bsp", "maps\\gate.bsp", true},
        {"MAPS\\Gate.BSP", "maps\\gate.bsp", true},       // letter case aside
        {"maps/gate.bsp", "maps\\gate.bsp", true},        // a slash is a separator
        {"*.bsp", "gate.bsp", true},
        {"*.bsp", "maps\\gate.bsp", false},               // * stays within a level
        {"maps\\*", "maps\\city\\gate.bsp", false},
        {"**.bsp", "maps\\city\\gate.bsp", true},         // ** crosses levels
        {"maps\\**\\gate.bsp", "maps\\gate.bsp", true},   // **\ also no level
        {"maps\\**\\gate.bsp", "maps\\a\\b\\gate.bsp", true},
        {"maps\\**\\gate.bsp", "mapsgate.bsp", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "\\.txt", false},                       // ? is no separator
        {"?.txt", "ab.txt", false},
        {"*", "", true},
        {"", "a", false},
        {"a*b*c*d*e*f*g", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"\xc9t\xc9", "\xe9t\xe9", false},                // only ASCII letters are folded
    };
    for (const Match &m : table)
        EXPECT_EQ(m.matches, MatchesPattern(m.pattern, m.name))
            << "pattern \"" << m.pattern << "\", name \"" << m.name << "\"";
}

struct Name {
    std::string name;
    bool storable;
};

TEST(StorableNameFault, Table)
{
    const Name table[] = {
        {"maps\\gate.bsp", true},
        {std::string(127, 'n'), true},
        {std::string(128, 'n'), false},                 // no room for the NUL
        {std::string("a\0b", 3), false},
        {"", false},
        {"maps\\", false},                              // a folder
        {"maps/gate.bsp", false},
        {"..\\evil", false},
        {"a\\. .\\b", false},
        {"c:evil", false},
        {"x\\aux.h", false},
        {"auxiliary.h", true},
        {"...a", true},
    };
    for (const Name &n : table)
        EXPECT_EQ(n.storable, StorableNameFault(n.name.data(), n.name.size()) == NULL)
            << "name \"" << n.name << "\"";
}

}  // namespace
