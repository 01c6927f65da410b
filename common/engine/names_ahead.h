/* names_ahead.h -- which entries a worker may give their file's name
 * itself, out of turn, and, for each folder of such an entry, the first
 * entry of the run that needs it.
 *
 * A worker that names a file (and makes its folders) ahead of the writer
 * changes what the writer finds later in the run.  That is only safe for
 * a name that no other entry can meet, so an entry stays in the writer's
 * turn when its name, compared as file systems may compare names (letters
 * in either case, a level's trailing dots and blanks dropped), is:
 *
 *   - given by another entry as well;
 *   - another entry's folder (a file in one, a folder in the other), or
 *     has such a name among its own folders;
 *   - beneath a folder that another entry spells otherwise (the folder
 *     would take the spelling of whoever came first);
 *   - not plain: an empty level, "." or "..", a slash, a separator at
 *     the end, more than kMostLevels levels, a byte outside ASCII (whose
 *     letters a system may fold by rules of its own), or a '~' before a
 *     digit (what may be a Windows short name for another level).
 *
 * Being kept in turn costs only speed; the rule errs that way.
 *
 * A stop at entry k removes what the workers made for the entries after
 * k; a folder they made stays only when an entry up to k needs it, which
 * FirstNeeding answers.
 */
#ifndef LUMIVANE_ENGINE_NAMES_AHEAD_H
#define LUMIVANE_ENGINE_NAMES_AHEAD_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

class NamesAhead {
public:
    /* Folder levels beyond this many are not made ahead: a worker records
     * the levels it made in a 64-bit mask. */
    enum { kMostLevels = 63 };

    /* names[k] is entry k's name as the archive gives it (backslashes
     * between levels, NUL-terminated), or NULL for an entry the caller
     * will never write; such an entry meets no other. */
    explicit NamesAhead(const std::vector<const char *> &names);

    /* Whether entry k's file may be named by a worker. */
    bool MayName(size_t k) const { return k < may_name_.size() && may_name_[k]; }

    /* For an entry that MayName: the first entry whose path holds entry
     * k's folder at level (0: the folder just beneath the output folder). */
    size_t FirstNeeding(size_t k, int level) const;

private:
    std::vector<uint8_t> may_name_;
    std::vector<uint32_t> first_at_;     /* per entry, where its levels begin in first_ */
    std::vector<uint32_t> first_;        /* per folder level of each entry: its first user */
};

#endif
