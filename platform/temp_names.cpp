/* temp_names.cpp -- names for files written first and named once whole
 * (temp_names.h). */
#include "temp_names.h"

#include <stdio.h>
#include <string.h>

bool TempName(const char *name, char *out, size_t size)
{
    unsigned char bytes[4];
    if (!RandomBytes(bytes, sizeof bytes))
        return false;
    char tag[9];
    snprintf(tag, sizeof tag, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    int n = strlen(name) + 14 <= 255 ? snprintf(out, size, ".%s.%s.tmp", name, tag)
                                     : snprintf(out, size, ".%s.tmp", tag);
    return n > 0 && (size_t)n < size;
}

bool TempPathBeside(const char *target, const char *separators, char *out, size_t size)
{
    size_t folder = 0;
    for (size_t i = 0; target[i]; i++)
        if (strchr(separators, target[i]) != NULL)
            folder = i + 1;
    if (folder >= size)
        return false;
    memcpy(out, target, folder);
    return TempName(target + folder, out + folder, size - folder);
}
