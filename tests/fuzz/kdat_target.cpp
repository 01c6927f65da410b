// kdat_target.cpp -- libFuzzer's entry into one of kdat's checks
// (kdat_checks.h), chosen by the build as KDAT_CHECK.  In process: nothing
// checked ends the process, so no child is needed.
#include <stdio.h>
#include <stdlib.h>

#include "kdat_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string problem = KDAT_CHECK(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "\n==== kdat fuzz check failed: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
