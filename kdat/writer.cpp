/* writer.cpp -- WriteArchive and the folder listing of kdat pack and update.
 *
 * Memory.  Each compressing thread holds one file and its stream at a time,
 * and the threads together start no file while the files in hand would pass
 * kInFlight (one file larger than that is taken alone).  A finished stream
 * waits in memory for its turn to be written while the waiting streams stay
 * under kWindow; past that it goes to a spill file beside the target (one
 * that the system removes with the process, however it ends) and is
 * copied from there in its turn.  (Only the large files, taken first, wait
 * long: the others are taken in directory order.)  So the peak is about -j files and their
 * streams plus kWindow, whatever the size of the folder.
 */
#include "writer.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "commands.h"
#include "platform.h"
#include "progress.h"

namespace {

const uint64_t kWindow = 64ull << 20;
const uint64_t kInFlight = sizeof(void *) == 4 ? 512ull << 20 : 2048ull << 20;
enum { kCopyPiece = 1 << 20, kSlotTemp = 0, kWriteback = 16 << 20 };

struct ListContext {
    std::string folder;
    std::vector<FoundFile> *files;
    std::vector<std::string> empty_folders;
    bool quiet = false;
    bool refused = false;
};

void Skipped(const ListContext &c, const std::string &message)
{
    if (!c.quiet)
        Complain(message);
}

/* The Windows-1252 reading of a byte above 0x7F, as UTF-8: what a name's
 * bytes become on Windows in western Europe.  Bytes with no character
 * there are shown as U+FFFD. */
std::string Cp1252(unsigned char c)
{
    static const unsigned short k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    unsigned u = c < 0xA0 ? k80[c - 0x80] : c;
    std::string out;
    if (u < 0x800) {
        out += (char)(0xC0 | (u >> 6));
    } else {
        out += (char)(0xE0 | (u >> 12));
        out += (char)(0x80 | ((u >> 6) & 0x3F));
    }
    out += (char)(0x80 | (u & 0x3F));
    return out;
}

/* On Linux a name is bytes, most often UTF-8; the Windows build reads an
 * entry's name in the ANSI code page, byte for byte. */
std::string AsWindowsReadsIt(const std::string &name)
{
    std::string out;
    for (unsigned char c : name)
        out += c < 0x80 ? std::string(1, (char)c) : Cp1252(c);
    return out;
}

void Visit(void *context, const char *relative, int kind, uint64_t size)
{
    ListContext &c = *(ListContext *)context;
    std::string native = relative;
    std::string shown = c.folder + kPathSep + native;
    switch (kind) {
    case kTreeFolder:
        if (size == 0)
            c.empty_folders.push_back(shown);
        return;
    case kTreeLink:
        Skipped(c, "skipped " + shown + ": a symbolic link is not followed (-L follows it)");
        return;
    case kTreeOutside:
        Skipped(c, "skipped " + shown + ": a symbolic link that leads outside the folder is not followed");
        return;
    case kTreeLoop:
        Skipped(c, "skipped " + shown + ": a symbolic link to a folder it lies in would go round for ever");
        return;
    case kTreeOther:
        Skipped(c, "skipped " + shown + ": not a regular file (a device, socket or FIFO)");
        return;
    case kTreeUnreadable:
        Complain(shown + " cannot be read");
        c.refused = true;
        return;
    case kTreeNotAnsi:
        Complain(shown + ": its name cannot be written in the ANSI code page, "
                 "through which unpacker.exe opens files");
        c.refused = true;
        return;
    default:
        break;
    }
    /* A backslash in a Linux file name would become a level in the archive. */
    if (kPathSep != '\\' && native.find('\\') != std::string::npos) {
        Complain(shown + ": its name holds a backslash, which the archive reads as a separator");
        c.refused = true;
        return;
    }
    std::string name = native;
    std::replace(name.begin(), name.end(), kPathSep, '\\');
    const char *why = NameFault(name.data(), name.size(), kNameStored);
    if (why == nullptr)
        why = WindowsNameFault(name.c_str());
    if (why != nullptr) {
        Complain(shown + ": its name " + why);
        c.refused = true;
        return;
    }
    if (size > kLargestArchive) {
        Complain(shown + " is 4 GiB or larger; an entry holds less");
        c.refused = true;
        return;
    }
    if (shown.size() >= kLongestPath) {
        Complain(shown + " is longer than the " + std::to_string(kLongestPath - 1) +
                 " characters a path may have here; move the folder nearer the drive's root");
        c.refused = true;
        return;
    }
    if (kPathSep != '\\' && std::any_of(name.begin(), name.end(), [](char ch) { return (unsigned char)ch >= 0x80; }))
        Skipped(c, "note: " + shown + " has a name beyond ASCII; the Windows build reads names in the ANSI code page, "
                   "where it becomes '" + AsWindowsReadsIt(name) + "' (Windows-1252, western Europe)");
    c.files->push_back(FoundFile{name, shown, size});
}

/* One entry's data as written, in memory or in the spill file. */
struct Result {
    bool ready = false;
    std::vector<unsigned char> data;
    bool spilled = false;
    uint64_t spill_offset = 0;
    uint64_t length = 0;
    uint32_t size = 0;
    uint32_t packed_size = 0;
};

/* Reads the whole file, which must still be the length it was listed
 * with. */
bool ReadWholeFile(const PlannedEntry &p, std::vector<unsigned char> *data, std::string *why)
{
    FILE *f = PlatformOpenForReading(p.path.c_str());
    if (f == NULL) {
        *why = p.path + " cannot be opened for reading";
        return false;
    }
    data->resize((size_t)p.size);
    PlatformReader *reader = PlatformOpenReader(f);
    size_t got = 0, more = 0;
    if (reader != NULL) {
        got = p.size ? PlatformReadAt(reader, 0, data->data(), (size_t)p.size) : 0;
        unsigned char extra;
        more = PlatformReadAt(reader, p.size, &extra, 1);
        PlatformCloseReader(reader);
    }
    fclose(f);
    if (got != p.size || more != 0) {
        *why = p.path + (got != p.size && more == 0 && got < p.size
                             ? " cannot be read whole (it is shorter than listed, or a read failed)"
                             : " changed while it was being packed");
        return false;
    }
    return true;
}

/* Compresses the data the way compress2 does, so that a level gives the
 * same stream everywhere; keeps the data as they are when the stream would
 * not be smaller. */
bool Compress(std::vector<unsigned char> *data, int level, Result *r, std::string *why)
{
    r->size = (uint32_t)data->size();
    if (level > 0 && !data->empty()) {
        uLongf bound = compressBound((uLong)data->size());
        std::vector<unsigned char> packed(bound);
        int z = compress2(packed.data(), &bound, data->data(), (uLong)data->size(), level);
        if (z == Z_MEM_ERROR) {
            *why = "not enough memory to compress";
            return false;
        }
        if (z == Z_OK && bound < data->size()) {
            packed.resize(bound);
            packed.shrink_to_fit();
            r->packed_size = (uint32_t)bound;
            r->data.swap(packed);
            r->length = bound;
            data->clear();
            data->shrink_to_fit();
            return true;
        }
    }
    r->packed_size = 0;
    r->length = data->size();
    r->data.swap(*data);
    return true;
}

class Run {
public:
    Run(const std::string &target, const std::vector<PlannedEntry> &plan, const ByteSource *old,
        const WriteSettings &settings)
        : target_(target), plan_(plan), old_(old), settings_(settings), level_(settings.level),
          jobs_(ThreadCount(settings.jobs)), largest_(settings.largest), results_(plan.size())
    {
        uint64_t bytes = 0;
        for (const PlannedEntry &p : plan)
            bytes += p.from_file ? p.size : RegionLength(p.old);
        /* the names of -v take the place of the progress line */
        progress_.reset(new Progress(!settings.quiet && !settings.verbose, settings.verb, plan.size(), bytes));
    }

