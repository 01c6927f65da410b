/* console.cpp -- the terminal and a clock for spacing out its updates, on Linux. */
#include "platform.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

int PlatformBinaryStdin(void)
{
    return 0;  /* Linux reads bytes as they are */
}

int PlatformIsPipe(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int PlatformTempFolder(char *out, size_t len)
{
    const char *folder = getenv("TMPDIR");
    if (folder == NULL || folder[0] != '/')
        folder = "/tmp";
    size_t n = strlen(folder);
    while (n > 1 && folder[n - 1] == '/')
        n--;
    if (n >= len)
        return -1;
    memcpy(out, folder, n);
    out[n] = '\0';
    return 0;
}
