/* console.cpp -- the terminal and a clock for spacing out its updates, on Linux. */
#include "platform.h"

#include <time.h>
#include <unistd.h>

int PlatformIsTerminal(FILE *stream)
{
    return isatty(fileno(stream));
}

uint32_t PlatformMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000);
}

int PlatformConsoleClosesAtEnd(void)
{
    return 0;
}

int PlatformBinaryStdout(void)
{
    return 0;  /* Linux writes bytes as they are */
}