    int Go(Written *written);

private:
    void Work();
    bool Spill(Result *r, std::string *why);
    bool WriteData(size_t i, uint64_t offset, DirectoryEntry *record);
    bool Put(const void *data, size_t n);
    void Fail(const std::string &why);
    void Cleanup();

    const std::string &target_;
    const std::vector<PlannedEntry> &plan_;
    const ByteSource *old_;
    const WriteSettings &settings_;
    int level_, jobs_;
    uint64_t largest_;
    std::unique_ptr<Progress> progress_;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Result> results_;
    std::vector<size_t> jobs_order_;
    size_t next_job_ = 0;
    size_t writing_ = 0;
    uint64_t held_ = 0, in_flight_ = 0;
    bool failed_ = false;
    std::string failure_;

    std::mutex spill_m_;
    FILE *spill_ = NULL;
    FILE *spill_in_ = NULL;
    uint64_t spill_end_ = 0;

    FILE *out_ = NULL;
    uint64_t unwritten_ = 0;
    char temp_path_[4096] = "";
};

void Run::Fail(const std::string &why)
{
    std::lock_guard<std::mutex> lock(m_);
    if (!failed_) {
        failed_ = true;
        failure_ = why;
    }
    cv_.notify_all();
}

void Run::Work()
{
    for (;;) {
        size_t i;
        uint64_t cost;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (failed_ || next_job_ == jobs_order_.size())
                return;
            i = jobs_order_[next_job_];
            cost = plan_[i].size + compressBound((uLong)std::min<uint64_t>(plan_[i].size, 0xFFFFFFFFu));
            cv_.wait(lock, [&] { return failed_ || in_flight_ == 0 || in_flight_ + cost <= kInFlight; });
            if (failed_ || next_job_ == jobs_order_.size())
                return;
            if (jobs_order_[next_job_] != i)
                continue;  /* another thread took it while this one waited */
            next_job_++;
            in_flight_ += cost;
        }
        Result r;
        std::string why;
        bool ok;
        try {
            std::vector<unsigned char> data;
            ok = ReadWholeFile(plan_[i], &data, &why) && Compress(&data, level_, &r, &why);
        } catch (const std::bad_alloc &) {
            ok = false;
            why = "not enough memory for " + plan_[i].path;
        }
        std::unique_lock<std::mutex> lock(m_);
        in_flight_ -= cost;
        if (!ok) {
            lock.unlock();
            Fail(why);
            return;
        }
        if (i != writing_ && held_ + r.length > kWindow) {
            lock.unlock();
            ok = Spill(&r, &why);
            lock.lock();
            if (!ok) {
                lock.unlock();
                Fail(why);
                return;
            }
        } else {
            held_ += r.data.size();
        }
        r.ready = true;
        results_[i] = std::move(r);
        cv_.notify_all();
    }
}

