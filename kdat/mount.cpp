/* mount.cpp -- kdat mount and unmount: a stack of archives served as one
 * read-only folder (the tree of mount.h), through the platform's mount
 * (platform.h), which alone knows how the system shows it. */
#include "mount.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "commands.h"
#include "inflate.h"

namespace {

/* Inflated at a time by a stream. */
const size_t kPiece = 256 * 1024;

/* The levels of a name as extract makes folders of them: a run of
 * backslashes is one separator, and a leading one belongs to no level. */
std::vector<std::string> Levels(const std::string &name)
{
    std::vector<std::string> levels;
    std::string key = LevelsKey(name);
    size_t at = 0;
    for (;;) {
        size_t end = key.find('\\', at);
        levels.push_back(key.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return levels;
        at = end + 1;
    }
}

/* Why a stream that failed to inflate is damaged, in the words of kdat
 * test; a read of its bytes that failed says so itself. */
std::string StreamFault(const ByteSource &source, const DirectoryEntry &e)
{
    Fault f = StreamEntry(source, e, nullptr);
    return f ? f.text : "has bad compressed data";
}

}  // namespace

/* A zlib stream of an entry larger than the cache, where its last read
 * left it; one reader at a time (busy).  The first fields are the pool's,
 * under streams_lock_; the rest its reader's while it is busy. */
struct MountedTree::Stream {
    uint32_t index = 0;
    bool busy = false;
    uint64_t used = 0;            /* when it was last taken: 0, never */
    bool started = false;         /* as it was given back: ready, kept from, to */
    uint64_t from = 0, to = 0;
    z_stream z;
    bool z_ready = false;
    bool ended = false;           /* the stream said it was whole */
    uint64_t read = 0;            /* packed bytes handed to zlib */
    uint64_t kept_from = 0;       /* the offset of kept[0] */
    std::vector<unsigned char> kept, in;

