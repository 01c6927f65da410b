// inflate_target.cpp -- libFuzzer's entry into the inflaters' differential
// checks (inflate_check.h).
#include <stdio.h>
#include <stdlib.h>

#include "inflate_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string problem = CheckInflateInput(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "\n==== inflate fuzz check failed: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
