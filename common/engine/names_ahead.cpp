/* names_ahead.cpp -- the rule of names_ahead.h. */
#include "names_ahead.h"

#include <string.h>

#include <string>
#include <unordered_map>

namespace {

/* A name split into its levels, each folded: the key of each prefix is
 * the folded levels joined by '/'.  False when the name is not plain. */
bool FoldedLevels(const char *name, std::string *key, std::vector<size_t> *ends, std::vector<size_t> *raw_ends)
{
    key->clear();
    ends->clear();
    raw_ends->clear();
    const char *p = name;
    if (*p == 0)
        return false;
    for (;;) {
        const char *start = p;
        while (*p && *p != '\\') {
            if (*p == '/')
                return false;
            p++;
        }
        size_t n = (size_t)(p - start);
        if (n == 0 || (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.'))
            return false;
        size_t kept = n;
        while (kept > 0 && (start[kept - 1] == '.' || start[kept - 1] == ' '))
            kept--;
        if (!key->empty())
            key->push_back('/');
        for (size_t i = 0; i < kept; i++) {
            char c = start[i];
            key->push_back(c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
        }
        ends->push_back(key->size());
        raw_ends->push_back((size_t)(p - name));
        if (*p == 0)
            return ends->size() <= (size_t)NamesAhead::kMostLevels + 1;
        p++;
        if (*p == 0)
            return false;  /* a separator at the end */
    }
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
    std::vector<uint8_t> plain(n, 0);

    for (size_t k = 0; k < n; k++) {
        if (names[k] == nullptr || !FoldedLevels(names[k], &keys[k], &ends[k], &raw_ends))
            continue;
        plain[k] = 1;
        files[keys[k]]++;
        for (size_t level = 0; level + 1 < ends[k].size(); level++) {
            std::string folder = keys[k].substr(0, ends[k][level]);
            std::string spelling(names[k], raw_ends[level]);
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