bool Run::Spill(Result *r, std::string *why)
{
    std::lock_guard<std::mutex> lock(spill_m_);
    if (spill_ == NULL) {
        if (PlatformCreateScratchBeside(target_.c_str(), &spill_, &spill_in_) != 0) {
            spill_ = spill_in_ = NULL;
            *why = "cannot create a spill file beside " + target_;
            return false;
        }
        setvbuf(spill_, NULL, _IONBF, 0);
    }
    if (fwrite(r->data.data(), 1, r->data.size(), spill_) != r->data.size() || fflush(spill_) != 0) {
        *why = "cannot write the spill file beside " + target_ + " (is the disk full?)";
        return false;
    }
    r->spilled = true;
    r->spill_offset = spill_end_;
    spill_end_ += r->data.size();
    std::vector<unsigned char>().swap(r->data);
    return true;
}

bool Run::Put(const void *data, size_t n)
{
    if (n && (fwrite(data, 1, n, out_) != n || ferror(out_))) {
        Fail(std::string(temp_path_) + " cannot be written (is the disk full?)");
        return false;
    }
    /* the disk works while the threads compress, not all at the end */
    unwritten_ += n;
    if (unwritten_ >= kWriteback) {
        PlatformStartWriteback(out_);
        unwritten_ = 0;
    }
    return true;
}

/* Copies n bytes at offset of from into the archive, a piece at a time. */
static bool CopyRange(const ByteSource &from, uint64_t offset, uint64_t n,
                      const std::function<bool(const void *, size_t)> &put)
{
    std::vector<unsigned char> piece((size_t)std::min<uint64_t>(n, kCopyPiece));
    for (uint64_t done = 0; done < n;) {
        size_t k = (size_t)std::min<uint64_t>(kCopyPiece, n - done);
        if (from.ReadAt(offset + done, piece.data(), k) != k)
            return false;
        if (!put(piece.data(), k))
            return false;
        done += k;
    }
    return true;
}

class SpillSource : public ByteSource {
public:
    explicit SpillSource(FILE *f) : reader_(PlatformOpenReader(f)) {}
    ~SpillSource() override
    {
        if (reader_ != NULL)
            PlatformCloseReader(reader_);
    }
    uint64_t Length() const override { return UINT64_MAX; }
    size_t ReadAt(uint64_t offset, void *buf, size_t n) const override
    {
        return reader_ != NULL ? PlatformReadAt(reader_, offset, buf, n) : 0;
    }

private:
    PlatformReader *reader_;
};

