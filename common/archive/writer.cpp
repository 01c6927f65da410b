/* writer.cpp -- WriteArchive: a whole archive written beside its target.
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
 *
 * Threads.  The thread that calls WriteArchive is the writer: it alone
 * writes the new file, its header and directory, in entry order.  The
 * compressing threads (Work) each take the next file of jobs_order_ (fixed
 * before they start), read and compress it without a lock, and hand the
 * result over in results_.  What they share is under m_ (the results, which
 * file is next, what is held and in flight, the first failure), checked by
 * Clang's thread-safety analysis (GUARDED_BY); the spill file, which any
 * thread may append to, is under spill_m_.  The writer reads spilled
 * results back through their offsets, never moving the appending stream.
 */
#include "writer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <new>
#include <thread>

#include "jobs.h"
#include "locks.h"
#include "platform.h"
#include "sizes.h"

namespace {

const uint64_t kWindow = 64ull << 20;
const uint64_t kInFlight = sizeof(void *) == 4 ? 512ull << 20 : 2048ull << 20;
enum { kCopyPiece = 1 << 20, kSlotTemp = 0, kWriteback = 16 << 20 };
/* the failure of a run asked to end by its progress's watcher */
const char kStopped[] = "stopped before the new archive was complete";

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
    if (p.contents) {
        data->assign(p.contents->begin(), p.contents->end());
        return true;
    }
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
    }

    std::string Go(Written *written);

private:
    void Work();
    bool Spill(Result *r, std::string *why);
    bool WriteData(size_t i, uint64_t offset, DirectoryEntry *record);
    bool Put(const void *data, size_t n);
    void Fail(const std::string &why);
    void Cleanup();
    /* An entry written: counted and named. */
    void Done(const PlannedEntry &p, uint64_t bytes)
    {
        if (settings_.progress != nullptr) {
            settings_.progress->Add(1, bytes);
            settings_.progress->Show();
        }
        if (settings_.on_written)
            settings_.on_written(p.name);
    }

    const std::string &target_;
    bool existed_ = false;
    const std::vector<PlannedEntry> &plan_;
    const ByteSource *old_;
    const WriteSettings &settings_;
    int level_, jobs_;
    uint64_t largest_;

    std::vector<size_t> jobs_order_;  /* set before the threads start, then only read */

    Mutex m_;
    CondVar cv_;  /* a result handed over, room made, or a failure */
    std::vector<Result> results_ GUARDED_BY(m_);
    size_t next_job_ GUARDED_BY(m_) = 0;
    size_t writing_ GUARDED_BY(m_) = 0;
    uint64_t held_ GUARDED_BY(m_) = 0, in_flight_ GUARDED_BY(m_) = 0;
    bool failed_ GUARDED_BY(m_) = false;
    std::string failure_ GUARDED_BY(m_);

    Mutex spill_m_;
    FILE *spill_ GUARDED_BY(spill_m_) = NULL;
    FILE *spill_in_ GUARDED_BY(spill_m_) = NULL;
    uint64_t spill_end_ GUARDED_BY(spill_m_) = 0;

    FILE *out_ = NULL;
    uint64_t unwritten_ = 0;
    char temp_path_[kLongPathSize] = "";
};

void Run::Fail(const std::string &why)
{
    MutexLock lock(m_);
    if (!failed_) {
        failed_ = true;
        failure_ = why;
    }
    cv_.NotifyAll();
}

void Run::Work()
{
    for (;;) {
        size_t i;
        uint64_t cost;
        {
            MutexLock lock(m_);
            if (failed_ || next_job_ == jobs_order_.size())
                return;
            i = jobs_order_[next_job_];
            cost = plan_[i].size + compressBound((uLong)std::min<uint64_t>(plan_[i].size, 0xFFFFFFFFu));
            while (!failed_ && in_flight_ != 0 && in_flight_ + cost > kInFlight)
                cv_.Wait(m_);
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
        MutexLock lock(m_);
        in_flight_ -= cost;
        if (!ok) {
            lock.Unlock();
            Fail(why);
            return;
        }
        if (i != writing_ && held_ + r.length > kWindow) {
            lock.Unlock();
            ok = Spill(&r, &why);
            lock.Lock();
            if (!ok) {
                lock.Unlock();
                Fail(why);
                return;
            }
        } else {
            held_ += r.data.size();
        }
        r.ready = true;
        results_[i] = std::move(r);
        cv_.NotifyAll();
    }
}

bool Run::Spill(Result *r, std::string *why)
{
    MutexLock lock(spill_m_);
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
        if (!CopyRange(p.source != nullptr ? *p.source : *old_, p.old.data_offset, RegionLength(p.old), put)) {
            Fail("the data of entry " + Printable(p.name) + " cannot be read from the old archive");
            return false;
        }
        Done(p, RegionLength(p.old));
        return true;
    }
    MutexLock lock(m_);
    writing_ = i;
    while (!failed_ && !results_[i].ready) {
        cv_.WaitFor(m_, 100);
        lock.Unlock();
        if (settings_.progress != nullptr) {
            settings_.progress->Show();
            if (settings_.progress->Stopped())
                Fail(kStopped);
        }
        lock.Lock();
    }
    if (failed_)
        return false;
    Result r = std::move(results_[i]);
    results_[i] = Result();
    lock.Unlock();
    record->size = r.size;
    record->packed_size = r.packed_size;
    bool ok;
    if (r.spilled) {
        FILE *spilled;
        {
            MutexLock spill_lock(spill_m_);
            spilled = spill_in_;  /* made by the thread that spilled first */
        }
        ok = CopyRange(SpillSource(spilled), r.spill_offset, r.length, put);
        if (!ok)
            Fail("the spill file beside " + target_ + " cannot be read back");
    } else {
        ok = Put(r.data.data(), r.data.size());
        lock.Lock();
        held_ -= r.data.size();
        cv_.NotifyAll();
        lock.Unlock();
    }
    if (ok)
        Done(p, p.size);
    return ok;
}

