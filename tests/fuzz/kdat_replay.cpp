// kdat_replay.cpp -- runs archives through one of kdat's checks without a
// fuzzer: the shared corpus in make test.
//
//   kdat_replay CHECK PATH...      CHECK: reader, patterns, self-diff, delete, mount
#include <stdio.h>
#include <string.h>

#include "kdat_checks.h"
#include "replay_corpus.h"

namespace {

struct Named {
    const char *name;
    std::string (*check)(const uint8_t *data, size_t size);
};

const Named kChecks[] = {
    {"reader", CheckReader},
    {"patterns", CheckPatterns},
    {"self-diff", CheckSelfDiff},
    {"delete", CheckDeleteRoundTrip},
    {"mount", CheckMountTree},
};

}  // namespace

int main(int argc, char **argv)
{
    for (const Named &c : kChecks)
        if (argc >= 2 && strcmp(argv[1], c.name) == 0)
            return ReplayCorpus(argc - 1, argv + 1, c.check);
    fprintf(stderr, "kdat_replay: no check is named %s; they are reader, patterns, self-diff, delete, mount\n",
            argc >= 2 ? argv[1] : "(none given)");
    return 2;
}
