/* output.cpp -- where a command's new file goes (a path resolved, one that
 * a new file may be renamed over) and how kdat says what the archive
 * library's writer and folder listing report (see commands.h). */
#include <stdio.h>

#include "commands.h"
#include "platform.h"
#include "progress.h"
#include "sizes.h"

// An empty result stands for failure; NewOutput, PackCommand and UpdateCommand each test for it
// before going on.
std::string ResolvedPath(const std::string &path)
{
    char full[kLongPathSize];
    if (PlatformResolvePath(path.c_str(), full, sizeof full) != 0)
        return "";
    return full;
}

// A missing path passes, since a new file can be made there, and so does a regular file: whether
// that one may be replaced is left to the caller. target is what is examined, shown only the
// spelling used in the message.
bool TargetUsable(const std::string &target, const std::string &shown)
{
    int kind = PlatformPathKind(target.c_str(), NULL);
    if (kind == kTreeMissing || kind == kTreeFile)
        return true;
    Complain(shown + (kind == kTreeFolder ? " is a folder" : " is not a regular file") +
             "; no archive is written there");
    return false;
}

// On false the reason has already been said, and *target may hold a path all the same.
bool NewOutput(const std::string &shown, bool force, std::string *target)
{
    *target = ResolvedPath(shown);
    if (target->empty()) {
        Complain(shown + ": its folder does not exist");
        return false;
    }
    if (!TargetUsable(*target, shown))
        return false;
    // TargetUsable has let through only a missing path or a regular file, so whatever is not
    // missing here is a file that would be replaced.
    if (!force && PlatformPathKind(target->c_str(), NULL) != kTreeMissing) {
        Complain(shown + " exists; not replaced (-f/--force replaces it)");
        return false;
    }
    return true;
}

// settings is taken by value, so the progress pointer and the callbacks set below, which serve
// this one write, never reach the caller's copy.
int WriteArchiveSaying(bool quiet, bool names_each, const char *verb, const std::string &target,
                       const std::vector<PlannedEntry> &plan, const ByteSource *old, WriteSettings settings,
                       Written *written, FILE *names_to)
{
    /* the names of -v take the place of the progress line */
    Progress progress(!quiet && !names_each, verb, plan.size(), PlanBytes(plan));
    settings.progress = &progress;
    // names_each wins over quiet: the names are printed even when the progress line is off.
    // PackToStdout passes stderr as names_to, because stdout carries the archive there.
    if (names_each)
        settings.on_written = [names_to](const std::string &name) {
            fprintf(names_to, "%s\n", Printable(name).c_str());
        };
    settings.on_note = [](const std::string &note) { Complain(note); };
    // The wording is settled before the write starts, while the target's state still tells whether
    // an older file is there.
    WhenInterrupted("; " + target + (PlatformPathKind(target.c_str(), NULL) == kTreeMissing ? " is not made" : " is as it was"));
    std::string failure = WriteArchive(target, plan, old, settings, written);
    WhenInterrupted("");
    progress.Finish();
    if (failure.empty())
        return kExitOk;
    Complain(failure);
    return kExitFailed;
}

bool ListFolder(const std::string &folder, const Options &o, std::vector<FoundFile> *files, size_t *unfit)
{
    ListChoice choice;
    choice.follow_links = o.follow_links;
    choice.excludes = o.excludes;
    choice.skip_unfit = o.skip_unfit;
    std::vector<std::string> names;
    if (!o.files_from.empty()) {
        std::string why;
        if (!ReadNameList(o.files_from, o.null_names, &names, &why)) {
            Complain((o.files_from == "-" ? std::string("standard input") : o.files_from) + " " + why +
                     "; no list of files (-T)");
            return false;
        }
        // choice keeps only a pointer, so names has to outlive the FindFiles call.
        choice.names = &names;
    }
    std::vector<ListNote> notes;
    // The result is held back until the notes are said, so a failed listing still gives its
    // reasons.
    bool listed = FindFiles(folder, choice, files, &notes);
    *unfit = 0;
    /* what is skipped is counted, kind by kind, in one line (-v names
     * each); refusals and the other notes each stand alone */
    size_t counts[kSkipKinds] = {0, 0, 0, 0, 0, 0};
    for (const ListNote &n : notes) {
        // Counted ahead of the filters below, so the total is right even for notes that are folded
        // together or silenced.
        if (n.unfit)
            ++*unfit;
        // A negative kind belongs to no skip group and must not index counts. Refusals are said
        // even under quiet.
        if (n.kind >= 0 && !o.verbose && !n.refusal) {
            counts[n.kind]++;
            continue;
        }
        if (n.refusal || !o.quiet)
            Complain(n.text);
    }
    // Rows are indexed by a note's kind, so their order must match the kSkip values; the columns
    // are singular, then plural.
    static const char *const kinds[kSkipKinds][2] = {
        {"symbolic link", "symbolic links"},
        {"symbolic link that leads outside the folder", "symbolic links that lead outside the folder"},
        {"symbolic link to a folder it lies in", "symbolic links to a folder they lie in"},
        {"broken symbolic link", "broken symbolic links"},
        {"file that is no regular file (a device, socket or FIFO)",
         "files that are no regular files (devices, sockets or FIFOs)"},
        {"empty folder", "empty folders"}};
    std::vector<std::string> said;
    for (int k = 0; k < kSkipKinds; k++)
        if (counts[k] > 0)
            said.push_back(Counted(counts[k]) + " " + kinds[k][counts[k] == 1 ? 0 : 1] +
                           (k == kSkippedLink ? " (-L follows them)" : ""));
    if (!said.empty() && !o.quiet) {
        std::string line = "skipped ";
        // Two parts read "A and B", three read "A, B and C"; testing i == 0 first keeps a lone
        // part free of "and".
        for (size_t i = 0; i < said.size(); i++)
            line += (i == 0 ? "" : i + 1 == said.size() ? " and " : ", ") + said[i];
        Complain(line + "; -v names each");
    }
    return listed;
}

// The answer reflects the target at the moment of the call, so PackCommand asks before anything is
// written.
std::string LeftAsItWas(const std::string &target, const std::string &shown)
{
    return shown + (PlatformPathKind(target.c_str(), NULL) == kTreeMissing ? " is not made" : " is left as it was");
}
