// kdat's pattern matching, the archive size rule as kdat writes it and the
// keys names are compared by, one table each, and the stop a watcher of a
// run asks for (the format's own rules are tested beside it, in
// test_format.cpp).  The commands themselves are tested end to end
// (tests/e2e/kdat_cases.py).
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "entry_run.h"
#include "kdat_format.h"
#include "listing.h"
#include "name_case.h"
#include "pattern.h"
#include "platform.h"
#include "reader.h"
#include "writer.h"

namespace {

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Match {
    const char *pattern;
    const char *name;
    bool matches;
};

TEST(MatchesPattern, Table)
{
    const Match table[] = {
        {"maps\\gate.bsp", "maps\\gate.bsp", true},
        {"MAPS\\Gate.BSP", "maps\\gate.bsp", true},         // letter case aside
        {"maps/gate.bsp", "maps\\gate.bsp", true},          // a slash is a separator
        {"maps\\gate.bsp", "\\maps\\\\gate.bsp", true},     // runs and a leading one: one separator
        {"gate.bsp", "maps\\gate.bsp", false},              // a plain name is a path from the top
        {"*.bsp", "gate.bsp", true},
        {"*.bsp", "maps\\city\\gate.bsp", true},            // no separator: * crosses levels
        {"g?te.bsp", "maps\\gate.bsp", false},              // and matches the whole name
        {"*\\gate.bsp", "maps\\city\\gate.bsp", false},     // a separator anchors, * within a level
        {"maps\\*.bsp", "maps\\city\\gate.bsp", false},
        {"maps\\*.bsp", "maps\\gate.bsp", true},
        {"maps\\**\\gate.bsp", "maps\\gate.bsp", true},     // ** as a level: zero levels
        {"maps\\**\\gate.bsp", "maps\\a\\b\\gate.bsp", true},  // or several
        {"maps\\**\\gate.bsp", "mapsgate.bsp", false},
        {"maps\\**\\gate.bsp", "maps\\a\\bgate.bsp", false}, // whole levels only
        {"maps\\**\\*.bsp", "maps\\city\\gate.bsp", true},
        {"**\\dio.h", "include\\stdio.h", false},           // never inside a level's name
        {"**\\dio.h", "include\\linux\\mdio.h", false},
        {"**\\dio.h", "dio.h", true},
        {"**\\dio.h", "a\\b\\dio.h", true},
        {"include\\**\\tdio.h", "include\\stdio.h", false},
        {"maps\\**.bsp", "maps\\city\\gate.bsp", false},    // ** inside a level is one *
        {"maps\\**.bsp", "maps\\gate.bsp", true},
        {"maps\\a**b", "maps\\a\\b", false},
        {"maps\\**", "maps\\city\\gate.bsp", true},         // everything beneath maps
        {"maps\\**", "maps\\gate.bsp", true},
        {"maps\\**", "maps", false},                       // but not maps itself
        {"maps\\**", "mapsx\\gate.bsp", false},
        {"**\\*", "a", true},
        {"**\\harbor\\*.ks", "scripts\\harbor\\intro.ks", true},
        {"**\\harbor\\*.ks", "scripts\\harbor\\ai\\boss.ks", false},
        {"a\\**\\**\\b", "a\\b", true},
        {"a\\**\\**\\b", "a\\x\\y\\z\\b", true},
        {"maps\\a?b", "maps\\a\\b", false},               // ? never a separator here
        {"maps\\a*b", "maps\\a\\b", false},               // nor *
        {"scripts", "scripts\\ai\\boss.ks", true},          // a folder takes what lies beneath it
        {"maps/harbor/", "maps\\harbor\\a.bsp", true},
        {"maps\\*", "maps\\city\\gate.bsp", true},
        {"script", "scripts\\ai\\boss.ks", false},          // but only whole levels
        {"scr*", "scripts\\ai\\boss.ks", true},
        {"maps\\c?ty", "maps\\city\\gate.bsp", true},
        {"maps\\?", "maps\\ab", false},                     // ? is one character, never a separator
        {"a?b", "a\\b", true},                               // without a separator it may be one
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"*", "", true},
        {"", "a", false},
        {"/", "a", false},
        {"a*b*c*d*e*f*g", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"x\\**\\**\\**\\**\\**\\y", "x\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a\\z", false},
        {"\xc9t\xc9", "\xe9t\xe9", true},                   // letters beyond ASCII fold as Windows folds them
        {"\xc9t\xc9", "\xe8t\xe8", false},
    };
    for (const Match &m : table)
        EXPECT_EQ(m.matches, MatchesPattern(m.pattern, m.name))
            << "pattern \"" << m.pattern << "\", name \"" << m.name << "\"";
}

