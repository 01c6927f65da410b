/* digest.cpp -- entries' contents hashed, on one thread or all (see
 * digest.h). */
#include "digest.h"

#include <memory>
#include <new>

#include "engine.h"
#include "run_progress.h"

Sha256::~Sha256()
{
    if (hasher_ != nullptr) {
        unsigned char digest[kSha256Bytes];
        PlatformHashFinish(hasher_, digest);
    }
}

void Sha256::Add(const void *data, size_t n)
{
    if (!failed_ && PlatformHashUpdate(hasher_, data, n) != 0)
        failed_ = true;
}

std::string Sha256::Hex()
{
    unsigned char digest[kSha256Bytes];
    bool ok = hasher_ != nullptr && PlatformHashFinish(hasher_, digest) == 0 && !failed_;
    hasher_ = nullptr;
    if (!ok)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

static Fault NoHasher()
{
    Fault f;
    f.text = "cannot be hashed: the system gave no SHA-256";
    f.unreadable = true;  /* not the archive's fault */
    f.no_memory = true;   /* most often for want of it */
    return f;
}

Fault ContentDigest(const ByteSource &source, const Archive &archive, const DirectoryEntry &entry,
                    std::string *hex)
{
    hex->clear();
    if (Fault f = CheckDataPlace(archive, entry))
        return f;
    Sha256 sha;
    Fault f = StreamEntry(source, entry, [&](const unsigned char *p, size_t n) {
        sha.Add(p, n);
        return true;
    });
    if (f)
        return f;
    *hex = sha.Hex();
    return hex->empty() ? NoHasher() : Fault();
}

void HashEntries(const FileSource &source, const Archive &archive, const std::vector<size_t> &picked,
                 const std::vector<Fault> &faults, int jobs, RunProgress *progress,
                 const std::function<void(size_t k, const std::string &hex, const Fault &fault)> &done)
{
    std::vector<Fault> refused(picked.size());
    EngineJob job;
    job.reader = source.Reader();
    job.archive_length = archive.length;
    for (size_t k = 0; k < picked.size(); k++) {
        const DirectoryEntry &e = archive.entries[picked[k]];
        refused[k] = k < faults.size() && faults[k] ? faults[k] : CheckDataPlace(archive, e);
        /* a stream that claims more than it can hold is left to StreamEntry,
         * which says so at once */
        bool prepare = !refused[k] && (e.packed_size == 0 || e.size <= InflateBound(e.packed_size));
        job.entries.push_back(EngineEntry{e.data_offset, e.size, e.packed_size, prepare});
    }
    std::unique_ptr<Engine> engine;
    if (jobs != 1) {
        /* The system's hasher sets itself up at its first use (libcrypto
         * loads its provider), and one that failed for want of memory
         * stays failed: it is set up here, before the workers hold any. */
        Sha256 first;
        first.Hex();
        EngineLimits limits;
        limits.workers = jobs;  /* 0: as the processors allow */
        /* stored entries are read by the workers too: hashing is all this
         * thread has to do, and reading is most of the work left */
        limits.stored_from = 1;
        engine = Engine::Start(std::move(job), limits);
    }
    for (size_t k = 0; k < picked.size(); k++) {
        const DirectoryEntry &e = archive.entries[picked[k]];
        if (progress != nullptr)
            progress->Show();
        Prepared p = engine ? engine->Take(k) : Prepared();
        std::string hex;
        Fault f = refused[k];
        bool short_of_memory = false;
        try {
            if (!f && p.data != nullptr && p.length == e.size) {
                /* read, or inflated whole with a good checksum, to its size */
                Sha256 sha;
                sha.Add(p.data, p.length);
                hex = sha.Hex();
                if (hex.empty())
                    f = NoHasher();
            } else if (!f) {
                /* not prepared, or not clean: streamed here, which says
                 * what is wrong when something is */
                f = ContentDigest(source, archive, e, &hex);
            }
            short_of_memory = f.no_memory;
        } catch (const std::bad_alloc &) {
            if (!engine || !engine->HoldsMemory())
                throw;  /* as one core would meet it */
            short_of_memory = true;
        }
        if (engine)
            engine->Give(p);
        if (short_of_memory && engine && engine->HoldsMemory()) {
            /* the memory the workers hold may be what the step lacked: it
             * is given back, and the entry hashed again alone, as one core
             * hashes it */
            engine->Stop();
            f = ContentDigest(source, archive, e, &hex);
        }
        if (progress != nullptr)
            progress->Add(1, RegionLength(e));
        done(k, hex, f);
    }
    if (engine)
        engine->Stop();
}