    ~Stream()
    {
        if (z_ready)
            inflateEnd(&z);
    }
};

std::string MountedTree::Key(uint32_t folder, const std::string &name)
{
    return std::string((const char *)&folder, sizeof folder) + name;
}

MountedTree::MountedTree(std::vector<MountLayer> layers, uint64_t cache_bytes,
                         std::function<void(const std::string &)> say, size_t workers)
    : layers_(std::move(layers)), say_(std::move(say)), cache_bound_(cache_bytes)
{
    nodes_.emplace_back();
    nodes_[0].folder = true;

    /* the winner of each name, refused entries taking no part: a name
     * extract would refuse supersedes no earlier entry of it */
    std::vector<std::vector<bool>> shown(layers_.size());
    std::unordered_map<std::string, std::pair<size_t, size_t>> winner;
    for (size_t a = 0; a < layers_.size(); a++) {
        const Archive &archive = *layers_[a].archive;
        shown[a].assign(archive.entries.size(), false);
        for (size_t i = 0; i < archive.entries.size(); i++) {
            const DirectoryEntry &e = archive.entries[i];
            Fault refused = CheckEntryPlace(archive, e);
            if (!refused && PlatformWindowsFileNames()) {
                if (const char *why = WindowsNameFault(EntryName(e).c_str()))
                    refused.text = why;
            }
            if (!refused && e.packed_size != 0 && e.size > InflateBound(e.packed_size))
                refused = StreamEntry(*layers_[a].source, e, nullptr);  /* its own message, at once */
            if (refused) {
                say_(layers_[a].path + ": entry #" + std::to_string(i) + " " + Printable(EntryName(e)) + " " +
                     refused.text + "; not shown");
                hidden_++;
                continue;
            }
            shown[a][i] = true;
            winner[NameKey(EntryName(e))] = {a, i};
        }
    }
    for (size_t a = 0; a < layers_.size(); a++)
        for (size_t i = 0; i < shown[a].size(); i++)
            if (shown[a][i] && winner[NameKey(EntryName(layers_[a].archive->entries[i]))] == std::make_pair(a, i))
                Add(a, i);
    damaged_.reset(new std::atomic<bool>[nodes_.size()]);
    offered_.reset(new std::atomic<bool>[nodes_.size()]);
    listed_.reset(new std::atomic<bool>[nodes_.size()]);
    for (size_t k = 0; k < nodes_.size(); k++)
        damaged_[k] = offered_[k] = listed_[k] = false;

    /* the walk: a folder's nodes in listing order, each folder's own
     * before the node after it */
    walk_at_.assign(nodes_.size(), 0);
    folder_at_.assign(nodes_.size(), 0);
    std::vector<std::pair<uint32_t, size_t>> path = {{0, 0}};
    folders_.push_back(0);
    folder_start_.push_back(0);
    walk_bytes_.push_back(0);
    while (!path.empty()) {
        auto &top = path.back();
        const Node &f = nodes_[top.first];
        if (top.second == f.children.size()) {
            path.pop_back();
            continue;
        }
        uint32_t child = f.children[top.second++];
        if (nodes_[child].folder) {
            path.push_back({child, 0});
            folder_at_[child] = (uint32_t)folders_.size();
            folders_.push_back(child);
            folder_start_.push_back((uint32_t)walk_.size());
        } else {
            walk_at_[child] = (uint32_t)walk_.size();
            walk_.push_back(child);
            walk_bytes_.push_back(walk_bytes_.back() + EntryOf(nodes_[child]).size);
        }
    }
    ahead_bound_ = std::min<uint64_t>(kAheadBytes, cache_bound_ / 4);
    /* a stored archive has them too: they offer its files */
    workers_wanted_ = workers;
    for (size_t k = 0; k < kStreams; k++)
        streams_.emplace_back(new Stream());
}

MountedTree::~MountedTree()
{
    bool stuck;
    {
        std::unique_lock<std::mutex> l(cache_lock_);
        stopping_ = true;
        ahead_wanted_.notify_all();
        visit_wanted_.notify_all();
        stuck = !cache_changed_.wait_for(l, std::chrono::seconds(2), [this] { return busy_ == 0; });
    }
    if (stuck)
        return;  /* one waits for the system still (as Ending said): left to the process's end */
    for (PlatformThread *t : workers_)
        PlatformJoinThread(t);
    if (visitor_ != nullptr)
        PlatformJoinThread(visitor_);
}

void MountedTree::Add(size_t layer, size_t entry)
{
    const std::string name = EntryName(layers_[layer].archive->entries[entry]);
    std::vector<std::string> levels = Levels(name);
    uint32_t at = 0;
    std::vector<uint32_t> passed = {0};
    for (size_t k = 0; k + 1 < levels.size(); k++) {
        auto found = index_.find(Key(at, FoldedCase(levels[k])));
        if (found != index_.end() && !nodes_[found->second].folder) {
            say_(layers_[layer].path + ": entry #" + std::to_string(entry) + " " + Printable(name) +
                 " runs through the file " + Printable(nodes_[found->second].name) + "; not shown");
            hidden_++;
            return;
        }
        if (found != index_.end()) {
            at = found->second;
        } else {
            Node folder;
            folder.name = levels[k];
            folder.parent = at;
            folder.folder = true;
            folder.layer = layer;
            nodes_.push_back(folder);
            uint32_t made = (uint32_t)(nodes_.size() - 1);
            index_[Key(at, FoldedCase(levels[k]))] = made;
            nodes_[at].children.push_back(made);
            nodes_[at].subfolders++;
            at = made;
        }
        passed.push_back(at);
    }
    auto found = index_.find(Key(at, FoldedCase(levels.back())));
    if (found != index_.end()) {
        say_(layers_[layer].path + ": entry #" + std::to_string(entry) + " " + Printable(name) +
             " names a folder of other entries; not shown");
        hidden_++;
        return;
    }
    /* the folders it lies in are spelt as the last archive spells them */
    for (size_t k = 0; k < passed.size(); k++) {
        Node &f = nodes_[passed[k]];
        if (f.layer <= layer) {
            f.layer = layer;
            if (k > 0)
                f.name = levels[k - 1];
        }
    }
    Node file;
    file.name = levels.back();
    file.parent = at;
    file.layer = layer;
    file.entry = entry;
    nodes_.push_back(file);
    uint32_t made = (uint32_t)(nodes_.size() - 1);
    index_[Key(at, FoldedCase(levels.back()))] = made;
    nodes_[at].children.push_back(made);
    files_++;
}

const DirectoryEntry &MountedTree::EntryOf(const Node &n) const
{
    return layers_[n.layer].archive->entries[n.entry];
}

std::string MountedTree::Label(const Node &n) const
{
    return layers_[n.layer].path + ": entry #" + std::to_string(n.entry) + " " + Printable(EntryName(EntryOf(n)));
}

PlatformMountNode MountedTree::Described(uint32_t index) const
{
    const Node &n = nodes_[index];
    PlatformMountNode d;
    d.node = (uint64_t)index + 1;
    d.folder = n.folder;
    d.size = n.folder ? 0 : EntryOf(n).size;
    d.parent = n.folder ? (uint64_t)n.parent + 1 : 0;
    d.links = n.folder ? 2 + n.subfolders : 1;
    d.time = layers_.empty() ? 0 : layers_[n.layer].time;
    return d;
}

int MountedTree::LookUp(uint64_t folder, const std::string &name, PlatformMountNode *found) const
{
    if (folder == 0 || folder > nodes_.size())
        return kMountNoName;
    if (!nodes_[folder - 1].folder)
        return kMountNotFolder;
    auto it = index_.find(Key((uint32_t)(folder - 1), FoldedCase(name)));
    if (it == index_.end())
        return kMountNoName;
    *found = Described(it->second);
    return kMountFine;
}

int MountedTree::Describe(uint64_t node, PlatformMountNode *found) const
{
    if (node == 0 || node > nodes_.size())
        return kMountNoName;
    *found = Described((uint32_t)(node - 1));
    return kMountFine;
}

int MountedTree::List(uint64_t folder, uint64_t from, PlatformMountAdd add, void *sink)
{
    if (folder == 0 || folder > nodes_.size())
        return kMountNoName;
    const Node &f = nodes_[folder - 1];
    if (!f.folder)
        return kMountNotFolder;
    for (uint64_t k = from; k < f.children.size(); k++) {
        PlatformMountNode d = Described(f.children[k]);
        if (!add(sink, nodes_[f.children[k]].name.c_str(), &d, k + 1))
            break;
    }
    return kMountFine;
}

void MountedTree::SetOffer(std::function<bool(uint64_t node, uint64_t offset, const void *data, size_t n)> offer)
{
    offer_ = std::move(offer);
}

void MountedTree::SetVisit(std::function<void(const std::string &path)> visit)
{
    visit_ = std::move(visit);
}

/* A folder the system has listed to its end, and so holds every node of,
 * while a reader walks: its files are offered.  A reader's listing of a
 * folder within reach moves the walk's place to the folder's first file,
 * what the reader meets next, as if it had read up to it; one that is
 * not within reach (find after a read, ls -R) offers nothing. */
void MountedTree::Listed(uint64_t folder, bool own)
{
    if (folder == 0 || folder > nodes_.size() || !nodes_[folder - 1].folder)
        return;
    const uint32_t f = (uint32_t)(folder - 1);
    listed_[f] = true;
    if (!offer_)
        return;
    {
        std::lock_guard<std::mutex> g(cache_lock_);
        if (!walking_ || ending_)
            return;
        if (!own) {
            const uint32_t first = folder_start_[folder_at_[f]];
            if (first < want_from_ || first - want_from_ >= kAheadFiles)
                return;
            Ahead(first);
            /* a reader that lists as it reads (cp -r, not one cat) */
            visiting_ = true;
            visit_wanted_.notify_one();
        }
        if (!workers_.empty()) {
            offers_owed_.push_back(f);
            ahead_wanted_.notify_one();
            return;
        }
    }
    /* no workers: here, one folder at a time (an offer may wait for a
     * read of the same file under way, which another thread answers) */
    if (offering_.exchange(true))
        return;
    OfferFolder(f);
    offering_ = false;
}

bool MountedTree::Ending()
{
    std::unique_lock<std::mutex> l(cache_lock_);
    ending_ = true;
    offers_owed_.clear();
    visit_wanted_.notify_all();
    return cache_changed_.wait_for(l, std::chrono::seconds(2), [this] { return busy_ == 0; });
}

/* The files of a listed folder, handed to the system before they are
 * read: the stored ones read from the archive kOfferPiece at a time, the
 * compressed ones that the cache holds whole (a worker offers the others
 * as it inflates them).  Each at most once, kOfferBytes at most. */
void MountedTree::OfferFolder(uint32_t folder)
{
    const Node &f = nodes_[folder];
    uint64_t budget = kOfferBytes;
    std::vector<unsigned char> piece;  /* a stored file's, freed with the folder's offer */
    for (uint32_t c : f.children) {
        const Node &n = nodes_[c];
        if (n.folder)
            continue;
        if (ending_)
            return;
        const DirectoryEntry &e = EntryOf(n);
        if (e.size == 0 || e.size > budget || damaged_[c] || (e.packed_size != 0 && e.size > cache_bound_))
            continue;
        if (e.packed_size != 0) {
            Bytes whole;
            {
                std::lock_guard<std::mutex> g(cache_lock_);
                auto it = slots_.find(c);
                if (it == slots_.end() || !it->second.data)
                    continue;  /* not inflated yet: its worker or its reads see to it */
                whole = it->second.data;
            }
            if (!offered_[c].exchange(true) && offer_((uint64_t)c + 1, 0, whole->data(), whole->size()))
                budget -= e.size;
            continue;
        }
        if (offered_[c].exchange(true))
            continue;
        try {
            piece.resize((size_t)std::min<uint64_t>(e.size, kOfferPiece));
        } catch (const std::bad_alloc &) {
            continue;
        }
        for (uint64_t at = 0; at < e.size;) {
            size_t n = (size_t)std::min<uint64_t>(e.size - at, piece.size());
            if (layers_[nodes_[c].layer].source->ReadAt(e.data_offset + at, piece.data(), n) != n ||
                !offer_((uint64_t)c + 1, at, piece.data(), n))
                break;  /* its reader meets the fault, or reads the rest */
            at += n;
        }
        budget -= e.size;
    }
}

/* An entry a worker has just inflated, offered when its folder has been
 * listed (the system holds its node). */
void MountedTree::OfferWhole(uint32_t index, const Bytes &whole)
{
    if (!whole || whole->empty() || whole->size() > kOfferBytes || !listed_[nodes_[index].parent] ||
        offered_[index].exchange(true))
        return;
    offer_((uint64_t)index + 1, 0, whole->data(), whole->size());
}

/* The folder's path from the root, each level followed by '/'. */
std::string MountedTree::PathOf(uint32_t folder) const
{
    std::vector<uint32_t> up;
    for (uint32_t at = folder; at != 0; at = nodes_[at].parent)
        up.push_back(at);
    std::string path;
    for (size_t k = up.size(); k-- > 0;)
        path += nodes_[up[k]].name + "/";
    return path;
}

/* The visitor: lists the next folder not listed yet that lies ahead of the
 * walk's place within reach, each once, in the walk's order. */
void MountedTree::Visit()
{
    std::unique_lock<std::mutex> l(cache_lock_);
    while (!stopping_ && !ending_) {
        uint32_t k = visit_next_;
        while (k < folders_.size() && listed_[folders_[k]])
            k++;
        visit_next_ = k;
        const uint32_t from = std::min<uint32_t>(want_from_, (uint32_t)walk_.size());
        if (!visiting_ || k == folders_.size() || folder_start_[k] - from >= kAheadFiles ||
            walk_bytes_[folder_start_[k]] - walk_bytes_[from] >= kAheadBytes) {
            visit_wanted_.wait(l);
            continue;
        }
        visit_next_ = k + 1;
        busy_++;
        l.unlock();
        visit_(PathOf(folders_[k]));
        l.lock();
        busy_--;
        cache_changed_.notify_all();
    }
}

long long MountedTree::Damaged(uint32_t index, const std::string &why)
{
    if (!damaged_[index].exchange(true))
        say_(Label(nodes_[index]) + " " + why + "; reading it fails (input/output error)");
    return -kMountDamaged;
}

long long MountedTree::Read(uint64_t node, uint64_t offset, void *buf, size_t n)
{
    if (node == 0 || node > nodes_.size())
        return -kMountNoName;
    const uint32_t index = (uint32_t)(node - 1);
    const Node &f = nodes_[index];
    if (f.folder)
        return -kMountIsFolder;
    const DirectoryEntry &e = EntryOf(f);
    if (damaged_[index])
        return -kMountDamaged;
    {
        std::lock_guard<std::mutex> g(cache_lock_);
        Ahead(walk_at_[index] + 1);
    }
    /* an empty compressed entry is inflated all the same: its stream may
     * be damaged */
    if (offset >= e.size && (e.size != 0 || e.packed_size == 0))
        return 0;
    n = (size_t)std::min<uint64_t>(n, e.size - std::min<uint64_t>(offset, e.size));
    const ByteSource &source = *layers_[f.layer].source;
    if (e.packed_size == 0) {
        if (source.ReadAt(e.data_offset + offset, buf, n) != n)
            return Damaged(index, "cannot be read");
        return (long long)n;
    }
    if (e.size > cache_bound_)
        return ReadStream(index, offset, (unsigned char *)buf, n);
    int answer = kMountFine;
    Bytes whole = Inflated(index, &answer);
    if (!whole)
        return -answer;
    if (n != 0)
        memcpy(buf, whole->data() + offset, n);
    return (long long)n;
}

/* Called with cache_lock_ held. */
void MountedTree::Evict()
{
    uint32_t oldest = ages_.back();
    held_ -= slots_[oldest].data->size();
    slots_.erase(oldest);
    ages_.pop_back();
}

MountedTree::Bytes MountedTree::Inflated(uint32_t index, int *answer)
{
    const uint64_t size = EntryOf(nodes_[index]).size;
    {
        std::unique_lock<std::mutex> l(cache_lock_);
        for (;;) {
            auto it = slots_.find(index);
            if (it != slots_.end() && it->second.data) {
                ages_.splice(ages_.begin(), ages_, it->second.age);
                return it->second.data;
            }
            if (it == slots_.end()) {
                if (damaged_[index]) {
                    *answer = kMountDamaged;
                    return nullptr;
                }
                /* room for it: the entries read longest ago go */
                while (held_ + size > cache_bound_ && !ages_.empty())
                    Evict();
                if (held_ + size <= cache_bound_)
                    break;
            }
            /* being inflated, by another reader, a worker, or into the room wanted */
            cache_changed_.wait(l);
        }
        held_ += size;
        slots_[index] = Slot();
    }

    std::string why;
    Bytes whole = Inflate(index, &why);
    Finish(index, whole);
    if (whole)
        return whole;
    if (why == "no memory") {
        *answer = kMountNoMemory;
        return nullptr;
    }
    *answer = kMountDamaged;
    Damaged(index, why);
    return nullptr;
}

/* The entry inflated whole, or null with the reason in *why ("no memory"
 * or the fault kdat test would name). */
MountedTree::Bytes MountedTree::Inflate(uint32_t index, std::string *why) const
{
    const Node &f = nodes_[index];
    const DirectoryEntry &e = EntryOf(f);
    try {
        std::vector<unsigned char> packed(e.packed_size);
        if (layers_[f.layer].source->ReadAt(e.data_offset, packed.data(), packed.size()) != packed.size()) {
            *why = "cannot be read";
            return nullptr;
        }
        uint64_t room = InflateCapacity(e.size, e.packed_size);
        std::shared_ptr<std::vector<unsigned char>> out =
            std::make_shared<std::vector<unsigned char>>((size_t)room);
        uLongf length = (uLongf)room;
        if (FastUncompress(out->data(), &length, packed.data(), (uLong)packed.size()) != Z_OK ||
            length != e.size) {
            *why = StreamFault(*layers_[f.layer].source, e);
            return nullptr;
        }
        out->resize(e.size);
        return out;
    } catch (const std::bad_alloc &) {
        *why = "no memory";
        return nullptr;
    }
}

/* The end of an inflation whose room a slot reserved: the bytes kept, or
 * the slot given up. */
void MountedTree::Finish(uint32_t index, Bytes whole)
{
    std::lock_guard<std::mutex> g(cache_lock_);
    if (!whole) {
        held_ -= EntryOf(nodes_[index]).size;
        slots_.erase(index);
    } else {
        Slot &slot = slots_[index];
        slot.data = whole;
        ages_.push_front(index);
        slot.age = ages_.begin();
    }
    cache_changed_.notify_all();
}

/* Whether an entry takes part in inflating ahead: one for the cache. */
bool MountedTree::Counted(uint32_t index) const
{
    const DirectoryEntry &e = EntryOf(nodes_[index]);
    return e.packed_size != 0 && e.size <= cache_bound_;
}

/* A read just before the place after in the walk: the workers go on from
 * there.  Called with cache_lock_ held. */
void MountedTree::Ahead(uint32_t after)
{
    walking_ = true;
    if (after == want_from_)
        return;
    if (after > want_from_ && after <= scan_) {
        /* further along what the workers have gone over */
        for (; want_from_ < after; want_from_++)
            if (Counted(walk_[want_from_]))
                scanned_bytes_ -= EntryOf(nodes_[walk_[want_from_]]).size;
    } else {
        want_from_ = scan_ = after;
        scanned_bytes_ = 0;
        visit_next_ = 0;  /* from the folders at or after the new place */
    }
    /* the folders behind the place are the reader's to list */
    auto start = std::lower_bound(folder_start_.begin(), folder_start_.end(), want_from_);
    visit_next_ = std::max<uint32_t>(visit_next_, (uint32_t)(start - folder_start_.begin()));
    visit_wanted_.notify_one();
    if (!started_) {
        started_ = true;
        PlatformBeginThreadStarts();
        for (size_t k = 0; k < workers_wanted_; k++) {
            PlatformThread *t = PlatformStartThread([](void *tree) { ((MountedTree *)tree)->Work(); }, this,
                                                    256 * 1024);
            if (t != nullptr)
                workers_.push_back(t);
        }
        if (visit_ && !workers_.empty())
            visitor_ = PlatformStartThread([](void *tree) { ((MountedTree *)tree)->Visit(); }, this, 256 * 1024);
        PlatformEndThreadStarts();
    }
    ahead_wanted_.notify_one();  /* a worker that finds work wakes the next */
}

/* The next entry for a worker, its room reserved; false when there is none
 * for now.  Called with cache_lock_ held. */
bool MountedTree::NextAhead(uint32_t *index)
{
    while (scan_ < walk_.size() && scan_ - want_from_ < kAheadFiles) {
        const uint32_t i = walk_[scan_];
        if (!Counted(i)) {
            scan_++;
            continue;
        }
        const uint64_t size = EntryOf(nodes_[i]).size;
        if (scanned_bytes_ + size > ahead_bound_)
            return false;
        const bool inflate = slots_.count(i) == 0 && !damaged_[i];
        if (inflate) {
            /* room: only by entries read longest ago, not by those ahead */
            while (held_ + size > cache_bound_) {
                if (ages_.empty())
                    return false;
                uint32_t at = walk_at_[ages_.back()];
                if (at >= want_from_ && at < scan_)
                    return false;
                Evict();
            }
            held_ += size;
            slots_[i] = Slot();
        }
        scanned_bytes_ += size;
        scan_++;
        if (inflate) {
            *index = i;
            return true;
        }
    }
    return false;
}

void MountedTree::Work()
{
    PlatformLowerThreadPriority();
    std::unique_lock<std::mutex> l(cache_lock_);
    while (!stopping_) {
        if (!offers_owed_.empty() && !ending_) {
            /* the folder listed first is the nearest the reader */
            uint32_t folder = offers_owed_.front();
            offers_owed_.erase(offers_owed_.begin());
            busy_++;
            l.unlock();
            OfferFolder(folder);
            l.lock();
            busy_--;
            cache_changed_.notify_all();
            continue;
        }
        uint32_t index = UINT32_MAX;
        if (!NextAhead(&index)) {
            ahead_wanted_.wait(l);
            continue;
        }
        const bool offer = offer_ && !ending_;
        if (offer)
            busy_++;
        l.unlock();
        ahead_wanted_.notify_one();
        std::string why;
        Bytes whole = Inflate(index, &why);
        Finish(index, whole);  /* a fault is its reader's to meet and name */
        if (offer)
            OfferWhole(index, whole);
        l.lock();
        if (offer) {
            busy_--;
            cache_changed_.notify_all();
        }
    }
}

MountedTree::Stream *MountedTree::TakeStream(uint32_t index, uint64_t offset)
{
    std::unique_lock<std::mutex> l(streams_lock_);
    for (;;) {
        Stream *best = nullptr, *spare = nullptr;
        bool wait = false;
        for (auto &p : streams_) {
            Stream *s = p.get();
            /* a busy one as it was taken: it only goes on, or starts again */
            bool behind = s->used != 0 && s->index == index && s->started && s->from <= offset;
            if (behind && s->busy) {
                wait = true;  /* it will be there, after its reader */
            } else if (behind) {
                if (best == nullptr || s->to > best->to)
                    best = s;
            } else if (!s->busy && (spare == nullptr || s->used < spare->used)) {
                spare = s;
            }
        }
        Stream *s = best != nullptr ? best : wait ? nullptr : spare;
        if (s != nullptr) {
            if (s != best) {
                if (s->z_ready)
                    inflateEnd(&s->z);
                s->z_ready = false;  /* started again, for this entry: from its start */
                s->started = true;
                s->from = s->to = 0;
            }
            s->index = index;
            s->busy = true;
            s->used = ++stream_uses_;
            return s;
        }
        stream_given_.wait(l);
    }
}

void MountedTree::GiveStream(Stream *s)
{
    {
        std::lock_guard<std::mutex> g(streams_lock_);
        s->busy = false;
        s->started = s->z_ready;
        s->from = s->kept_from;
        s->to = s->kept_from + s->kept.size();
    }
    stream_given_.notify_all();
}

long long MountedTree::ReadStream(uint32_t index, uint64_t offset, unsigned char *buf, size_t n)
{
    Stream *o = TakeStream(index, offset);
    struct Given {
        MountedTree *tree;
        Stream *s;
        ~Given() { tree->GiveStream(s); }
    } given{this, o};
    const Node &f = nodes_[index];
    const DirectoryEntry &e = EntryOf(f);
    const ByteSource &source = *layers_[f.layer].source;
    if (damaged_[index])
        return -kMountDamaged;
    if (!o->z_ready || offset < o->kept_from) {
        /* from the start: a stream new to this entry, or a read behind what is kept */
        if (o->z_ready)
            inflateEnd(&o->z);
        memset(&o->z, 0, sizeof o->z);
        o->z_ready = inflateInit(&o->z) == Z_OK;
        if (!o->z_ready)
            return -kMountNoMemory;
        o->ended = false;
        o->read = 0;
        o->kept_from = 0;
        o->kept.clear();
        o->in.resize(kPiece);
    }
    const uint64_t end = offset + n;
    while (o->kept_from + o->kept.size() < end || (end == e.size && !o->ended)) {
        if (o->ended)
            return Damaged(index, StreamFault(source, e));  /* short of its size */
        if (o->z.avail_in == 0) {
            if (o->read == e.packed_size)
                return Damaged(index, StreamFault(source, e));
            size_t want = (size_t)std::min<uint64_t>(kPiece, e.packed_size - o->read);
            if (source.ReadAt(e.data_offset + o->read, o->in.data(), want) != want)
                return Damaged(index, "cannot be read");
            o->read += want;
            o->z.next_in = o->in.data();
            o->z.avail_in = (uInt)want;
        }
        size_t before = o->kept.size();
        o->kept.resize(before + kPiece);
        o->z.next_out = o->kept.data() + before;
        o->z.avail_out = (uInt)kPiece;
        int result = inflate(&o->z, Z_NO_FLUSH);
        size_t got = kPiece - o->z.avail_out;
        o->kept.resize(before + got);
        if (result == Z_MEM_ERROR)
            return -kMountNoMemory;
        if (result == Z_STREAM_END)
            o->ended = true;
        else if ((result != Z_OK && result != Z_BUF_ERROR) || (got == 0 && o->z.avail_in != 0))
            return Damaged(index, StreamFault(source, e));
        if (o->kept_from + o->kept.size() > e.size)
            return Damaged(index, StreamFault(source, e));
        if (o->kept.size() > 2 * kStreamKept) {
            /* only the last bytes are kept, and never those still wanted */
            uint64_t drop = o->kept.size() - kStreamKept;
            drop = std::min<uint64_t>(drop, offset > o->kept_from ? offset - o->kept_from : 0);
            o->kept.erase(o->kept.begin(), o->kept.begin() + (ptrdiff_t)drop);
            o->kept_from += drop;
        }
    }
    memcpy(buf, o->kept.data() + (offset - o->kept_from), n);
    return (long long)n;
}

uint64_t MountedTree::CachedBytes()
{
    std::lock_guard<std::mutex> g(cache_lock_);
    return held_;
}

bool MountedTree::Cached(uint64_t node)
{
    std::lock_guard<std::mutex> g(cache_lock_);
    auto it = slots_.find((uint32_t)(node - 1));
    return it != slots_.end() && it->second.data;
}

PlatformMountTree MountedTree::Callbacks()
{
    PlatformMountTree t;
    t.context = this;
    t.look_up = [](void *c, uint64_t folder, const char *name, PlatformMountNode *found) {
        return ((MountedTree *)c)->LookUp(folder, name, found);
    };
    t.describe = [](void *c, uint64_t node, PlatformMountNode *found) {
        return ((MountedTree *)c)->Describe(node, found);
    };
    t.list = [](void *c, uint64_t folder, uint64_t from, PlatformMountAdd add, void *sink) {
        return ((MountedTree *)c)->List(folder, from, add, sink);
    };
    t.read = [](void *c, uint64_t node, uint64_t offset, void *buf, size_t n) {
        return ((MountedTree *)c)->Read(node, offset, buf, n);
    };
    t.listed = [](void *c, uint64_t folder, int own) { ((MountedTree *)c)->Listed(folder, own != 0); };
    t.ending = [](void *c) { return ((MountedTree *)c)->Ending() ? 1 : 0; };
    return t;
}

namespace {

/* What to use where there is no mount. */
const char kInstead[] = "; extract the archive instead (kdat extract ARCHIVE -C FOLDER), "
                        "or a stack merged into one (kdat merge BASE MOD... -o ARCHIVE)";

}  // namespace

int MountCommand(const Options &o)
{
    char why[512];
    if (!PlatformMountAvailable(why, sizeof why)) {
        Complain(std::string(why) + kInstead);
        return kExitFailed;
    }
    /* the archives, then the folder (the parser takes them as one list) */
    std::vector<std::string> paths = o.archives;
    if (paths.size() < 2) {
        Complain("mount takes the archives and the folder to mount them on: kdat mount ARCHIVE... FOLDER");
        return kExitFailed;
    }
    std::string folder = paths.back();
    paths.pop_back();
    int kind = PlatformPathKind(folder.c_str(), NULL);
    if (kind != kTreeFolder && kind != kTreeLink) {  /* a link is the mount's to follow */
        Complain(folder + " is not a folder; nothing mounted");
        return kExitFailed;
    }

    std::vector<Archive> archives(paths.size());
    std::vector<std::unique_ptr<FileSource>> sources;
    int status = kExitOk;
    for (size_t a = 0; a < paths.size(); a++) {
        int failed;
        sources.push_back(OpenArchive(paths[a], &archives[a], &failed, "; nothing mounted"));
        if (!sources.back())
            status = std::max(status, failed);
    }
    if (status != kExitOk)
        return status;
    std::vector<MountLayer> layers;
    for (size_t a = 0; a < paths.size(); a++) {
        int64_t time = PlatformModifiedTime(paths[a].c_str());
        layers.push_back(MountLayer{paths[a], &archives[a], sources[a].get(), time < 0 ? 0 : time});
    }
    uint64_t cache = (uint64_t)o.cache_mb * 1024 * 1024;
    /* inflating ahead takes what processors the copying reader leaves */
    size_t workers = (size_t)std::min(PlatformProcessorCount() - 1, 4);
    MountedTree tree(std::move(layers), cache, [](const std::string &m) { Complain(m); }, workers);
    PlatformMountTree callbacks = tree.Callbacks();

    std::string name = paths.back();
    PlatformMount *mount = PlatformMountStart(folder.c_str(), name.c_str(), &callbacks, o.allow_other, why,
                                              sizeof why);
    if (mount == nullptr) {
        Complain(folder + " cannot be mounted: " + why + "; nothing mounted");
        return kExitFailed;
    }
    /* offers and visits come from the callbacks and the tree's threads
     * while the mount is served, until the tree is told it is ending */
    tree.SetOffer([mount](uint64_t node, uint64_t offset, const void *data, size_t n) {
        return PlatformMountOffer(mount, node, offset, data, n) == 0;
    });
    tree.SetVisit([mount](const std::string &path) { PlatformMountVisit(mount, path.c_str()); });
    if (!o.quiet) {
        std::string hidden = tree.Hidden() ? ", " + Counted(tree.Hidden()) + " not shown" : "";
        printf("mounted %s %s of %s %s on %s%s; 'kdat unmount %s' ends it\n", Counted(tree.Files()).c_str(),
               tree.Files() == 1 ? "file" : "files", Counted(paths.size()).c_str(),
               paths.size() == 1 ? "archive" : "archives", folder.c_str(), hidden.c_str(), folder.c_str());
    }
    fflush(stdout);
    return PlatformMountServe(mount, !o.foreground) == 0 ? kExitOk : kExitFailed;
}

int UnmountCommand(const Options &o)
{
    char why[512];
    if (!PlatformMountAvailable(why, sizeof why)) {
        Complain(std::string(why) + kInstead);
        return kExitFailed;
    }
    if (PlatformUnmount(o.folder.c_str(), why, sizeof why) != 0) {
        Complain(o.folder + " " + why);
        return kExitFailed;
    }
    return kExitOk;
}
