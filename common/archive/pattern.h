/* pattern.h -- which entries a command line's patterns choose
 *
 * As archivers take them:
 *  - A pattern without a separator matches the whole name with "*" and "?"
 *    crossing levels: "*.ks" is every script at any depth.
 *  - A pattern with a separator is anchored at the top; "*" and "?" stay
 *    within one level, and "**" as a whole level stands for zero or more
 *    whole levels: "maps\*.map", "maps\**\*.map", "**\intro.ks",
 *    "maps\**" (everything beneath maps).  "**" inside a level, as in
 *    "maps\**.map", is one "*".
 *  - A pattern that names a folder -- it matches the first levels of a
 *    name -- chooses everything beneath it: "scripts", "maps\harbor\",
 *    "maps\*".
 * Letters are compared without regard to case, as Windows compares file
 * names in its ANSI code page (FoldedCase: É and é alike); a slash counts as a backslash, so that a pattern can be typed as a
 * path on Linux; in a name, a run of backslashes is one separator and a
 * leading one belongs to no level, as for unpacker.
 *
 * A plain name (no separator, no wildcard) is thus a name at the top, or
 * a folder there: "stdio.h" is not "include\stdio.h"; "**\stdio.h" is.
 * Excluding patterns (-x) follow the same rules, and win over choosing
 * ones.
 */
#ifndef KDAT_PATTERN_H
#define KDAT_PATTERN_H

#include <string>
#include <vector>

/* Whether the archive's name is chosen by the pattern. */
bool MatchesPattern(const std::string &pattern, const std::string &name);

/* Whether any of the patterns chooses the name. */
bool MatchesAny(const std::vector<std::string> &patterns, const std::string &name);

/* The patterns of one command line, the excluding ones (-x) besides, and
 * which of the choosing ones matched something. */
class Patterns {
public:
    explicit Patterns(const std::vector<std::string> &patterns, const std::vector<std::string> &excludes = {})
        : patterns_(patterns), excludes_(excludes), used_(patterns.size(), false) {}

    /* Whether the name is chosen: by any pattern, or by having none, and
     * by no excluding pattern.  A pattern that matches the name is marked
     * used even where an excluding one then leaves the name out: it did
     * name something, and saying it matched nothing would mislead. */
    bool Choose(const std::string &name);

    /* The patterns that matched nothing.  An excluding pattern that
     * excludes nothing is never among them: a list kept for many folders
     * need not fit each. */
    std::vector<std::string> Unused() const;

private:
    std::vector<std::string> patterns_;
    std::vector<std::string> excludes_;
    std::vector<bool> used_;
};

/* Where a plain name (no separator, no wildcard) matched nothing: the
 * hint for the names below the top that it would have matched as their
 * last level ("3 entries below are named stdio.h: try" and the pattern
 * that takes them: two stars, a slash, the name), or else as a folder of
 * theirs ("2 entries lie below in folders named maps: try" the same).
 * Empty where the pattern is no plain name or there are none. */
std::string PlainNameHint(const std::string &pattern, const std::vector<std::string> &names);

#endif
