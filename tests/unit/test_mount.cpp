// The tree kdat mount serves (kdat/mount.h), without a mount: names found
// as the game reads them across a stack, a listing resumed where the
// system's buffer ran out, the cache of inflated entries kept within its
// bound while several threads read, and an entry larger than the cache
// read in any order through its stream, more readers of such entries than
// it keeps streams, the entries that follow a read inflated ahead on
// worker threads, a listed folder's files offered to the system, and
// the folders ahead of a reader listed for it.  The real mount is tested end to end
// (tests/e2e/mount_cases.py).
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount.h"
#include "reader.h"

namespace {

struct Made {
    std::string name, contents;
    bool compressed;
};

// The bytes of an archive of these entries, the directory at the end.
std::string Archive_(const std::vector<Made> &entries)
{
    std::string data, directory;
    for (const Made &m : entries) {
        DirectoryEntry e;
        memset(&e, 0, sizeof e);
        memcpy(e.name, m.name.data(), std::min<size_t>(m.name.size(), 127));
        e.data_offset = (uint32_t)(kHeaderSize + data.size());
        e.size = (uint32_t)m.contents.size();
        if (m.compressed) {
            uLongf n = compressBound((uLong)m.contents.size());
            std::string packed(n, '\0');
            compress2((Bytef *)&packed[0], &n, (const Bytef *)m.contents.data(), (uLong)m.contents.size(), 6);
            packed.resize(n);
            e.packed_size = (uint32_t)n;
            data += packed;
        } else {
            data += m.contents;
        }
        directory.append((const char *)&e, sizeof e);
    }
    ArchiveHeader h;
    memcpy(h.magic, "KDAT", 4);
    h.directory_offset = (uint32_t)(kHeaderSize + data.size());
    h.directory_length = (uint32_t)directory.size();
    h.unused = 0;
    return std::string((const char *)&h, sizeof h) + data + directory;
}

std::string Noise(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + random() % 8);  // compressible, and no two offsets alike for long
    return s;
}

// Archives held in memory, a tree built over them.
struct Stack {
    std::vector<std::string> bytes;
    std::vector<std::unique_ptr<MemorySource>> sources;
    std::vector<Archive> archives;
    std::vector<std::string> said;
    std::unique_ptr<MountedTree> tree;

    Stack(const std::vector<std::vector<Made>> &layers, uint64_t cache, size_t workers = 0)
    {
        bytes.reserve(layers.size());
        archives.resize(layers.size());
        std::vector<MountLayer> mount;
        for (size_t a = 0; a < layers.size(); a++) {
            bytes.push_back(Archive_(layers[a]));
            sources.emplace_back(new MemorySource((const uint8_t *)bytes[a].data(), bytes[a].size()));
            EXPECT_FALSE(LoadDirectory(*sources[a], &archives[a]));
            mount.push_back(MountLayer{"layer" + std::to_string(a), &archives[a], sources[a].get(), 0});
        }
        tree.reset(new MountedTree(mount, cache, [this](const std::string &m) { said.push_back(m); }, workers));
    }

    uint64_t Find(const std::vector<std::string> &path)
    {
        uint64_t at = 1;
        for (const std::string &level : path) {
            PlatformMountNode n;
            if (tree->LookUp(at, level, &n) != kMountFine)
                return 0;
            at = n.node;
        }
        return at;
    }

    // The whole file, read in pieces of `piece` bytes at the offsets given
    // (in that order).
    std::string Read(uint64_t node, const std::vector<uint64_t> &offsets, size_t piece, size_t size)
    {
        std::string got(size, '\0');
        std::vector<char> buf(piece);
        for (uint64_t at : offsets) {
            long long n = tree->Read(node, at, buf.data(), piece);
            EXPECT_GE(n, 0) << "at " << at;
            if (n > 0)
                memcpy(&got[at], buf.data(), (size_t)n);
        }
        return got;
    }
};

