/* pattern.cpp -- wildcard matching on archive names (see pattern.h) */
#include "pattern.h"

#include <vector>

#include "reader.h"

namespace {

/* The name as patterns see it: letters folded as Windows folds them
 * (FoldedCase), a slash a backslash, a run of backslashes one, none in
 * front. */
std::string Folded(const std::string &name)
{
    std::string out;
    for (char c : FoldedCase(name)) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    return out;
}

/* Dynamic programming over (pattern position, name position): linear in
 * their product, however many stars the pattern holds.  A match ends where
 * the pattern does, at the end of the name or of one of its levels (a
 * folder, which chooses what lies beneath it).
 *
 * across: the pattern has no separator, and "*" and "?" may cross one.
 * Otherwise "*" and "?" stay inside a level, and "**" standing as a whole
 * level of the pattern (between separators, or at either end) passes over
 * whole levels of the name only: zero or more in the middle or in front,
 * one or more at the end. */
class Matcher {
public:
    Matcher(const std::string &p, const std::string &n, bool across)
        : p_(p), n_(n), across_(across), memo_((p.size() + 1) * (n.size() + 1), -1) {}

    bool At(size_t i, size_t j)
    {
        signed char &m = memo_[i * (n_.size() + 1) + j];
        if (m < 0)
            m = Compute(i, j);
        return m != 0;
    }

private:
    /* Whether p_[i] begins a "**" that is a whole level of the pattern. */
    bool WholeLevels(size_t i) const
    {
        return !across_ && i + 1 < p_.size() && p_[i] == '*' && p_[i + 1] == '*' &&
               (i == 0 || p_[i - 1] == '\\') && (i + 2 == p_.size() || p_[i + 2] == '\\');
    }

    bool Compute(size_t i, size_t j)
    {
        if (i == p_.size())
            return j == n_.size() || n_[j] == '\\';
        char c = p_[i];
        if (WholeLevels(i)) {
            /* j is where a level of the name begins: the pattern's level
             * before matched up to a separator, or nothing came before */
            if (i + 2 == p_.size())
                return j < n_.size();  /* "maps\**": anything beneath */
            if (At(i + 3, j))
                return true;  /* no level */
            size_t end = n_.find('\\', j);
            return end != std::string::npos && At(i, end + 1);  /* one level more */
        }
        if (c == '*') {
            size_t next = i + 1;
            while (next < p_.size() && p_[next] == '*')
                next++;  /* a run of stars inside a level is one */
            if (At(next, j))
                return true;
            return j < n_.size() && (across_ || n_[j] != '\\') && At(i, j + 1);
        }
        if (j == n_.size())
            return false;
        if (c == '?')
            return (across_ || n_[j] != '\\') && At(i + 1, j + 1);
        return n_[j] == c && At(i + 1, j + 1);
    }

    const std::string &p_;
    const std::string &n_;
    bool across_;
    std::vector<signed char> memo_;
};

}  // namespace

bool MatchesPattern(const std::string &pattern, const std::string &name)
{
    bool anchored = pattern.find_first_of("\\/") != std::string::npos;
    std::string p = Folded(pattern);
    while (!p.empty() && p.back() == '\\')
        p.pop_back();  /* "maps/harbor/" names the folder */
    if (p.empty())
        return false;  /* separators alone name nothing */
    std::string n = Folded(name);
    if (p.find_first_of("*?") == std::string::npos) {
        /* a plain name, the usual case for taking one entry out: no table */
        return n.compare(0, p.size(), p) == 0 && (n.size() == p.size() || n[p.size()] == '\\');
    }
    Matcher m(p, n, !anchored);
    return m.At(0, 0);
}

bool MatchesAny(const std::vector<std::string> &patterns, const std::string &name)
{
    for (const std::string &p : patterns)
        if (MatchesPattern(p, name))
            return true;
    return false;
}

bool Patterns::Choose(const std::string &name)
{
    bool take = patterns_.empty();
    for (size_t i = 0; i < patterns_.size(); i++)
        if (MatchesPattern(patterns_[i], name))
            take = used_[i] = true;
    return take && !MatchesAny(excludes_, name);
}

std::vector<std::string> Patterns::Unused() const
{
    std::vector<std::string> out;
    for (size_t i = 0; i < patterns_.size(); i++)
        if (!used_[i])
            out.push_back(patterns_[i]);
    return out;
}

std::string PlainNameHint(const std::string &pattern, const std::vector<std::string> &names)
{
    if (pattern.empty() || pattern.find_first_of("\\/*?") != std::string::npos)
        return "";
    std::string p = Folded(pattern);
    size_t last = 0, inside = 0;
    for (const std::string &name : names) {
        std::string n = Folded(name);
        /* the levels after the first, each as a whole: the last one
         * counts first */
        bool named = false, within = false;
        size_t start = n.find('\\');
        while (start != std::string::npos) {
            size_t end = n.find('\\', start + 1);
            bool same = n.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, p) == 0;
            if (same && end == std::string::npos)
                named = true;
            else if (same)
                within = true;
            start = end;
        }
        if (named)
            last++;
        else if (within)
            inside++;
    }
    std::string fix = ": try '**/" + pattern + "'";
    if (last > 0)
        return std::to_string(last) + (last == 1 ? " entry below is named " : " entries below are named ") + pattern +
               fix;
    if (inside > 0)
        return std::to_string(inside) + (inside == 1 ? " entry lies below in a folder named "
                                                     : " entries lie below in folders named ") +
               pattern + fix;
    return "";
}
