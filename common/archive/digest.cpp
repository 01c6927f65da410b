/* digest.cpp -- entries' contents hashed, on one thread or all (see
 * digest.h). */
#include "digest.h"

#include <memory>
#include <new>

#include "entry_run.h"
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
    std::vector<bool> prepare(picked.size());
    for (size_t k = 0; k < picked.size(); k++) {
        const DirectoryEntry &e = archive.entries[picked[k]];
        refused[k] = k < faults.size() && faults[k] ? faults[k] : CheckDataPlace(archive, e);
        /* a stream that claims more than it can hold is left to StreamEntry,
         * which says so at once */
        prepare[k] = !refused[k] && (e.packed_size == 0 || e.size <= InflateBound(e.packed_size));
    }
    EntryRunSettings settings;
    settings.jobs = jobs;
    /* stored entries are read by the workers too: hashing is all this
     * thread has to do, and reading is most of the work left */
    settings.stored_from = 1;
    settings.progress = progress;
    /* The system's hasher sets itself up at its first use (libcrypto loads
     * its provider), and one that failed for want of memory stays failed:
     * it is set up before the workers hold any. */
    settings.before_workers = [] {
        Sha256 first;
        first.Hex();
    };
    /* the digest of what a worker prepared, made on its core; the bytes
     * are then of no more use, and the worker gives them back at once */
    std::vector<std::string> prepared_hex(picked.size());
    settings.hand_over = false;
    settings.on_prepared = [&](size_t k, const unsigned char *data, size_t length) {
        if (length != archive.entries[picked[k]].size)
            return;  /* short of its recorded size: the writer says so */
        /* short of memory here, the writer hashes it in its turn */
        Sha256 sha;
        sha.Add(data, length);
        std::string hex = sha.Hex();
        prepared_hex[k].swap(hex);
    };
    std::string hex;
    Fault f;
    RunEntries(
        source, archive, picked, prepare, settings,
        [&](size_t k, Prepared *, bool) {
            const DirectoryEntry &e = archive.entries[picked[k]];
            hex.clear();
            f = refused[k];
            if (!f && !prepared_hex[k].empty()) {
                /* read, or inflated whole with a good checksum, to its
                 * size, and hashed where it was prepared */
                hex = prepared_hex[k];
            } else if (!f) {
                /* not prepared, not clean, or not hashed by its worker:
                 * streamed here, which says what is wrong when something
                 * is */
                f = ContentDigest(source, archive, e, &hex);
            }
            return f.no_memory ? StepEnd::kShortOfMemory : StepEnd::kDone;
        },
        [&](size_t k) { done(k, hex, f); });
}