// Waits until the workers have the entry in the cache whole: false when
// they do not within a bound far past what it takes.
bool CachedSoon(MountedTree &tree, uint64_t node)
{
    for (int k = 0; k < 2000; k++) {
        if (tree.Cached(node))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<uint64_t> Offsets(size_t size, size_t piece)
{
    std::vector<uint64_t> at;
    for (uint64_t o = 0; o < size; o += piece)
        at.push_back(o);
    return at;
}

TEST(MountedTree, FindsNamesAsTheGameReadsThemAcrossAStack)
{
    Stack s({{{"Maps\\City\\gate.bsp", "base", false}, {"maps\\wall.bsp", "wall", true}},
             {{"MAPS\\CITY\\GATE.BSP", "mod", true}, {"\\maps\\\\new.txt", "new", false}}},
            1 << 20);
    uint64_t gate = s.Find({"maps", "city", "Gate.Bsp"});
    ASSERT_NE(gate, 0u);
    EXPECT_EQ(s.Read(gate, {0}, 64, 3), "mod");
    EXPECT_NE(s.Find({"MAPS", "NEW.TXT"}), 0u);
    EXPECT_EQ(s.Find({"maps", "city"}), s.Find({"Maps", "CITY"}));
    EXPECT_EQ(s.Find({"maps", "gone.bsp"}), 0u);
    PlatformMountNode n;
    EXPECT_EQ(s.tree->LookUp(gate, "x", &n), kMountNotFolder);
    EXPECT_EQ(s.tree->Files(), 3u);
    EXPECT_TRUE(s.said.empty());
}

// Each call of add may be refused, as when the system's buffer is full: the
// listing goes on from the position add was given with the last it took.
TEST(MountedTree, ListingResumesWhereItStopped)
{
    std::vector<Made> many;
    for (int i = 0; i < 50; i++)
        many.push_back({"f\\" + std::to_string(i) + ".txt", std::to_string(i), false});
    Stack s({many}, 1 << 20);
    uint64_t folder = s.Find({"F"});
    ASSERT_NE(folder, 0u);
    struct Sink {
        std::vector<std::string> names;
        uint64_t next = 0;
        int room = 0;
    } sink;
    auto add = [](void *p, const char *name, const PlatformMountNode *, uint64_t next) {
        Sink *k = (Sink *)p;
        if (k->room == 0)
            return 0;
        k->room--;
        k->names.push_back(name);
        k->next = next;
        return 1;
    };
    for (int call = 0; call < 100 && sink.names.size() < 50; call++) {
        sink.room = 1 + call % 3;
        ASSERT_EQ(s.tree->List(folder, sink.next, add, &sink), kMountFine);
    }
    ASSERT_EQ(sink.names.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(sink.names[i], std::to_string(i) + ".txt");
}

// Readers on several threads, of more entries than the cache holds: every
// read gives the entry's bytes, and the cache never holds more than its
// bound.
TEST(MountedTree, CacheStaysWithinItsBound)
{
    const uint64_t bound = 1 << 20;
    std::vector<Made> entries;
    for (int i = 0; i < 12; i++)
        entries.push_back({"e" + std::to_string(i), Noise(300000 + i, i), true});
    Stack s({entries}, bound);
    std::vector<uint64_t> nodes;
    for (const Made &m : entries)
        nodes.push_back(s.Find({m.name}));
    std::atomic<bool> over{false}, wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                for (size_t k = 0; k < entries.size(); k++) {
                    size_t i = (k * 5 + t) % entries.size();
                    const std::string &want = entries[i].contents;
                    if (s.Read(nodes[i], Offsets(want.size(), 65536), 65536, want.size()) != want)
                        wrong = true;
                    if (s.tree->CachedBytes() > bound)
                        over = true;
                }
            }
        });
    }
    for (std::thread &r : readers)
        r.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(over);
    EXPECT_TRUE(s.said.empty());
}

