// replay_corpus.h -- an in-process fuzz target's inputs run without the
// fuzzer, as `make test` runs its corpus: every file named, and every file
// in every folder named (in name order, hidden ones left out), through one
// check that returns what is wrong, or "" when nothing is.
//
// Ends with "N passed, N failed" and 1 when anything failed, or when no
// path was given or a folder holds no input: a replay that checks nothing
// must not pass.
#ifndef LUMIVANE_REPLAY_CORPUS_H
#define LUMIVANE_REPLAY_CORPUS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

int ReplayCorpus(int argc, char **argv, std::string (*check)(const uint8_t *data, size_t size));

#endif
