// read_whole.h -- a file's bytes, whole: an input of a corpus, or what a
// run left on disk.  False when the file cannot be opened; what was read
// before a failing read is kept.
#ifndef LUMIVANE_READ_WHOLE_H
#define LUMIVANE_READ_WHOLE_H

#include <stdint.h>

#include <string>
#include <vector>

bool ReadWhole(const std::string &path, std::vector<uint8_t> *out);
bool ReadWhole(const std::string &path, std::string *out);

#endif