// An entry larger than the cache: forwards, backwards, shuffled and two
// openings at once, every way its bytes.
TEST(MountedTree, StreamReadsInAnyOrder)
{
    const std::string big = Noise(5 * 1024 * 1024 + 321, 99);
    Stack s({{{"big.bin", big, true}}}, 1 << 20);
    uint64_t node = s.Find({"big.bin"});
    const size_t piece = 128 * 1024;
    std::vector<uint64_t> forwards = Offsets(big.size(), piece);
    std::vector<uint64_t> backwards(forwards.rbegin(), forwards.rend());
    std::vector<uint64_t> shuffled = forwards;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // near order, as the kernel's reads arrive from several threads
    std::vector<uint64_t> near = forwards;
    for (size_t i = 0; i + 3 < near.size(); i += 4)
        std::swap(near[i], near[i + 3]);
    EXPECT_EQ(s.Read(node, forwards, piece, big.size()), big);
    EXPECT_EQ(s.Read(node, backwards, piece, big.size()), big);
    EXPECT_EQ(s.Read(node, shuffled, piece, big.size()), big);
    // pieces larger than what a stream keeps
    EXPECT_EQ(s.Read(node, Offsets(big.size(), 3 << 20), 3 << 20, big.size()), big);
    std::string a, b;
    std::thread first([&] { a = s.Read(node, near, piece, big.size()); });
    std::thread second([&] { b = s.Read(node, Offsets(big.size(), 4096), 4096, big.size()); });
    first.join();
    second.join();
    EXPECT_EQ(a, big);
    EXPECT_EQ(b, big);
    EXPECT_EQ(s.tree->CachedBytes(), 0u);
}

// More readers of entries larger than the cache at once than the tree
// keeps streams: each waits for one or takes the one used longest ago,
// and every reader gets its entry's bytes.
TEST(MountedTree, MoreStreamReadersThanStreams)
{
    std::vector<Made> entries;
    for (int i = 0; i < 3; i++)
        entries.push_back({"big" + std::to_string(i), Noise(1536 * 1024 + i, 40 + i), true});
    Stack s({entries}, 1 << 20);
    std::vector<uint64_t> nodes;
    for (const Made &m : entries)
        nodes.push_back(s.Find({m.name}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 2 * MountedTree::kStreams + 1; t++) {
        readers.emplace_back([&, t] {
            const std::string &want = entries[t % entries.size()].contents;
            std::vector<uint64_t> at = Offsets(want.size(), 65536);
            if (t % 2)
                std::reverse(at.begin(), at.end());
            if (s.Read(nodes[t % entries.size()], at, 65536, want.size()) != want)
                wrong++;
        });
    }
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(s.said.empty());
}

// Inflating ahead follows the walk of the tree, not the archive's order:
// b\x, then b\z (b's own), then a\y.  A quarter of the cache holds one
// entry ahead, so the one after waits until its turn comes.  A damaged
// entry on the way is left to its reader, who names it once.
TEST(MountedTree, InflatesTheNextEntriesOfTheWalkAhead)
{
    const uint64_t bound = 1 << 20;
    std::vector<Made> entries = {{"b\\x", Noise(200000, 1), true}, {"a\\y", Noise(200000, 2), true},
                                 {"b\\w", "stored between", false}, {"b\\z", Noise(200000, 3), true},
                                 {"a\\v", Noise(200000, 4), true}};
    Stack s({entries}, bound, 3);
    uint64_t x = s.Find({"b", "x"}), y = s.Find({"a", "y"}), z = s.Find({"b", "z"}), v = s.Find({"a", "v"});
    EXPECT_EQ(s.Read(x, {0}, 200000, 200000), entries[0].contents);
    EXPECT_TRUE(CachedSoon(*s.tree, z));
    EXPECT_FALSE(s.tree->Cached(y));
    EXPECT_EQ(s.Read(z, {0}, 200000, 200000), entries[3].contents);
    EXPECT_TRUE(CachedSoon(*s.tree, y));
    EXPECT_FALSE(s.tree->Cached(v));
    EXPECT_LE(s.tree->CachedBytes(), bound);
    EXPECT_TRUE(s.said.empty());

    // the second entry's stream, cut in its middle
    Stack damaged({{{"f\\one", Noise(100000, 5), true}, {"f\\two", Noise(100000, 6), true},
                    {"f\\three", Noise(1000, 7), true}}},
                  bound, 1);  // one worker: three is inflated after two failed
    DirectoryEntry &two = damaged.archives[0].entries[1];
    memset(&damaged.bytes[0][two.data_offset + two.packed_size / 2], 0xFF, 64);
    uint64_t one = damaged.Find({"f", "one"}), three = damaged.Find({"f", "three"});
    uint64_t second = damaged.Find({"f", "two"});
    damaged.Read(one, {0}, 65536, 100000);
    EXPECT_TRUE(CachedSoon(*damaged.tree, three));
    EXPECT_FALSE(damaged.tree->Cached(second));
    EXPECT_TRUE(damaged.said.empty());
    std::vector<char> buf(65536);
    EXPECT_EQ(damaged.tree->Read(second, 0, buf.data(), buf.size()), -kMountDamaged);
    EXPECT_EQ(damaged.tree->Read(second, 0, buf.data(), buf.size()), -kMountDamaged);
    EXPECT_EQ(damaged.said.size(), 1u);
}

// Readers on several threads and workers ahead of them, over more than
// the cache holds: the bound holds, and every read gives the entry's bytes.
TEST(MountedTree, InflatingAheadStaysWithinTheBound)
{
    const uint64_t bound = 1 << 20;
    std::vector<Made> entries;
    for (int i = 0; i < 24; i++)
        entries.push_back({"d" + std::to_string(i % 3) + "\\e" + std::to_string(i), Noise(90000 + i, 60 + i), true});
    Stack s({entries}, bound, 4);
    std::vector<uint64_t> nodes;
    for (const Made &m : entries)
        nodes.push_back(s.Find({m.name.substr(0, 2), m.name.substr(3)}));
    std::atomic<bool> over{false}, wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                for (size_t k = 0; k < entries.size(); k++) {
                    size_t i = (k + 8 * t) % entries.size();
                    const std::string &want = entries[i].contents;
                    if (s.Read(nodes[i], Offsets(want.size(), 32768), 32768, want.size()) != want)
                        wrong = true;
                    if (s.tree->CachedBytes() > bound)
                        over = true;
                }
            }
        });
    }
    for (std::thread &r : readers)
        r.join();
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(over);
    EXPECT_TRUE(s.said.empty());
}

