/* mount.h -- the tree that kdat mount serves: a stack of archives as one
 * read-only folder.
 *
 * The tree is what kdat extract would write: one folder for each level of
 * a name, each entry a file; an entry that extract refuses before reading
 * it (a name that leads out, names a device or no file, data past the end,
 * a size its stream cannot reach) is not shown, and is named once.  Of a
 * stack, the last archive that holds a name wins it, and within an archive
 * the later of two entries of one name; names are compared as the game
 * reads them (NameKey: either separator, any letter case), so a name is
 * found in any letter case and listed as the winning entry spells it.  A
 * folder is spelt as the last archive with a name beneath it spells it.  A
 * name that runs through a file, or names a folder, where an earlier name
 * made the other, is not shown either, and named (an extraction would fail
 * on it).
 *
 * Reading: a stored entry is read from its archive at its offset each
 * time.
 * A compressed one is inflated whole on its first read (FastUncompress)
 * and kept in a cache of at most cache_bytes, the entry read longest ago
 * going first; two readers of one entry wait for one inflation.  An entry
 * larger than the cache is inflated as a stream, which keeps only the last
 * few of its bytes (kStreamKept); a read takes the stream of its entry
 * that stands nearest behind it, waits for one that is busy there, or
 * else starts one again (at most kStreams of them, the one used longest
 * ago taken first), so a reader that goes back past what is kept starts
 * from the beginning.  A damaged entry (its stream bad, cut short, too
 * long or too short, its bytes unreadable) reads as kMountDamaged from
 * then on, and is named once; the rest reads on.
 *
 * Inflating ahead: with workers, a read of a file has the compressed
 * entries that follow it in the walk of the tree (each folder's nodes in
 * listing order, a folder's own before the next: the order cp -r, find
 * and grep -r meet them) inflated into the cache on those threads, at
 * most kAheadFiles files and a quarter of the cache (kAheadBytes at most)
 * ahead of the last read.  They make room only by the entries read
 * longest ago, never by one of those ahead still to be read, and never
 * pass the cache's bound.  A worker reports nothing: an entry it could
 * not inflate is left out, and its reader meets the fault itself.  The
 * threads start at the first read (after the server has gone into the
 * background) and end with the tree.
 *
 * Offering ahead: while a reader walks the tree (a file has been read),
 * the files of each folder the system has listed to its end (so that it
 * holds every node in it) are handed to the system before they are read
 * (SetOffer): the stored ones, and the compressed ones once the cache holds
 * them whole, kOfferBytes at most a folder, each once.  A copy then finds
 * them as if read, with no request of its own.  A reader's listing of a
 * folder near it moves the walk's place to the folder's first file, so
 * that inflating ahead goes on from there.
 *
 * Listing ahead: with workers, once a reader has listed a folder within
 * reach (it lists as it reads, as cp -r does; one that only opens files
 * has nothing listed for it), one more thread lists the folders that
 * follow the reader's place in the walk (SetVisit), each once, as far as
 * inflating ahead goes (kAheadFiles files, kAheadBytes of them): the
 * system then keeps their listings, so that the reader's own listings ask
 * nothing, and holds their nodes, so that their files are offered before
 * the reader comes to them.  The offers are the workers': a listed
 * folder's files (its stored ones read kOfferPiece at a time), and each
 * compressed entry a worker inflates whose folder is listed.  Listings of
 * the tree's own (Listed's own) neither move the walk's place nor count
 * as a reader's.  Without workers a folder's files are offered on the
 * thread that answered its listing, one folder at a time.  Ending stops
 * the offers and the visits.
 *
 * Nothing here knows how the system shows the tree: Callbacks hands it to
 * PlatformMountStart (platform.h).  Every call may come from several
 * threads at once.
 */
#ifndef KDAT_MOUNT_H
#define KDAT_MOUNT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "reader.h"

/* One archive of the stack, opened and read. */
struct MountLayer {
    std::string path;             /* as the user named it, for messages */
    const Archive *archive;
    const ByteSource *source;
    int64_t time;                 /* its files' and folders' time */
};

class MountedTree {
public:
    /* A stream keeps at most this many of the bytes it inflated last. */
    static constexpr size_t kStreamKept = 1024 * 1024;
    /* Streams kept at once, over all entries larger than the cache. */
    static constexpr size_t kStreams = 8;
    /* How far inflating ahead goes, at most. */
    static constexpr uint32_t kAheadFiles = 1024;
    static constexpr uint64_t kAheadBytes = 64 * 1024 * 1024;
    /* What one folder's files may be offered, at most. */
    static constexpr uint64_t kOfferBytes = 16 * 1024 * 1024;
    /* A stored file is read and offered this much at a time. */
    static constexpr size_t kOfferPiece = 1024 * 1024;

    /* Builds the tree of the layers, last winning; each entry not shown is
     * named through say, once.  workers: threads that inflate ahead (0:
     * none). */
    MountedTree(std::vector<MountLayer> layers, uint64_t cache_bytes,
                std::function<void(const std::string &)> say, size_t workers = 0);
    ~MountedTree();
    MountedTree(const MountedTree &) = delete;
    MountedTree &operator=(const MountedTree &) = delete;

    /* The callbacks of PlatformMountTree, on this tree. */
    PlatformMountTree Callbacks();

    size_t Files() const { return files_; }
    size_t Hidden() const { return hidden_; }

