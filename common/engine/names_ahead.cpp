/* names_ahead.cpp -- the rule of names_ahead.h. */
#include "names_ahead.h"

#include <string.h>

#include <string>
#include <unordered_map>

namespace {

/* Whether a level's bytes compare as the rule compares them: no byte
 * outside ASCII (a system that ignores case folds other letters too, by
 * rules of its own code page), and nothing that may be a short name for
 * another level (Windows gives a long name an alias such as "LONGNA~1",
 * which reaches the same folder as the long one). */
bool PlainLetters(const char *level, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)level[i];
        if (c >= 0x80 || (c == '~' && i + 1 < n && level[i + 1] >= '0' && level[i + 1] <= '9'))
            return false;
    }
    return true;
}

/* A name's levels as a file system reads them: split at either separator,
 * empty levels and "." dropped, ".." taking the level before it away.
 * The key of each level's prefix is its levels folded (letters in one
 * case, trailing dots and blanks dropped) and joined by '/', ends[i] where
 * level i's prefix ends in the key; spelt[i] where it ends in the name.
 * Returns whether the name is plain: none of that was needed, and it has
 * no more levels than a worker records. */
bool Levels(const char *name, std::string *key, std::vector<size_t> *ends, std::vector<size_t> *spelt)
{
    key->clear();
    ends->clear();
    spelt->clear();
    bool plain = *name != 0;
    const char *p = name;
    for (;;) {
        const char *start = p;
        while (*p && *p != '\\' && *p != '/')
            p++;
        size_t n = (size_t)(p - start);
        if (*p == '/')
            plain = false;
        if (n == 0 || (n == 1 && start[0] == '.')) {
            plain = false;
        } else if (n == 2 && start[0] == '.' && start[1] == '.') {
            plain = false;
            if (!ends->empty()) {
                ends->pop_back();
                spelt->pop_back();
                key->resize(ends->empty() ? 0 : ends->back());
            }
        } else {
            size_t kept = n;
            while (kept > 0 && (start[kept - 1] == '.' || start[kept - 1] == ' '))
                kept--;
            if (kept == 0)
                plain = false;  /* dots and blanks alone: nothing, to Windows */
            if (!PlainLetters(start, n))
                plain = false;
            if (!key->empty())
                key->push_back('/');
            for (size_t i = 0; i < kept; i++) {
                char c = start[i];
                key->push_back(c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
            }
            ends->push_back(key->size());
            spelt->push_back((size_t)(p - name));
        }
        if (*p == 0)
            break;
        p++;
        if (*p == 0)
            plain = false;  /* a separator at the end */
    }
    return plain && !ends->empty() && ends->size() <= (size_t)NamesAhead::kMostLevels + 1;
}

struct FolderSeen {
    uint32_t first;
    std::string spelling;  /* as the first entry spells it */
    bool spelt_otherwise = false;
};

}  // namespace

NamesAhead::NamesAhead(const std::vector<const char *> &names)
{
    const size_t n = names.size();
    may_name_.assign(n, 0);
    first_at_.assign(n + 1, 0);
    std::unordered_map<std::string, uint32_t> files;  /* key -> how many entries give it */
    std::unordered_map<std::string, FolderSeen> folders;
    files.reserve(n);
    std::vector<std::string> keys(n);
    std::vector<std::vector<size_t>> ends(n);
    std::vector<size_t> raw_ends;
    std::vector<uint8_t> plain(n, 0);  /* the name may be named ahead, as far as its own form goes */

    for (size_t k = 0; k < n; k++) {
        if (names[k] == nullptr)
            continue;
        /* a name that is not plain is never named ahead, but may meet one
         * that is */
        plain[k] = Levels(names[k], &keys[k], &ends[k], &raw_ends);
        if (ends[k].empty())
            continue;
        files[keys[k]]++;
        for (size_t level = 0; level + 1 < ends[k].size(); level++) {
            std::string folder = keys[k].substr(0, ends[k][level]);
            /* a name that is not plain spells its folders its own way */
            std::string spelling = plain[k] ? std::string(names[k], raw_ends[level]) : std::string("\\");
            auto it = folders.find(folder);
            if (it == folders.end())
                folders.emplace(std::move(folder), FolderSeen{(uint32_t)k, std::move(spelling)});
            else if (it->second.spelling != spelling)
                it->second.spelt_otherwise = true;
        }
    }
    for (size_t k = 0; k < n; k++) {
        first_at_[k] = (uint32_t)first_.size();
        if (!plain[k])
            continue;
        bool ok = files[keys[k]] == 1 && folders.find(keys[k]) == folders.end();
        for (size_t level = 0; ok && level + 1 < ends[k].size(); level++) {
            std::string folder = keys[k].substr(0, ends[k][level]);
            const FolderSeen &seen = folders.find(folder)->second;
            ok = !seen.spelt_otherwise && files.find(folder) == files.end();
            first_.push_back(seen.first);
        }
        if (!ok) {
            first_.resize(first_at_[k]);
            continue;
        }
        may_name_[k] = 1;
    }
    first_at_[n] = (uint32_t)first_.size();
}

size_t NamesAhead::FirstNeeding(size_t k, int level) const
{
    if (k + 1 >= first_at_.size() || level < 0 || first_at_[k] + (uint32_t)level >= first_at_[k + 1])
        return 0;  /* not known: kept, as if an early entry needed it */
    return first_[first_at_[k] + (uint32_t)level];
}