// Offering ahead: a folder listed to its end while a reader walks hands
// its files to the system, each once: the stored ones, and the compressed
// ones inflated already; a listing that no read has come before (find,
// ls -R) offers nothing.
TEST(MountedTree, OffersTheFilesOfAFolderListedWhileAReaderWalks)
{
    std::vector<Made> entries = {{"a\\first", "read first", false},     {"b\\stored", "stored bytes", false},
                                 {"b\\packed", Noise(5000, 8), true},    {"b\\later", Noise(6000, 9), true},
                                 {"b\\big", Noise(3 << 20, 10), true}, {"b\\empty", "", false}};
    Stack s({entries}, 2 << 20);
    std::map<uint64_t, std::string> offered;
    int offers = 0;
    s.tree->SetOffer([&](uint64_t node, uint64_t offset, const void *data, size_t n) {
        offers++;
        EXPECT_EQ(offset, 0u);
        offered[node] = std::string((const char *)data, n);
        return true;
    });
    auto list_to_end = [&](uint64_t folder) {
        auto add = [](void *, const char *, const PlatformMountNode *, uint64_t) { return 1; };
        EXPECT_EQ(s.tree->List(folder, 0, add, nullptr), kMountFine);
        EXPECT_EQ(s.tree->List(folder, 1000, add, nullptr), kMountFine);
        s.tree->Listed(folder, false);
    };
    uint64_t a = s.Find({"a"}), b = s.Find({"b"});
    list_to_end(b);
    EXPECT_EQ(offers, 0) << "offered with no reader walking";

    uint64_t packed = s.Find({"b", "packed"});
    EXPECT_EQ(s.Read(packed, {0}, 5000, 5000), entries[2].contents);  // inflated into the cache
    list_to_end(a);
    EXPECT_EQ(s.Read(s.Find({"a", "first"}), {0}, 100, 10), "read first");
    list_to_end(b);
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[s.Find({"b", "stored"})], "stored bytes");
    EXPECT_EQ(offered[packed], entries[2].contents);
    list_to_end(b);
    EXPECT_EQ(offers, 2) << "offered twice";
    EXPECT_TRUE(s.said.empty());
}

