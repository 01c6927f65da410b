/* kdat_format.cpp -- the name rules and bounds of the KDAT format */
#include "kdat_format.h"

#include <string.h>

int IsSafeEntryName(const char *name)
{
    if (strchr(name, ':') != NULL)  /* a drive, or a stream of a file */
        return 0;
    for (const char *p = name; *p; ) {
        const char *level = p;
        while (*p && *p != '\\' && *p != '/')
            p++;
        if (p > level && strspn(level, ". ") >= (size_t)(p - level))
            return 0;  /* "..", and what Windows would trim down to it */
        if (*p)
            p++;
    }
    return 1;
}

static int SameLetters(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = (char)(x - 'a' + 'A');
        if (x != y)
            return 0;
    }
    return 1;
}

/* The stem is a level's part before its first dot, trailing dots and
 * blanks already taken off; n is its length. */
static int IsDeviceStem(const char *stem, size_t n)
{
    static const char *const kBare[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (n < 3 || n > 7)
        return 0;  /* most levels: no device name is so short or so long */
    for (const char *device : kBare)
        if (n == strlen(device) && SameLetters(stem, device, n))
            return 1;
    if (n != 4 || !(SameLetters(stem, "COM", 3) || SameLetters(stem, "LPT", 3)))
        return 0;
    unsigned char digit = (unsigned char)stem[3];
    /* 0xB9, 0xB2, 0xB3: superscript one, two and three in the ANSI code page */
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

int NamesDevice(const char *name)
{
    for (const char *p = name; *p; ) {
        const char *level = p;
        while (*p && *p != '\\' && *p != '/')
            p++;
        size_t n = 0;
        while (level + n < p && level[n] != '.')
            n++;
        while (n > 0 && (level[n - 1] == '.' || level[n - 1] == ' '))
            n--;
        if (IsDeviceStem(level, n))
            return 1;
        if (*p)
            p++;
    }
    return 0;
}

const char *EntryNameFault(const char name[kNameSize])
{
    if (memchr(name, 0, kNameSize) == NULL)
        return "has no end to its name";
    if (!IsSafeEntryName(name))
        return "leads outside the output folder";
    if (NamesDevice(name))
        return "names a device, not a file";
    return NULL;
}

uint64_t InflateBound(uint32_t packed_size)
{
    return (uint64_t)packed_size * 1032 + 1032;
}

const char *ExtractableNameFault(const char name[kNameSize])
{
    const char *fault = EntryNameFault(name);
    if (fault != NULL)
        return fault;
    size_t n = strlen(name);
    if (n == 0)
        return "has an empty name";
    if (name[n - 1] == '\\')
        return "names a folder, not a file (its name ends in a backslash)";
    if (strchr(name, '/') != NULL)
        return "has a slash in its name, which is no separator in an archive";
    return NULL;
}

const char *StorableNameFault(const char *name, size_t length)
{
    if (length >= kNameSize)
        return "is 128 bytes or longer; an entry's name holds at most 127";
    if (memchr(name, 0, length) != NULL)
        return "holds a NUL byte";
    char field[kNameSize] = {0};
    memcpy(field, name, length);
    return ExtractableNameFault(field);
}

uint32_t DirectoryEntryCount(uint32_t directory_length)
{
    return directory_length / kEntrySize;
}

bool ArchiveFits(uint64_t data_end, uint64_t entries, uint64_t limit)
{
    return data_end <= limit && entries <= (limit - data_end) / kEntrySize;
}

const char *WindowsNameFault(const char *name)
{
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20)
            return "holds a control character, which no Windows file name holds";
        if (strchr("\"*<>?|", c) != NULL)
            return "holds one of \" * < > ? |, which no Windows file name holds";
        if ((c == '.' || c == ' ') && (p[1] == '\\' || p[1] == 0))
            return "has a level that ends in a dot or a blank, which Windows trims away";
    }
    return NULL;
}