// Excluding patterns win over choosing ones; a choosing pattern that met a
// name counts as used even where the name is then excluded, and an
// excluding pattern that meets nothing is never named.
TEST(Patterns, ExcludesAndUnused)
{
    const std::vector<std::string> names = {"maps\\gate.bsp", "maps\\wall.bsp", "maps\\old\\gate.bsp",
                                            "readme.txt"};
    struct Row {
        std::vector<std::string> patterns, excludes;
        std::vector<std::string> chosen, unused;
    };
    const Row table[] = {
        {{}, {"maps/old"}, {"maps\\gate.bsp", "maps\\wall.bsp", "readme.txt"}, {}},
        {{"*.bsp"}, {"gate.bsp"}, {"maps\\gate.bsp", "maps\\wall.bsp", "maps\\old\\gate.bsp"}, {}},  // plain: top only
        {{"*.bsp"}, {"**/gate.bsp"}, {"maps\\wall.bsp"}, {}},
        {{"maps"}, {"*"}, {}, {}},                        // everything excluded: maps still met a name
        {{"readme.txt", "none"}, {"nothing*"}, {"readme.txt"}, {"none"}},
        {{}, {"MAPS\\*.BSP"}, {"maps\\old\\gate.bsp", "readme.txt"}, {}},  // letter case aside
    };
    for (const Row &r : table) {
        Patterns p(r.patterns, r.excludes);
        std::vector<std::string> chosen;
        for (const std::string &n : names)
            if (p.Choose(n))
                chosen.push_back(n);
        std::string row = ::testing::PrintToString(r.patterns) + " -x " + ::testing::PrintToString(r.excludes);
        EXPECT_EQ(r.chosen, chosen) << row;
        EXPECT_EQ(r.unused, p.Unused()) << row;
    }
}

// A plain name that matched nothing at the top: the names below it would
// have matched as a last level first, as a folder otherwise.
TEST(PlainNameHint, Table)
{
    const std::vector<std::string> names = {"include\\stdio.h", "include\\sys\\STDIO.H", "x\\stdio.h\\a",
                                            "include\\sys\\types.h", "stdio.hh", "maps\\city\\gate.bsp",
                                            "maps\\city\\wall.bsp"};
    struct Row {
        const char *pattern, *hint;
    };
    const Row table[] = {
        {"stdio.h", "2 entries below are named stdio.h: try '**/stdio.h'"},
        {"city", "2 entries lie below in folders named city: try '**/city'"},
        {"types.h", "1 entry below is named types.h: try '**/types.h'"},
        {"sys", "2 entries lie below in folders named sys: try '**/sys'"},
        {"stdio", ""},                  // whole levels only
        {"include", ""},                // the top level is what it already matched
        {"*.h", ""},                    // a wildcard crosses levels already
        {"sys/types.h", ""},            // a separator: from the top, as asked
        {"nothing", ""},
    };
    for (const Row &r : table)
        EXPECT_EQ(r.hint, PlainNameHint(r.pattern, names)) << r.pattern;
}

// The lists of -T and --patterns-from: lines (CR LF as well) or NUL-ended
// names, where a newline or a blank is part of a name.
TEST(SplitNameList, Table)
{
    struct Row {
        std::string text;
        bool nul;
        std::vector<std::string> names;
    };
    const Row table[] = {
        {"a.txt\nmaps/b.bsp\n", false, {"a.txt", "maps/b.bsp"}},
        {"a.txt\r\n\r\n\nlast", false, {"a.txt", "last"}},  // CR LF, empty lines, no last LF
        {" lead and trail \n", false, {" lead and trail "}},
        {std::string("./a\nb\0c d\0\0", 11), true, {"./a\nb", "c d"}},
        {"a\r\0", true, {"a\r"}},                            // with NUL, every other byte is the name's
        {"", false, {}},
        {std::string("\0", 1), true, {}},
    };
    for (const Row &r : table)
        EXPECT_EQ(r.names, SplitNameList(r.text, r.nul)) << ::testing::PrintToString(r.text);
}

