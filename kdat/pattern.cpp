/* pattern.cpp -- wildcard matching on archive names */
#include "pattern.h"

#include <vector>

namespace {

char Fold(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c == '/' ? '\\' : c;
}

/* Dynamic programming over (pattern position, name position): linear in
 * their product, however many stars the pattern holds. */
class Matcher {
public:
    Matcher(const std::string &p, const std::string &n)
        : p_(p), n_(n), memo_((p.size() + 1) * (n.size() + 1), -1) {}

    bool At(size_t i, size_t j)
    {
        signed char &m = memo_[i * (n_.size() + 1) + j];
        if (m < 0)
            m = Compute(i, j);
        return m != 0;
    }

private:
    bool Compute(size_t i, size_t j)
    {
        if (i == p_.size())
            return j == n_.size();
        char c = Fold(p_[i]);
        if (c == '*') {
            bool across = i + 1 < p_.size() && p_[i + 1] == '*';
            size_t next = across ? i + 2 : i + 1;
            if (across && next < p_.size() && Fold(p_[next]) == '\\' && At(next + 1, j))
                return true;  /* "**\" for no level */
            if (At(next, j))
                return true;
            return j < n_.size() && (across || n_[j] != '\\') && At(i, j + 1);
        }
        if (j == n_.size())
            return false;
        if (c == '?')
            return n_[j] != '\\' && At(i + 1, j + 1);
        return Fold(n_[j]) == c && At(i + 1, j + 1);
    }

    const std::string &p_;
    const std::string &n_;
    std::vector<signed char> memo_;
};

}  // namespace

bool MatchesPattern(const std::string &pattern, const std::string &name)
{
    if (pattern.find_first_of("*?") == std::string::npos) {
        /* a plain name, the usual case for taking one entry out: no table */
        if (pattern.size() != name.size())
            return false;
        for (size_t i = 0; i < name.size(); i++)
            if (Fold(pattern[i]) != Fold(name[i]))
                return false;
        return true;
    }
    Matcher m(pattern, name);
    return m.At(0, 0);
}
