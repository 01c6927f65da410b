// read_whole.cpp -- see read_whole.h.
#include "read_whole.h"

#include <stdio.h>

template <typename Bytes>
static bool ReadInto(const std::string &path, Bytes *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

bool ReadWhole(const std::string &path, std::vector<uint8_t> *out)
{
    return ReadInto(path, out);
}

bool ReadWhole(const std::string &path, std::string *out)
{
    return ReadInto(path, out);
}
