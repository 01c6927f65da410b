// kdat_reader_replay.cpp -- runs archives through the kdat reader's checks
// without a fuzzer: its corpus in `make test`.
//
//   kdat_reader_replay PATH...      (archives, or folders of them)
#include "kdat_reader_check.h"
#include "replay_corpus.h"

int main(int argc, char **argv)
{
    return ReplayCorpus(argc, argv, CheckReaderInput);
}
