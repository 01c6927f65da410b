// kdat_reader_target.cpp -- libFuzzer's entry into the kdat reader's checks.
// In process: the reader never ends the process, so no child is needed.
#include <stdio.h>
#include <stdlib.h>

#include "kdat_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string problem = CheckReaderInput(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "\n==== kdat reader fuzz check failed: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