// Listing ahead, with workers: a read alone has nothing listed; once the
// reader lists a folder within reach, the folders that follow it in the
// walk are listed, in order, each once, as far as inflating ahead goes
// (kAheadFiles files past the read), and never the reader's own folder or
// those behind it; each listed folder's files are offered by the workers,
// a stored one larger than kOfferPiece in pieces, a compressed one that
// is inflated already at once, and one that is not (past what the cache
// lets the workers inflate ahead, a quarter of it) once a worker has
// inflated it.  Ending stops it all.
TEST(MountedTree, ListsTheFoldersAheadAndOffersTheirFiles)
{
    const size_t folders = MountedTree::kAheadFiles + 80;
    const uint64_t cache = 8 << 20;
    std::vector<Made> entries;
    for (size_t k = 0; k < folders; k++) {
        char name[32];
        snprintf(name, sizeof name, "d%05zu\\f", k);
        entries.push_back({name, "file " + std::to_string(k), false});
    }
    entries[1].contents = Noise(MountedTree::kOfferPiece + 1000, 11);  // two pieces
    entries[2] = {entries[2].name, Noise(50000, 12), true};
    entries[3] = {entries[3].name, Noise(cache / 4 - 150000, 13), true};  // fills what is inflated ahead
    entries[4] = {entries[4].name, Noise(200000, 14), true};              // so this one waits for a read
    Stack s({entries}, cache, 2);
    std::vector<uint64_t> nodes;
    for (const Made &m : entries)
        nodes.push_back(s.Find({m.name.substr(0, 6), "f"}));
    std::mutex lock;
    std::vector<std::string> visited;
    std::map<uint64_t, std::string> offered;
    int offers = 0;
    s.tree->SetOffer([&](uint64_t node, uint64_t offset, const void *data, size_t n) {
        std::lock_guard<std::mutex> g(lock);
        offers++;
        std::string &got = offered[node];
        EXPECT_EQ(offset, got.size()) << "node " << node;
        got.append((const char *)data, n);
        return true;
    });
    // the system's side: the folder listed to its end, as by a reader
    s.tree->SetVisit([&](const std::string &path) {
        {
            std::lock_guard<std::mutex> g(lock);
            visited.push_back(path);
        }
        ASSERT_EQ(path.size(), 7u);
        ASSERT_EQ(path.back(), '/');
        s.tree->Listed(s.Find({path.substr(0, 6)}), true);
    });
    auto visits = [&] {
        std::lock_guard<std::mutex> g(lock);
        return visited.size();
    };
    auto settled = [&](size_t want) {  // false when the visits do not come to want within a bound far past it
        for (int k = 0; k < 2000 && visits() < want; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and go no further
        return visits() == want;
    };
    auto offered_whole = [&](size_t k) {  // within a bound far past what it takes
        for (int t = 0; t < 2000; t++) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (offered[nodes[k]].size() == entries[k].contents.size())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    auto in_order = [&] {  // d00002/ on, one after another
        std::lock_guard<std::mutex> g(lock);
        for (size_t k = 0; k < visited.size(); k++)
            if (visited[k] != entries[k + 2].name.substr(0, 6) + "/")
                return false;
        return true;
    };

    EXPECT_EQ(s.Read(nodes[0], {0}, 100, 6), "file 0");
    EXPECT_TRUE(settled(0));
    s.tree->Listed(s.Find({"d00001"}), false);  // the reader's, as cp -r lists the next folder
    ASSERT_TRUE(settled(MountedTree::kAheadFiles - 1));  // d00002 to d01024: kAheadFiles past the read
    EXPECT_TRUE(in_order());
    EXPECT_TRUE(offered_whole(1023));
    EXPECT_TRUE(offered_whole(3));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(offered.count(nodes[4]), 0u) << "offered before it was inflated";
    }

    // a read of the large one: the one after it is inflated, and offered
    const std::string &large = entries[3].contents;
    EXPECT_EQ(s.Read(nodes[3], Offsets(large.size(), 65536), 65536, large.size()), large);
    EXPECT_TRUE(offered_whole(4));
    EXPECT_TRUE(settled(MountedTree::kAheadFiles + 2));  // to d01027
    EXPECT_TRUE(in_order());
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(offered.size(), MountedTree::kAheadFiles + 3);
        for (size_t k = 1; k <= MountedTree::kAheadFiles + 3; k++)
            EXPECT_EQ(offered[nodes[k]], entries[k].contents) << entries[k].name;
        EXPECT_EQ(offers, (int)MountedTree::kAheadFiles + 4);  // each once, the stored one of two pieces in two
    }

    // ended: a read further on has nothing more listed or offered
    EXPECT_TRUE(s.tree->Ending());
    int after = offers;
    EXPECT_EQ(s.Read(nodes[500], {0}, 100, 8), "file 500");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(visits(), MountedTree::kAheadFiles + 2);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(offers, after);
    }
    EXPECT_TRUE(s.said.empty());
}

}  // namespace
