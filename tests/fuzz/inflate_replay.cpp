// inflate_replay.cpp -- runs inputs through the inflaters' differential
// checks without a fuzzer: their corpus in `make test`.
//
//   inflate_replay PATH...      (inputs, or folders of them)
#include "inflate.h"
#include "inflate_check.h"
#include "replay_corpus.h"

int main(int argc, char **argv)
{
    int status = ReplayCorpus(argc, argv, CheckInflateInput);
    ReleaseFastUncompress();  // LeakSanitizer sees the kept decompressors go
    return status;
}