/* The whole file at path copied to the stream, flushed; or what went
 * wrong. */
static std::string CopyToStream(const char *path, FILE *to)
{
    FILE *from = PlatformOpenForReading(path);
    if (from == NULL)
        return std::string(path) + " cannot be read back to be written to standard output";
    std::vector<char> buffer(1 << 16);
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buffer.data(), 1, buffer.size(), from)) > 0)
        ok = fwrite(buffer.data(), 1, n, to) == n;
    bool read_failed = ferror(from) != 0;
    fclose(from);
    if (read_failed)
        return std::string(path) + " cannot be read back to be written to standard output";
    if (!ok || fflush(to) != 0)
        return std::string("the archive cannot be written to standard output (") + strerror(errno) + ")";
    return "";
}

void Run::Cleanup()
{
    /* the scratch file goes with its last stream */
    MutexLock lock(spill_m_);
    if (spill_in_)
        fclose(spill_in_);
    if (spill_)
        fclose(spill_);
    spill_ = spill_in_ = NULL;
}

std::string Run::Go(Written *written)
{
    /* what a failure leaves: the old file, or none where there was none */
    existed_ = PlatformPathKind(target_.c_str(), NULL) != kTreeMissing;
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
    if (out_ == NULL)
        return "cannot create a new file beside " + target_;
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
        if (settings_.progress != nullptr && settings_.progress->Stopped()) {
            Fail(kStopped);
            ok = false;
            break;
        }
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
                   (settings_.to_stream != nullptr ? fflush(out_) : PlatformFlushToDisk(out_)) != 0)) {
            Fail(std::string(temp_path_) + " cannot be written (is the disk full?)");
            ok = false;
        }
        /* made for its owner's eyes only; now it takes the old archive's
         * owner, group and permissions, or a new file's */
        if (ok && settings_.to_stream == nullptr && PlatformKeepOwnerAndMode(out_, target_.c_str()) != 0 &&
            settings_.on_note)
            settings_.on_note("note: " + target_ + " could not keep its owner and group; it now belongs to "
                     "the user who ran kdat");
    }
    if (!ok)
        Fail("");
    for (std::thread &t : pool)
        t.join();
    Cleanup();
    bool closed = PlatformCloseWritten(out_) == 0;
    if (ok && !closed)
        Fail(std::string(temp_path_) + " cannot be written (is the disk full?)"), ok = false;
    if (ok && settings_.to_stream != nullptr) {
        std::string why = CopyToStream(temp_path_, settings_.to_stream);
        PlatformRemoveFile(temp_path_);
        PlatformRemoveOnInterrupt(kSlotTemp, NULL);
        if (!why.empty())
            return why;
        if (written != nullptr) {
            written->packed = offset - kHeaderSize;
            for (const DirectoryEntry &d : directory)
                written->size += d.size;
            written->records = directory;
        }
        return "";
    }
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
        written->records = directory;
    }
    if (!ok) {
        PlatformRemoveFile(temp_path_);
        PlatformRemoveOnInterrupt(kSlotTemp, NULL);
        std::string failure;
        {
            MutexLock lock(m_);
            failure = failure_;
        }
        return failure + (settings_.to_stream != nullptr ? std::string("; nothing written to standard output")
                          : existed_ ? "; " + target_ + " is left as it was"
                                     : "; " + target_ + " is not made");
    }
    PlatformRemoveOnInterrupt(kSlotTemp, NULL);
    return "";
}

}  // namespace

std::string WriteArchive(const std::string &target, const std::vector<PlannedEntry> &plan, const ByteSource *old,
                         const WriteSettings &settings, Written *written)
{
    Run run(target, plan, old, settings);
    return run.Go(written);
}

uint64_t PlanBytes(const std::vector<PlannedEntry> &plan)
{
    uint64_t bytes = 0;
    for (const PlannedEntry &p : plan)
        bytes += p.from_file ? p.size : RegionLength(p.old);
    return bytes;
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
