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
 */
#ifndef KDAT_PATTERN_H
#define KDAT_PATTERN_H

#include <string>
#include <vector>

/* Whether the archive's name is chosen by the pattern. */
bool MatchesPattern(const std::string &pattern, const std::string &name);

/* The patterns of one command line, and which of them chose something. */
class Patterns {
public:
    explicit Patterns(const std::vector<std::string> &patterns)
        : patterns_(patterns), used_(patterns.size(), false) {}

    /* Whether the name is chosen: by any pattern, or by having none. */
    bool Choose(const std::string &name);

    /* The patterns that chose nothing. */
    std::vector<std::string> Unused() const;

private:
    const std::vector<std::string> &patterns_;
    std::vector<bool> used_;
};

#endif
