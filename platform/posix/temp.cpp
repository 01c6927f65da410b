/* temp.cpp -- names for files written first and named once whole (temp.h). */
#include "temp.h"

#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

bool TempName(const char *name, char *out, size_t size)
{
    unsigned char bytes[4];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
        /* no random source (an old kernel): the time and the process */
        unsigned x = (unsigned)time(NULL) ^ ((unsigned)getpid() << 16) ^ (unsigned)clock();
        memcpy(bytes, &x, sizeof bytes);
    }
    char tag[9];
    snprintf(tag, sizeof tag, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    int n = strlen(name) + 14 <= 255 ? snprintf(out, size, ".%s.%s.tmp", name, tag)
                                     : snprintf(out, size, ".%s.tmp", tag);
    return n > 0 && (size_t)n < size;
}

mode_t NewFileMode()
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
