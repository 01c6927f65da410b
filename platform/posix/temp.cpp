/* temp.cpp -- the random bytes of temporary names, and the permissions a
 * new file gets, on Linux (temp.h). */
#include "temp.h"

#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

void RandomBytes(unsigned char *out, size_t n)
{
    if (getrandom(out, n, 0) == (ssize_t)n)
        return;
    /* no random source (an old kernel): the time and the process */
    unsigned x = (unsigned)time(NULL) ^ ((unsigned)getpid() << 16) ^ (unsigned)clock();
    for (size_t i = 0; i < n; i++, x = x * 1103515245u + 12345u)
        out[i] = (unsigned char)(x >> 16);
}

namespace {

mode_t ReadNewFileMode()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[128];
    unsigned mask = 022;
    while (f != NULL && fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "Umask: %o", &mask) == 1)
            break;
    if (f != NULL)
        fclose(f);
    return (mode_t)(0666 & ~mask);
}

}  // namespace

mode_t NewFileMode()
{
    /* read once: nothing in these programs changes the umask, and reading
     * it costs an open, a read and a close of a file the kernel writes
     * out anew each time, once for every small file kdat extracts */
    static const mode_t mode = ReadNewFileMode();
    return mode;
}