bool Run::WriteData(size_t i, uint64_t offset, DirectoryEntry *record)
{
    const PlannedEntry &p = plan_[i];
    memset(record, 0, sizeof *record);
    memcpy(record->name, p.name.data(), std::min<size_t>(p.name.size(), kNameSize - 1));
    record->data_offset = (uint32_t)offset;
    auto put = [&](const void *d, size_t n) { return Put(d, n); };
    if (!p.from_file) {
        memcpy(record->name, p.old.name, kNameSize);  /* its bytes, as they were */
        record->size = p.old.size;
        record->packed_size = p.old.packed_size;
        if (!CopyRange(*old_, p.old.data_offset, RegionLength(p.old), put)) {
            Fail("the data of entry " + Printable(p.name) + " cannot be read from the old archive");
            return false;
        }
        progress_->Add(1, RegionLength(p.old));
        if (settings_.verbose)
            printf("%s\n", Printable(p.name).c_str());
        return true;
    }
    std::unique_lock<std::mutex> lock(m_);
    writing_ = i;
    while (!failed_ && !results_[i].ready) {
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        progress_->Show();
        lock.lock();
    }
    if (failed_)
        return false;
    Result r = std::move(results_[i]);
    results_[i] = Result();
    lock.unlock();
    record->size = r.size;
    record->packed_size = r.packed_size;
    bool ok;
    if (r.spilled) {
        ok = CopyRange(SpillSource(spill_in_), r.spill_offset, r.length, put);
        if (!ok)
            Fail("the spill file beside " + target_ + " cannot be read back");
    } else {
        ok = Put(r.data.data(), r.data.size());
        lock.lock();
        held_ -= r.data.size();
        cv_.notify_all();
        lock.unlock();
    }
    progress_->Add(1, p.size);
    progress_->Show();
    if (ok && settings_.verbose)
        printf("%s\n", Printable(p.name).c_str());
    return ok;
}

void Run::Cleanup()
{
    /* the scratch file goes with its last stream */
    if (spill_in_)
        fclose(spill_in_);
    if (spill_)
        fclose(spill_);
    spill_ = spill_in_ = NULL;
}

