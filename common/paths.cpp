/* paths.cpp -- the chosen path: Filename, the dialog that fills it, and the
 * split into directory part, file name and base name. */
#include "paths.h"

#include <stdio.h>
#include <string.h>

#include "platform.h"

char Filename[kPathSize];

int AskForFile(const char *title, const char *filter)
{
    /* What was printed so far is on screen while the user chooses. */
    fflush(stdout);
    return PlatformChooseFile(title, filter, Filename, kPathSize);
}

static void ReverseText(char *s)
{
    size_t n = strlen(s);
    for (size_t i = 0; i < n / 2; i++) {
        char c = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = c;
    }
}

/* The split works on the reversed text: the last separator of the path is
 * the first of the reversed one, so that one scan finds it. */
void SplitChosenPath(char *full, char *dir, char *file, char *base)
{
    full[kPathSize - 1] = 0;  /* a full path holds at most 511 characters */
    ReverseText(full);

    size_t full_len = strlen(full);
    const char *sep = strchr(full, kPathSep);
    size_t name_len = sep ? (size_t)(sep - full) : full_len;
    memcpy(file, full, name_len);
    file[name_len] = 0;
    memcpy(dir, full + name_len, full_len - name_len + 1);

    ReverseText(file);
    size_t base_len = BaseNameLength(file);
    memcpy(base, file, base_len);
    base[base_len] = 0;

    ReverseText(full);
    ReverseText(dir);
}