    /* What the callbacks answer (platform.h's contract). */
    int LookUp(uint64_t folder, const std::string &name, PlatformMountNode *found) const;
    int Describe(uint64_t node, PlatformMountNode *found) const;
    int List(uint64_t folder, uint64_t from, PlatformMountAdd add, void *sink);
    long long Read(uint64_t node, uint64_t offset, void *buf, size_t n);
    void Listed(uint64_t folder, bool own);
    /* True once no offer or visit is under way, and none will start; false
     * when one still is after two seconds. */
    bool Ending();

    /* How the tree hands the system a file's bytes before they are read
     * (PlatformMountOffer): true when it took them.  Set before serving. */
    void SetOffer(std::function<bool(uint64_t node, uint64_t offset, const void *data, size_t n)> offer);
    /* How the tree has the system list a folder, by its path from the root
     * (each level followed by '/'), on a thread of its own
     * (PlatformMountVisit).  Set before serving. */
    void SetVisit(std::function<void(const std::string &path)> visit);

    /* Bytes the cache holds and reserves, and whether an entry is in it
     * whole, for the tests. */
    uint64_t CachedBytes();
    bool Cached(uint64_t node);

private:
    struct Node {
        std::string name;
        uint32_t parent = 0;      /* index into nodes_ */
        bool folder = false;
        std::vector<uint32_t> children;
        uint32_t subfolders = 0;
        size_t layer = 0;         /* a file's archive; a folder's speller */
        size_t entry = 0;
    };
    struct Stream;
    typedef std::shared_ptr<const std::vector<unsigned char>> Bytes;

    void Add(size_t layer, size_t entry);
    PlatformMountNode Described(uint32_t index) const;
    const DirectoryEntry &EntryOf(const Node &n) const;
    std::string Label(const Node &n) const;
    long long Damaged(uint32_t index, const std::string &why);
    Bytes Inflated(uint32_t index, int *answer);
    Bytes Inflate(uint32_t index, std::string *why) const;
    void Finish(uint32_t index, Bytes whole);
    void Evict();
    long long ReadStream(uint32_t index, uint64_t offset, unsigned char *buf, size_t n);
    Stream *TakeStream(uint32_t index, uint64_t offset);
    void GiveStream(Stream *s);
    void Ahead(uint32_t after);
    void OfferFolder(uint32_t folder);
    void OfferWhole(uint32_t index, const Bytes &whole);
    void Visit();
    std::string PathOf(uint32_t folder) const;
    bool Counted(uint32_t index) const;
    bool NextAhead(uint32_t *index);
    void Work();

    static std::string Key(uint32_t folder, const std::string &name);

    std::vector<MountLayer> layers_;
    std::function<void(const std::string &)> say_;
    std::vector<Node> nodes_;     /* node number - 1; [0] is the root */
    std::unordered_map<std::string, uint32_t> index_;  /* Key(folder, folded name) */
    size_t files_ = 0, hidden_ = 0;
    std::unique_ptr<std::atomic<bool>[]> damaged_;     /* by node index: named already */

    /* The cache of inflated entries. */
    uint64_t cache_bound_;
    std::mutex cache_lock_;
    std::condition_variable cache_changed_;
    struct Slot {
        Bytes data;               /* null while it is being inflated */
        std::list<uint32_t>::iterator age;
    };
    std::unordered_map<uint32_t, Slot> slots_;
    std::list<uint32_t> ages_;    /* front: read last */
    uint64_t held_ = 0;           /* bytes held and reserved */

    /* Inflating ahead, under cache_lock_: the files in the walk's order,
     * the last read's place in it, and how far the workers have gone. */
    std::vector<uint32_t> walk_;      /* node indices of the files */
    std::vector<uint32_t> walk_at_;   /* by node index: its place in walk_ */
    uint32_t want_from_ = 0;          /* the place after the last read */
    uint32_t scan_ = 0;               /* the next place a worker looks at */
    uint64_t scanned_bytes_ = 0;      /* of the entries in [want_from_, scan_) counted */
    uint64_t ahead_bound_ = 0;
    size_t workers_wanted_ = 0;
    bool started_ = false, stopping_ = false;
    bool walking_ = false;            /* a file has been read */
    std::condition_variable ahead_wanted_;
    std::vector<PlatformThread *> workers_;

    /* Offering files ahead. */
    std::function<bool(uint64_t node, uint64_t offset, const void *data, size_t n)> offer_;
    std::unique_ptr<std::atomic<bool>[]> offered_;     /* by node index */
    std::unique_ptr<std::atomic<bool>[]> listed_;      /* by node index: a folder listed to its end */
    std::atomic<bool> offering_{false};               /* on a thread that answers (no workers) */

    /* Listing ahead, under cache_lock_ with the offers the workers owe:
     * the folders in the walk's order, and the walk's place of the first
     * file at or after each (never less than the one before). */
    std::vector<uint32_t> folders_;
    std::vector<uint32_t> folder_start_;  /* by place in folders_ */
    std::vector<uint32_t> folder_at_;     /* by node index: a folder's place in folders_ */
    std::vector<uint64_t> walk_bytes_;    /* by walk place: the bytes of the files before it */
    uint32_t visit_next_ = 0;             /* the place in folders_ to visit from */
    bool visiting_ = false;               /* a reader has listed a folder within reach */
    std::function<void(const std::string &path)> visit_;
    PlatformThread *visitor_ = nullptr;
    std::condition_variable visit_wanted_;
    std::vector<uint32_t> offers_owed_;   /* listed folders, for the workers */
    int busy_ = 0;                        /* offers and visits under way on the tree's threads */
    std::atomic<bool> ending_{false};

    /* The streams of entries larger than the cache. */
    std::mutex streams_lock_;
    std::condition_variable stream_given_;
    std::vector<std::unique_ptr<Stream>> streams_;
    uint64_t stream_uses_ = 0;
};

#endif