int Run::Go(Written *written)
{
    /* The large files first, largest first, so that none is left for the
     * end while the other threads have nothing to do; then the rest in
     * directory order, so that the writing keeps pace with them instead of
     * waiting for the first entry until everything is compressed. */
    uint64_t total = 0;
    for (const PlannedEntry &p : plan_)
        total += p.from_file ? p.size : 0;
    uint64_t large = std::max<uint64_t>(1 << 20, total / ((uint64_t)jobs_ * 8 + 1));
    std::vector<size_t> rest;
    for (size_t i = 0; i < plan_.size(); i++)
        if (plan_[i].from_file)
            (plan_[i].size >= large ? jobs_order_ : rest).push_back(i);
    std::stable_sort(jobs_order_.begin(), jobs_order_.end(),
                     [&](size_t a, size_t b) { return plan_[a].size > plan_[b].size; });
    jobs_order_.insert(jobs_order_.end(), rest.begin(), rest.end());

    out_ = PlatformCreateTempBeside(target_.c_str(), temp_path_, sizeof temp_path_, kSlotTemp);
    if (out_ == NULL) {
        Complain("cannot create a new file beside " + target_);
        return kExitFailed;
    }
    static char buffer[1 << 20];
    setvbuf(out_, buffer, _IOFBF, sizeof buffer);

    int threads = std::max(1, std::min<int>(jobs_, (int)jobs_order_.size()));
    std::vector<std::thread> pool;
    /* an interruption is for this thread, which made the new file */
    PlatformBeginThreadStarts();
    for (int t = 0; t < threads && !jobs_order_.empty(); t++)
        pool.emplace_back([this] { Work(); });
    PlatformEndThreadStarts();

    std::vector<DirectoryEntry> directory(plan_.size());
    ArchiveHeader header{};
    bool ok = Put(&header, sizeof header);
    uint64_t offset = kHeaderSize;
    for (size_t i = 0; ok && i < plan_.size(); i++) {
        ok = WriteData(i, offset, &directory[i]);
        offset += RegionLength(directory[i]);
        if (ok && !ArchiveFits(offset, plan_.size(), largest_)) {
            Fail("the archive would pass 4 GiB at entry " + Printable(plan_[i].name) +
                 "; its offsets are 32-bit");
            ok = false;
        }
    }
    if (ok) {
        memcpy(header.magic, kArchiveMagic, sizeof kArchiveMagic);
        header.directory_offset = (uint32_t)offset;
        header.directory_length = (uint32_t)(plan_.size() * kEntrySize);
        ok = Put(directory.data(), directory.size() * kEntrySize);
        /* the seek writes out what the stream holds: it fails as a write */
        if (ok && (PlatformSeek(out_, 0, SEEK_SET) != 0 || !Put(&header, sizeof header) ||
                   PlatformFlushToDisk(out_) != 0)) {
            Fail(std::string(temp_path_) + " cannot be written (is the disk full?)");
            ok = false;
        }
        /* made for its owner's eyes only; now it takes the old archive's
         * owner, group and permissions, or a new file's */
        if (ok && PlatformKeepOwnerAndMode(out_, target_.c_str()) != 0)
            Complain("note: " + target_ + " could not keep its owner and group; it now belongs to "
                     "the user who ran kdat");
    }
    if (!ok)
        Fail("");
    for (std::thread &t : pool)
        t.join();
    Cleanup();
    progress_->Finish();
    bool closed = PlatformCloseWritten(out_) == 0;
    if (ok && !closed)
        Fail(std::string(temp_path_) + " cannot be written (is the disk full?)"), ok = false;
    if (ok && settings_.before_replace)
        settings_.before_replace();
    int exists = 0;
    if (ok && (settings_.replace ? PlatformReplaceFile(temp_path_, target_.c_str())
                                 : PlatformPlaceFile(temp_path_, target_.c_str(), 0, &exists)) != 0) {
        Fail(exists ? target_ + " appeared while it was being written; -f replaces it"
                    : std::string(temp_path_) + " cannot be renamed to " + target_);
        ok = false;
    }
    if (ok && written != nullptr) {
        written->packed = offset - kHeaderSize;
        for (const DirectoryEntry &d : directory)
            written->size += d.size;
    }
    if (!ok) {
        PlatformRemoveFile(temp_path_);
        PlatformRemoveOnInterrupt(kSlotTemp, NULL);
        Complain(failure_ + "; " + target_ + " is left as it was");
        return kExitFailed;
    }
    PlatformRemoveOnInterrupt(kSlotTemp, NULL);
    return kExitOk;
}

}  // namespace

bool FindFiles(const std::string &folder, bool follow_links, bool quiet, std::vector<FoundFile> *files)
{
    ListContext c;
    c.folder = folder;
    c.files = files;
    c.quiet = quiet;
    if (PlatformListTree(folder.c_str(), follow_links, Visit, &c) != 0) {
        Complain(folder + " cannot be read as a folder");
        return false;
    }
    std::sort(c.empty_folders.begin(), c.empty_folders.end());
    for (const std::string &f : c.empty_folders)
        Skipped(c, "skipped " + f + ": an empty folder (the archive holds files only)");
    /* Names that differ only in letter case are one file where the game
     * runs: extracted there, one of them would silently be lost. */
    std::vector<std::pair<std::string, std::string>> keys;
    for (const FoundFile &f : *files)
        keys.emplace_back(NameKey(f.name), f.path);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 1; i < keys.size(); i++) {
        if (keys[i].first != keys[i - 1].first)
            continue;
        Complain(keys[i - 1].second + " and " + keys[i].second +
                 " differ only in letter case; on Windows they would be one file");
        c.refused = true;
    }
    return !c.refused;
}

bool LiesInside(const std::string &path, const std::string &folder)
{
    std::string f = folder;
    if (f.empty() || f.back() != kPathSep)
        f += kPathSep;
    return path.compare(0, f.size(), f) == 0;
}

int WriteArchive(const std::string &target, const std::vector<PlannedEntry> &plan, const ByteSource *old,
                 const WriteSettings &settings, Written *written)
{
    Run run(target, plan, old, settings);
    return run.Go(written);
}

bool PlanFits(const std::vector<PlannedEntry> &plan, int level, uint64_t largest)
{
    uint64_t end = kHeaderSize;
    for (const PlannedEntry &p : plan) {
        if (p.from_file && level != 0)
            return true;  /* known only once compressed; checked while writing */
        end += p.from_file ? p.size : RegionLength(p.old);
    }
    return ArchiveFits(end, plan.size(), largest);
}
