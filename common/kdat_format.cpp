/* kdat_format.cpp -- the name rules and bounds of the KDAT format */
#include "kdat_format.h"

#include <string.h>

const char kArchiveMagic[4] = {'K', 'D', 'A', 'T'};

bool HasArchiveMagic(const void *bytes)
{
    return memcmp(bytes, kArchiveMagic, sizeof kArchiveMagic) == 0;
}

const char kNameHasNoEnd[] = "has no end to its name";

namespace {

/* No colon, and no level made only of dots and blanks. */
bool StaysInside(const char *name)
{
    if (strchr(name, ':') != NULL)  /* a drive, or a stream of a file */
        return false;
    for (const char *p = name; *p; ) {
        const char *level = p;
        while (*p && *p != '\\' && *p != '/')
            p++;
        if (p > level && strspn(level, ". ") >= (size_t)(p - level))
            return false;  /* "..", and what Windows would trim down to it */
        if (*p)
            p++;
    }
    return true;
}

bool SameLetters(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = (char)(x - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

/* The stem is a level's part before its first dot, trailing dots and
 * blanks already taken off; n is its length. */
bool IsDeviceStem(const char *stem, size_t n)
{
    static const char *const kBare[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (n < 3 || n > 7)
        return false;  /* most levels: no device name is so short or so long */
    for (const char *device : kBare)
        if (n == strlen(device) && SameLetters(stem, device, n))
            return true;
    if (n != 4 || !(SameLetters(stem, "COM", 3) || SameLetters(stem, "LPT", 3)))
        return false;
    unsigned char digit = (unsigned char)stem[3];
    /* 0xB9, 0xB2, 0xB3: superscript one, two and three in the ANSI code page */
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

bool NamesDevice(const char *name)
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
            return true;
        if (*p)
            p++;
    }
    return false;
}

}  // namespace

const char *NameFault(const char *name, size_t length, enum NameUse use)
{
    char field[kNameSize] = {0};
    if (use == kNameStored) {
        if (length >= kNameSize)
            return "is 128 bytes or longer; an entry's name holds at most 127";
        if (memchr(name, 0, length) != NULL)
            return "holds a NUL byte";
        memcpy(field, name, length);
        name = field;
    } else if (memchr(name, 0, length < (size_t)kNameSize ? length : (size_t)kNameSize) == NULL) {
        return kNameHasNoEnd;
    }
    if (!StaysInside(name))
        return "leads outside the output folder";
    if (NamesDevice(name))
        return "names a device, not a file";
    if (use == kNameWritten)
        return NULL;
    size_t n = strlen(name);
    if (n == 0)
        return "has an empty name";
    if (name[n - 1] == '\\')
        return "names a folder, not a file (its name ends in a backslash)";
    if (strchr(name, '/') != NULL)
        return "has a slash in its name, which is no separator in an archive";
    return NULL;
}

uint64_t InflateBound(uint32_t packed_size)
{
    return (uint64_t)packed_size * 1032 + 1032;
}

uint64_t InflateCapacity(uint32_t size, uint32_t packed_size)
{
    uint64_t bound = InflateBound(packed_size);
    return (size < bound ? size : bound) + 1;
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