// An archive holds its header, its data and its directory within the
// limit; the directory counts, so a limit the data alone would meet is
// still refused.  Two stored files of 100 and 200 bytes make an archive of
// 16 + 300 + 2 * 144 = 604 bytes.
// The Linux build folds letter case by Windows-1252's table (name_case.h);
// the Windows build asks the system, in the machine's ANSI code page, which
// under the tests' Wine is Windows-1252: every byte must fold alike.  Only
// the bytes given are folded, a NUL among them too.
TEST(FoldNameCase, EveryByteAsTheTable)
{
    for (int c = 0; c < 256; c++) {
        char b[3] = {'Q', (char)c, 'Q'};
        PlatformFoldNameCase(b + 1, 1);
        EXPECT_EQ((unsigned char)b[1], Windows1252Lower((unsigned char)c))
            << "byte 0x" << std::hex << c << " (does this machine's ANSI code page differ from Windows-1252?)";
        EXPECT_EQ(b[0], 'Q');
        EXPECT_EQ(b[2], 'Q');
    }
    char text[] = "\xC9T\0\x9FZ";
    PlatformFoldNameCase(text, 5);
    EXPECT_EQ(std::string(text, 6), std::string("\xE9t\0\xFFz\0", 6));
}

struct Keys {
    const char *a, *b;
    bool one_name, one_windows_file;
};

