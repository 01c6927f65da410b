/* temp.cpp -- the random bytes of temporary names, and the permissions a
 * new file gets, on Linux (temp.h). */
#include "temp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

bool RandomBytes(unsigned char *out, size_t n)
{
    /* a few bytes from the kernel's pool never come short once it is
     * ready; a signal while it gets ready is the one thing to wait out */
    ssize_t got;
    do
        got = getrandom(out, n, 0);
    while (got < 0 && errno == EINTR);
    return got == (ssize_t)n;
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
