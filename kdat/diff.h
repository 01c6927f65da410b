/* diff.h -- two archives compared by what extraction would write: the
 * core of kdat diff, a function of its own so that the reader's fuzz
 * target can call it on archives in memory.
 *
 * Entries are paired by the file they become on Windows (NameKey: letter
 * case aside, either separator, a run of them one); where one archive has
 * several entries of one key, the last is the one extraction leaves, and
 * the one compared.  A pair is the same when its contents are, however
 * each is packed.  What is read is only what decides: sizes first (two
 * recorded sizes that differ are a change, nothing read); then the stored
 * bytes, or the packed streams when both are compressed to one length
 * (the same stream is the same contents); and only where that does not
 * decide are the contents themselves compared -- streamed, inflated and
 * hashed with SHA-256, in bounded memory whatever the entries' sizes.
 */
#ifndef KDAT_DIFF_H
#define KDAT_DIFF_H

#include <stdint.h>

#include <string>
#include <vector>

#include "reader.h"


struct Difference {
    char kind;            /* 'A' only in the new archive, 'D' only in the old, 'M' changed */
    std::string name;     /* as the new archive spells it (the old one for 'D') */
    uint32_t old_size = 0, new_size = 0;
};

/* A pair whose contents could not be had, so that neither "the same" nor
 * "changed" can be said: the entry's archive (0 old, 1 new), its index and
 * what is wrong with it (the text completes "entry #N NAME ..."). */
struct Trouble {
    int side;
    size_t index;
    Fault fault;
};

struct Comparison {
    std::vector<Difference> differences;  /* by key, bytewise */
    std::vector<Trouble> troubles;        /* by key */
    size_t same = 0;                      /* pairs found the same */
    std::vector<std::string> unused;      /* patterns that chose nothing in either archive */
};

/* Compares the entries of both archives that the patterns choose (all of
 * them without one) and no excluding pattern leaves out, the pairs that
 * need reading on `threads` threads of
 * its own, each deciding a pair whole. */
Comparison CompareArchives(const ByteSource &old_source, const Archive &old_archive,
                           const ByteSource &new_source, const Archive &new_archive,
                           const std::vector<std::string> &patterns, int threads,
                           const std::vector<std::string> &excludes = {});

#endif
