/* digest.h -- the SHA-256 of entries' contents, behind kdat sum, list
 * --sha256 and diff.
 *
 * The hashing itself is the system's (PlatformHashBegin); what is here is
 * which bytes are hashed: an entry's contents as extraction would write
 * them, never its packed stream, so that one file stored in one archive and
 * compressed at any level in another has one digest.
 */
#ifndef KDAT_DIGEST_H
#define KDAT_DIGEST_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "reader.h"

class RunProgress;

/* One SHA-256 being computed; the hasher is given back however it ends. */
class Sha256 {
public:
    Sha256() : hasher_(PlatformHashBegin()), failed_(hasher_ == nullptr) {}
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void Add(const void *data, size_t n);
    /* The digest as 64 lowercase hex digits, or "" when the system could
     * not hash (no memory, no provider).  Called once. */
    std::string Hex();

private:
    PlatformHasher *hasher_;
    bool failed_;
};

/* The digest of the entry's contents in *hex, streamed from source on this
 * thread, or the fault that kept them from being had whole (the place and
 * the stream as StreamEntry checks them; the text completes "entry #N
 * NAME ...").  The entry's place is checked here. */
Fault ContentDigest(const ByteSource &source, const Archive &archive, const DirectoryEntry &entry,
                    std::string *hex);

/* The digests of the entries picked (indices into archive.entries), in
 * that order, on every core: the extraction engine's workers read stored
 * entries and inflate compressed ones ahead of this thread, which hashes
 * each as it comes and hands it to done(k, hex, fault) before it takes the
 * next.  faults[k], when given, holds what the caller refuses already: an
 * entry with a fault is not read and comes to done with it.  An entry that
 * cannot be had whole (its data outside the archive, a bad stream) comes
 * with its fault and an empty hex.  jobs as ThreadCount takes it; 1 reads
 * every entry on this thread.  progress (may be NULL) is shown and
 * counted on the way. */
void HashEntries(const FileSource &source, const Archive &archive, const std::vector<size_t> &picked,
                 const std::vector<Fault> &faults, int jobs, RunProgress *progress,
                 const std::function<void(size_t k, const std::string &hex, const Fault &fault)> &done);

#endif