// Which names are one name (LevelsKey), one file on Windows (NameKey), and
// one file where this build extracts (FileKey: Windows' rule on Windows,
// the name's bytes on Linux).
TEST(NameKeys, Table)
{
    const Keys table[] = {
        {"maps\\gate.bsp", "\\\\maps\\\\\\gate.bsp", true, true},  // leading and doubled separators
        {"maps\\gate.bsp", "MAPS\\Gate.BSP", false, true},         // ASCII letter case
        {"\xC9t\xE9.txt", "\xE9t\xC9.txt", false, true},            // E acute in Windows-1252
        {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", false, true},  // S, OE, Z with caron, Y diaeresis
        {"\xC3\x89.txt", "\xC3\xA9.txt", false, false},             // E acute in UTF-8: two names there
        {"\xD7", "\xF7", false, false},                               // times and division are no letters
        {"stra\xDF" "e", "STRASSE", false, false},                     // sharp s has no capital there
        {"a.txt", "a.txt.", false, false},  // Windows trims the dot, but extract refuses that name
    };
    for (const Keys &k : table) {
        EXPECT_EQ(LevelsKey(k.a) == LevelsKey(k.b), k.one_name) << k.a << " / " << k.b;
        EXPECT_EQ(NameKey(k.a) == NameKey(k.b), k.one_windows_file) << k.a << " / " << k.b;
        bool one_file = PlatformWindowsFileNames() ? k.one_windows_file : k.one_name;
        EXPECT_EQ(FileKey(k.a) == FileKey(k.b), one_file) << k.a << " / " << k.b;
    }
}

TEST(ArchiveSize, DirectoryCounts)
{
    namespace fs = std::filesystem;
    // a folder of this run's own: the builds' tests run at the same time
    fs::path dir = fs::temp_directory_path() /
                   ("kdat-archive-size-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<PlannedEntry> plan;
    for (auto [name, size] : {std::pair<const char *, int>{"a.txt", 100}, {"b.txt", 200}}) {
        PlannedEntry p;
        p.name = name;
        p.path = (dir / name).string();
        p.size = (uint64_t)size;
        std::ofstream(p.path, std::ios::binary) << std::string((size_t)size, 'x');
        plan.push_back(p);
    }
    struct Case {
        uint64_t limit;
        bool fits;
    };
    for (Case c : {Case{604, true}, Case{603, false}, Case{316, false}, Case{315, false},
                   Case{kLargestArchive, true}}) {
        EXPECT_EQ(c.fits, ArchiveFits(316, 2, c.limit)) << c.limit;
        EXPECT_EQ(c.fits, PlanFits(plan, 0, c.limit)) << c.limit;
        std::string target = (dir / "out.dat").string();
        fs::remove(target);
        WriteSettings settings;
        settings.level = 0;
        settings.jobs = 1;
        settings.largest = c.limit;
        std::string failure = WriteArchive(target, plan, nullptr, settings);
        EXPECT_EQ(c.fits, failure.empty()) << c.limit << ": " << failure;
        EXPECT_EQ(c.fits, fs::exists(target)) << c.limit;
        if (c.fits) {
            EXPECT_EQ(604u, fs::file_size(target));
        }
    }
    EXPECT_TRUE(PlanFits(plan, 6, 100)) << "compressed sizes are known only while writing";
    EXPECT_FALSE(ArchiveFits(kLargestArchive, 1, kLargestArchive));
    fs::remove_all(dir);
}

// A watched run asked to stop ends between two entries: RunEntries takes no
// further entry (with workers ahead or without), and the writer fails,
// leaving the old archive as it was and no file of its own.
TEST(RunWatch, StopEndsTheRunBetweenEntries)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() /
                   ("kdat-run-watch-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto plan_of = [](const std::string &fill) {
        std::vector<PlannedEntry> plan;
        for (const char *name : {"a", "b", "c", "d", "e"}) {
            PlannedEntry p;
            p.name = name;
            p.contents = std::make_shared<std::vector<unsigned char>>(40000, (unsigned char)fill[0]);
            p.size = p.contents->size();
            plan.push_back(p);
        }
        return plan;
    };
    std::string target = (dir / "old.dat").string();
    WriteSettings plain;
    plain.jobs = 1;
    ASSERT_EQ("", WriteArchive(target, plan_of("x"), nullptr, plain));
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(target, &why);
    ASSERT_TRUE(source) << why;
    Archive archive;
    ASSERT_FALSE(LoadDirectory(*source, &archive));
    ASSERT_EQ(5u, archive.entries.size());

    RunWatch watch;
    RunProgress::WatchThisThread(&watch);
    for (int jobs : {1, 4}) {
        watch.stop = false;
        watch.entries_done = 0;
        RunProgress progress;
        EntryRunSettings settings;
        settings.jobs = jobs;
        settings.progress = &progress;
        std::vector<size_t> stepped, done;
        RunEntries(*source, archive, {0, 1, 2, 3, 4}, std::vector<bool>(5, true), settings,
                   [&](size_t k, Prepared *, bool) {
                       stepped.push_back(k);
                       if (k == 1)
                           watch.stop = true;
                       return StepEnd::kDone;
                   },
                   [&](size_t k) { done.push_back(k); });
        EXPECT_EQ((std::vector<size_t>{0, 1}), stepped) << jobs << " jobs";
        EXPECT_EQ((std::vector<size_t>{0, 1}), done) << jobs << " jobs";
        EXPECT_EQ(2u, watch.entries_done.load()) << jobs << " jobs";
    }
    source.reset();

    std::string before = ReadAll(target);
    for (int jobs : {1, 4}) {
        watch.stop = false;
        RunProgress progress;
        WriteSettings settings;
        settings.jobs = jobs;
        settings.progress = &progress;
        settings.on_written = [&](const std::string &name) {
            if (name == "b")
                watch.stop = true;
        };
        std::string failure = WriteArchive(target, plan_of("y"), nullptr, settings);
        EXPECT_NE(std::string::npos, failure.find("stopped before the new archive was complete")) << failure;
        EXPECT_NE(std::string::npos, failure.find("is left as it was")) << failure;
        EXPECT_EQ(before, ReadAll(target)) << jobs << " jobs";
        size_t files = 0;
        for (const auto &f : fs::directory_iterator(dir))
            files += f.path().filename() != "old.dat";
        EXPECT_EQ(0u, files) << "a file of the stopped run is left beside the archive";
    }
    RunProgress::WatchThisThread(nullptr);
    watch.stop = true;
    RunProgress unwatched;
    EXPECT_FALSE(unwatched.Stopped()) << "a run made on a thread no longer watched";
    fs::remove_all(dir);
}

}  // namespace
