/* main.cpp -- kdat: list, test, extract, pack, update, delete from,
 * compare, print, sum, merge, patch and mount KDAT archives.  Its commands
 * are one table (kCommands: each command's name, help, options and run),
 * which help, the did-you-mean list, the shell completion and the dispatch
 * read; kdat(1) says what each does.
 *
 *   kdat list ARCHIVE [PATTERN...] [--json] [--sha256]
 *   kdat test ARCHIVE [--json]
 *   kdat extract ARCHIVE [PATTERN...] [-C DIR] [--overwrite | -n] [--json]
 *   kdat pack FOLDER [-o ARCHIVE | -o -] [-f] [-L] [-0 ... -9 | --store] [--json]
 *   kdat update ARCHIVE FOLDER [-L] [-n] [--delete] [-0 ... -9 | --store] [--json]
 *   kdat delete ARCHIVE [PATTERN...] [-n] [--json]
 *   kdat diff OLD NEW [PATTERN...] [--json]
 *   kdat cat ARCHIVE [PATTERN...]
 *   kdat sum ARCHIVE [PATTERN...] [--json]
 *   kdat merge BASE MOD... -o OUT [-f]
 *   kdat conflicts ARCHIVE... [--json]
 *   kdat which NAME ARCHIVE... [--json]
 *   kdat patch create OLD NEW -o PATCH [-f]
 *   kdat patch apply OLD PATCH -o OUT [-f]
 *   kdat patch show PATCH [--json]
 *   kdat mount ARCHIVE... FOLDER [-f] [--cache MB] [--allow-other]
 *   kdat unmount FOLDER
 *   kdat register | unregister          (Windows: Explorer, for this user)
 *   kdat help [COMMAND]
 *
 * The commands that take patterns also take -x PATTERN and
 * --patterns-from FILE [--null]; pack and update -x PATTERN,
 * -T FILE [--null] and --skip-unfit; most take -j N.  Every command takes
 * -q (errors only) and -v (each entry named as it is done).  Exit status:
 * 0 all went well, 1 damage found in an archive (for diff: the archives
 * differ; for conflicts: a name is in two archives), 2 a usage error or a
 * failure to read or write.
 *
 * The parser is CLI11's; what it reports is said here in a line that names
 * what was wrong and what to type instead.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "completion.h"
#include "platform.h"
#include "reader.h"
#include "window.h"

/* KDAT_VERSION comes from the build: the project's version. */

namespace {

const char kVersion[] = "kdat (Lumivane) " KDAT_VERSION;
const int kMaxJobs = 256;

/* "-0" to "-9" are the level, as for the usual compressors; the parser
 * takes digits for numbers, so they are spelt out before it reads them --
 * but not where they are the value of -j, which is then refused as a
 * number out of its range. */
std::vector<std::string> Arguments(int argc, char **argv)
{
    std::vector<std::string> args;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--")
            options_end = true;
        bool value_of_jobs = !args.empty() && (args.back() == "-j" || args.back() == "--jobs");
        if (!options_end && !value_of_jobs && a.size() == 2 && a[0] == '-' && a[1] >= '0' && a[1] <= '9')
            a = "--level=" + a.substr(1);
        args.push_back(a);
    }
    std::reverse(args.begin(), args.end());  /* the parser takes them from the back */
    return args;
}

/* The number of single-character edits between two words. */
size_t Distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

/* A number of the range it names, or the option's own message. */
CLI::Validator Between(int low, int high, const std::string &option)
{
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            char *end = nullptr;
            long value = strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != 0 || value < low || value > high)
                return option + " takes " + std::to_string(low) + " to " + std::to_string(high);
            return "";
        },
        std::to_string(low) + "-" + std::to_string(high));
}

/* A path that names something: an empty one would be a file or folder in
 * the current folder, named by no one. */
CLI::Validator NotEmpty(const std::string &option)
{
    return CLI::Validator(
        [=](std::string &text) -> std::string { return text.empty() ? option + " takes a path, not ''" : ""; },
        "PATH");
}

void AddLevel(CLI::App *cmd, Options *o, bool *store)
{
    CLI::Option *level = cmd->add_option("--level", o->level, "zlib level, 1 (fastest) to 9 (smallest); also "
                                                              "-1 ... -9, and -0 stores")
                             ->check(Between(0, 9, "-0 ... -9/--level"))
                             ->default_val(6);
    cmd->add_flag("--store", *store, "store every entry uncompressed (the same as -0)")->excludes(level);
}

void AddJobs(CLI::App *cmd, Options *o)
{
    cmd->add_option("-j,--jobs", o->jobs, "threads to use, 1 to 256 (default: one per processor)")
        ->check(Between(1, kMaxJobs, "-j/--jobs"));
}

/* -x, for every command that takes patterns and for pack and update. */
void AddExcludes(CLI::App *cmd, Options *o, const char *help)
{
    cmd->add_option("-x,--exclude", o->excludes, help)->allow_extra_args(false)->type_name("PATTERN");
}

/* --patterns-from and --null, for the commands that take patterns. */
void AddPatternsFrom(CLI::App *cmd, Options *o)
{
    AddExcludes(cmd, o, "leave out the entries this pattern chooses (repeatable); one that matches nothing "
                        "is no error");
    cmd->add_option("--patterns-from", o->patterns_from, "more patterns, one a line, from FILE ('-': standard "
                                                         "input)")
        ->check(NotEmpty("--patterns-from"));
    cmd->add_flag("--null", o->null_names, "the list of --patterns-from is NUL-separated, as find -print0 writes");
}

/* delete and cat: a pattern, given or from a list, is needed, and its
 * lack is a usage error, said before any archive is opened. */
void NeedPatterns(CLI::App *cmd)
{
    cmd->callback([cmd] {
        if (cmd->count("PATTERN") == 0 && cmd->count("--patterns-from") == 0)
            throw CLI::RequiredError("PATTERN is required (or --patterns-from FILE)", CLI::ExitCodes::RequiredError);
    });
}

/* -x, -T, --null and --skip-unfit, for pack and update. */
void AddFileChoice(CLI::App *cmd, Options *o)
{
    AddExcludes(cmd, o, "leave out the files whose archive names this pattern chooses (repeatable); one that "
                        "matches nothing is no error");
    cmd->add_option("-T,--files-from", o->files_from, "only the files named in FILE, one a line, relative to "
                                                       "FOLDER ('-': standard input)")
        ->check(NotEmpty("-T/--files-from"));
    cmd->add_flag("--null", o->null_names, "the list of -T is NUL-separated, as find -print0 writes");
    cmd->add_flag("--skip-unfit", o->skip_unfit, "skip, each named, the files whose names Windows or the archive "
                                                 "cannot hold (and the later of names that differ only in letter "
                                                 "case) instead of refusing them all");
}

/* What the options of a command fill besides Options. */
struct Extras {
    bool store = false;  /* --store: the same as -0 */
};

const char kPatternsHelp[] =
    "entries to take: a plain name matches an entry or folder at the top only (readme.txt, maps); a "
    "wildcard without a separator matches at any level (*.ks); a pattern with a separator matches from "
    "the top (maps/*.bsp; ** as a level: any whole levels, **/intro.ks); a folder's name takes all "
    "beneath it; either separator, letter case ignored";
const std::string kPatternsOrAll = std::string(kPatternsHelp) + " (default: all)";

/* The commands, each once: its name (under its group's, for patch's), its
 * line of help, its options and what runs it.  Help, help COMMAND, the
 * names a mistyped command is compared with and the dispatch all read
 * this table; a group has no run of its own and needs one of its
 * commands. */
struct Command {
    const char *name;
    const char *group;  /* the command it is a subcommand of, or null */
    const char *summary;
    void (*options)(CLI::App *cmd, Options *o, Extras *x);
    int (*run)(const Options &o);
};

const Command kCommands[] = {
    {"list", nullptr, "list the entries of an archive",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsOrAll);
         AddPatternsFrom(c, o);
         c->add_flag("--json", o->json, "one JSON document instead of the table");
         c->add_flag("--sha256", o->sha256, "the SHA-256 of each entry's contents as well");
         AddJobs(c, o);
     },
     ListCommand},
    {"test", nullptr, "check every entry of an archive",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_flag("--json", o->json, "one JSON document: what is damaged, and the totals");
         AddJobs(c, o);
     },
     TestCommand},
    {"extract", nullptr, "extract entries into a folder",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsOrAll);
         c->add_flag("--json", o->json, "one JSON document: what became of each entry, in place of the summary");
         AddPatternsFrom(c, o);
         c->add_option("-C,--directory", o->dir,
                       "the folder to extract into (default: beside the archive, named after it)")
             ->check(NotEmpty("-C/--directory"));
         CLI::Option *overwrite = c->add_flag("--overwrite", o->overwrite, "replace files that exist already");
         c->add_flag("-n,--skip-existing", o->skip_existing, "keep files that exist already, and end well")
             ->excludes(overwrite);
         AddJobs(c, o);
     },
     ExtractCommand},
    {"pack", nullptr, "make an archive of every file beneath a folder",
     [](CLI::App *c, Options *o, Extras *x) {
         c->add_option("FOLDER", o->folder, "the folder")->required()->check(NotEmpty("FOLDER"));
         c->add_option("-o,--output", o->output, "the archive (default: FOLDER.dat beside the folder)")
             ->check(NotEmpty("-o/--output"));
         c->add_flag("-f,--force", o->force, "replace the archive when it exists already");
         c->add_flag("--json", o->json, "one JSON document: each entry written, and the totals");
         c->add_flag("-L,--follow-links", o->follow_links, "store what symbolic links point to");
         AddFileChoice(c, o);
         AddLevel(c, o, &x->store);
         AddJobs(c, o);
     },
     PackCommand},
    {"update", nullptr, "replace the entries whose files changed, and add the new ones",
     [](CLI::App *c, Options *o, Extras *x) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("FOLDER", o->folder, "the folder")->required()->check(NotEmpty("FOLDER"));
         c->add_flag("--json", o->json, "one JSON document: what is added, replaced and deleted, and the counts");
         c->add_flag("-L,--follow-links", o->follow_links, "store what symbolic links point to");
         AddFileChoice(c, o);
         c->add_flag("-n,--dry-run", o->dry_run, "name what would be added, replaced and deleted, and change nothing");
         c->add_flag("--delete", o->delete_missing, "also remove the entries the folder has no file for");
         AddLevel(c, o, &x->store);
         AddJobs(c, o);
     },
     UpdateCommand},
    {"delete", nullptr, "remove the entries that the patterns choose",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsHelp);
         c->add_flag("--json", o->json, "one JSON document: what is deleted, and the totals");
         AddPatternsFrom(c, o);
         NeedPatterns(c);
         c->add_flag("-n,--dry-run", o->dry_run, "name what would be deleted, and change nothing");
     },
     DeleteCommand},
    {"diff", nullptr, "what was added, removed or changed from one archive to another",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("OLD", o->archive, "the old archive")->required();
         c->add_option("NEW", o->other, "the new archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsOrAll);
         AddPatternsFrom(c, o);
         c->add_flag("--json", o->json, "one JSON document instead of the lines");
         AddJobs(c, o);
     },
     DiffCommand},
    {"cat", nullptr, "write the data of entries to standard output, exactly",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsHelp);
         AddPatternsFrom(c, o);
         NeedPatterns(c);
     },
     CatCommand},
    {"sum", nullptr, "the SHA-256 of each entry, as sha256sum writes it",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archive, "the archive")->required();
         c->add_option("PATTERN", o->patterns, kPatternsOrAll);
         c->add_flag("--json", o->json, "one JSON document in place of the lines");
         AddPatternsFrom(c, o);
         AddJobs(c, o);
     },
     SumCommand},
    {"merge", nullptr, "one archive of a base and mods stacked on it, the last mod winning each name",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("BASE", o->archive, "the archive the mods change")->required();
         c->add_option("MOD", o->archives, "the mods, the last winning each name it shares")->required();
         c->add_option("-o,--output", o->output, "the archive to write")->required()->check(NotEmpty("-o/--output"));
         c->add_flag("-f,--force", o->force, "replace the output when it exists already");
         AddJobs(c, o);
     },
     MergeCommand},
    {"conflicts", nullptr, "the names that more than one archive of a stack holds, and which one wins",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archives, "the archives, in the order the game stacks them")->required();
         c->add_flag("--json", o->json, "one JSON list instead of the lines");
         AddJobs(c, o);
     },
     ConflictsCommand},
    {"which", nullptr, "the archive of a stack whose entry of a name wins",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("NAME", o->name, "the entry's name")->required();
         c->add_option("ARCHIVE", o->archives, "the archives, in the order the game stacks them")->required();
         c->add_flag("--json", o->json, "one JSON document instead of the lines");
     },
     WhichCommand},
    {"patch", nullptr, "make, apply or show a patch: what changed, to make an archive again byte for byte",
     nullptr, nullptr},
    {"create", "patch", "a patch that makes NEW from OLD",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("OLD", o->archive, "the archive players have")->required();
         c->add_option("NEW", o->other, "the archive the patch makes")->required();
         c->add_option("-o,--output", o->output, "the patch to write")->required()->check(NotEmpty("-o/--output"));
         c->add_flag("-f,--force", o->force, "replace the patch when it exists already");
         AddJobs(c, o);
     },
     PatchCreateCommand},
    {"apply", "patch", "NEW made again from OLD and a patch",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("OLD", o->archive, "the archive the patch applies to")->required();
         c->add_option("PATCH", o->other, "the patch")->required();
         c->add_option("-o,--output", o->output, "the archive to write")->required()->check(NotEmpty("-o/--output"));
         c->add_flag("-f,--force", o->force, "replace the output when it exists already (it may be OLD)");
         AddJobs(c, o);
     },
     PatchApplyCommand},
    {"show", "patch", "what a patch adds, changes and removes",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("PATCH", o->archive, "the patch")->required();
         c->add_flag("--json", o->json, "one JSON document instead of the lines");
     },
     PatchShowCommand},
    {"mount", nullptr, "a stack of archives as a read-only folder, the last winning each name (Linux)",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("ARCHIVE", o->archives,
                       "the archives, in the order the game stacks them, then the folder (ARCHIVE... FOLDER)")
             ->required()
             ->expected(2, -1);
         c->add_flag("-f,--foreground", o->foreground, "stay in front until Ctrl-C or an unmount");
         c->add_option("--cache", o->cache_mb, "megabytes of inflated entries kept (default: 256)")
             ->check(Between(0, 65536, "--cache"));
         c->add_flag("--allow-other", o->allow_other, "let every user see it, not only you");
     },
     MountCommand},
    {"unmount", nullptr, "unmount a folder that kdat mount serves",
     [](CLI::App *c, Options *o, Extras *) {
         c->add_option("FOLDER", o->folder, "the folder")->required()->check(NotEmpty("FOLDER"));
     },
     UnmountCommand},
    {"register", nullptr, "show KDAT archives in Explorer for this user (Windows)",
     [](CLI::App *, Options *, Extras *) {}, RegisterCommand},
    {"unregister", nullptr, "remove what register added", [](CLI::App *, Options *, Extras *) {}, UnregisterCommand},
};

/* The names of the commands a user types first: "list, test, ..., patch". */
std::string CommandNames()
{
    std::string names;
    for (const Command &c : kCommands)
        if (c.group == nullptr)
            names += std::string(names.empty() ? "" : ", ") + c.name;
    return names;
}

/* An option as a user types it: "-n/--skip-existing"; a level as the
 * digit it was given as ("-3"). */
std::string Spelling(const CLI::Option *opt)
{
    if (opt->check_lname("level") && !opt->results().empty())
        return "-" + opt->results().back();
    std::vector<std::string> names;
    for (const std::string &n : opt->get_snames())
        names.push_back("-" + n);
    for (const std::string &n : opt->get_lnames())
        names.push_back("--" + n);
    return CLI::detail::join(names, "/");
}

/* The option of cmd nearest to a mistyped one ("--jsn": "--json"), or "". */
std::string NearestOption(const CLI::App *cmd, const std::string &typed)
{
    std::string word = typed.substr(0, typed.find('='));
    std::string best;
    size_t least = 3;
    for (const CLI::Option *opt : cmd->get_options()) {
        std::vector<std::string> names;
        for (const std::string &n : opt->get_lnames())
            names.push_back("--" + n);
        for (const std::string &n : opt->get_snames())
            names.push_back("-" + n);
        for (const std::string &n : names) {
            size_t d = Distance(word, n);
            if (d < least && n.size() > 2) {
                least = d;
                best = n;
            }
        }
    }
    return best;
}

/* What to say for a parse that failed: one line that names the fault, and
 * what to type where that can be told. */
std::string FailureText(const CLI::App *app, const CLI::Error &e)
{
    std::vector<std::string> names;
    for (const CLI::App *sub : app->get_subcommands({}))
        if (!sub->get_group().empty())
            names.push_back(sub->get_name());
    const CLI::App *cmd = nullptr;
    for (const CLI::App *sub : app->get_subcommands({}))
        if (sub->parsed())
            cmd = sub;
    std::vector<std::string> rest = app->remaining();

    /* options of the commands before a word that is none ("kdat -v lsit"):
     * the word is what went wrong */
    bool known = true;
    while (cmd == nullptr && known && !rest.empty() && rest[0].size() > 1 && rest[0][0] == '-') {
        known = false;
        size_t words = 1;  /* the option, and its value where that is a word of its own */
        for (const CLI::App *sub : app->get_subcommands({})) {
            const CLI::Option *opt = sub->get_option_no_throw(rest[0].substr(0, rest[0].find('=')));
            if (opt != nullptr) {
                known = true;
                if (opt->get_items_expected_max() > 0 && rest[0].find('=') == std::string::npos)
                    words = 2;
            }
        }
        if (known && rest.size() > words)
            rest.erase(rest.begin(), rest.begin() + words);
        else
            break;
    }
    if (cmd == nullptr && known && !rest.empty() && rest[0].size() > 1 && rest[0][0] == '-')
        return "kdat: " + rest[0] + " needs a command before or after it: " + CLI::detail::join(names, ", ") +
               "\nRun 'kdat --help' for what each does.\n";
    if (cmd == nullptr && !rest.empty() && rest[0][0] != '-') {
        /* a word where a command belongs: the nearest command, if any is */
        std::string best;
        size_t least = 3;
        for (const std::string &n : names) {
            size_t d = Distance(rest[0], n);
            if (d < least) {
                least = d;
                best = n;
            }
        }
        return "kdat: '" + rest[0] + "' is not a command" + (best.empty() ? "" : "; did you mean '" + best + "'?") +
               "\nRun 'kdat --help' for the commands.\n";
    }
    if (cmd == nullptr && !rest.empty()) {
        std::string near = NearestOption(app, rest[0]);
        return "kdat: " + rest[0] + " is not an option of kdat" + (near.empty() ? "" : "; did you mean " + near + "?") +
               "\nRun 'kdat --help' for the commands.\n";
    }
    if (cmd == nullptr)
        return "kdat: a command is needed: " + CLI::detail::join(names, ", ") +
               "\nRun 'kdat --help' for what each does.\n";
    std::string name = cmd->get_name();
    /* the command the words named, below its group (patch create) */
    const CLI::App *innermost = cmd;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App *sub : innermost->get_subcommands({}))
            if (sub->parsed()) {
                innermost = sub;
                deeper = true;
            }
    }
    std::string again = "\nRun 'kdat help " + name + "' for its usage.\n";
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        for (const std::string &word : innermost->remaining()) {
            if (word.size() < 2 || word[0] != '-')
                continue;
            std::string near = NearestOption(innermost, word);
            return "kdat " + name + ": " + word + " is not an option of " + innermost->get_name() +
                   (near.empty() ? "" : "; did you mean " + near + "?") + again;
        }
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr) {
        /* the first pair given together that cannot be */
        for (const CLI::Option *opt : innermost->get_options())
            for (const CLI::Option *other : opt->get_excludes())
                if (opt->count() > 0 && other->count() > 0)
                    return "kdat " + name + ": " + Spelling(opt) + " and " + Spelling(other) +
                           " conflict: give one of them" + again;
    }
    if (name == "pack" && dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        /* zip's order, archive first: kdat names the archive with -o */
        return "kdat: pack takes one folder, the archive with -o\n"
               "usage: kdat pack FOLDER [-o ARCHIVE]\n"
               "e.g.:  kdat pack mymod -o pak0.dat\n";
    }
    if (name == "mount" && dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr)
        return "kdat: mount takes the archives, then the folder to mount them on\n"
               "usage: kdat mount ARCHIVE... FOLDER\n"
               "e.g.:  kdat mount pak0.dat mymod.dat ~/game\n";
    std::string what = e.what();
    /* a validator's message already names its option: "--jobs: -j/--jobs takes ..." */
    size_t colon = what.find(": ");
    if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr && colon != std::string::npos)
        what = what.substr(colon + 2);
    return "kdat " + name + ": " + what + again;
}

/* The status a run ends with once its standard output is checked: what it
 * printed there (results, help, a version) must have reached it, or the
 * run failed, whatever it did otherwise.  Every command and every help
 * ends here, so that a full disk or a closed pipe is said once, in one
 * way. */
int WithOutputChecked(int status)
{
    errno = 0;
    bool failed = fflush(stdout) != 0;
    int reason = failed ? PlatformWriteFailure(stdout) : 0;
    if (!failed && !ferror(stdout))
        return status;
    /* the C library may have met the fault at an earlier write and kept no
     * reason for it */
    if (failed && reason != 0)
        fprintf(stderr, "kdat: cannot write to standard output (%s)\n", strerror(reason));
    else
        fprintf(stderr, "kdat: cannot write to standard output\n");
    return kExitFailed;
}

/* Options typed before the command ("kdat -v list A") are moved after its
 * words (after "patch create" for a command of a group), where the parser
 * looks for them; an option that takes a value moves with its value.  args
 * are in the order typed; a line that names no command is left as it is. */
std::vector<std::string> OptionsAfterCommand(const CLI::App &app, std::vector<std::string> args)
{
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
        const std::string &a = args[i];
        bool joined = a.find('=') != std::string::npos || (a[1] != '-' && a.size() > 2);
        bool takes_value = false;
        for (const CLI::App *cmd : app.get_subcommands({}))
            for (const CLI::App *each : [&] {
                     std::vector<const CLI::App *> all{cmd};
                     for (const CLI::App *sub : cmd->get_subcommands({}))
                         all.push_back(sub);
                     return all;
                 }()) {
                const CLI::Option *opt = each->get_option_no_throw(a);
                if (opt != nullptr && opt->get_items_expected_max() > 0)
                    takes_value = true;
            }
        i += (takes_value && !joined) ? 2 : 1;
    }
    if (i == 0 || i >= args.size())
        return args;
    auto named = [](const CLI::App *parent, const std::string &word) -> const CLI::App * {
        for (const CLI::App *sub : parent->get_subcommands({}))
            if (sub->get_name() == word)
                return sub;
        return nullptr;
    };
    const CLI::App *cmd = named(&app, args[i]);
    if (cmd == nullptr)
        return args;
    size_t words = 1;
    if (i + 1 < args.size() && named(cmd, args[i + 1]) != nullptr)
        words = 2;
    std::vector<std::string> moved(args.begin() + i, args.begin() + i + words);
    moved.insert(moved.end(), args.begin(), args.begin() + i);
    moved.insert(moved.end(), args.begin() + i + words, args.end());
    return moved;
}

/* Started by a double-click there is nowhere to type: say what kdat is,
 * its commands, and how to reach a prompt where they can be typed. */
void SayHowToUse()
{
    printf("kdat is a command-line tool: it does nothing on its own, but is run from a\n"
           "command prompt, with a command and an archive, e.g.  kdat list pak0.dat\n\n"
           "Its commands:");
    /* the names in lines that a console of 80 columns shows unbroken */
    size_t column = strlen("Its commands:");
    std::string names = CommandNames();
    for (size_t start = 0; start < names.size();) {
        size_t end = names.find(' ', start);
        std::string word = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (column + 1 + word.size() > 76) {
            printf("\n ");
            column = 1;
        }
        printf(" %s", word.c_str());
        column += 1 + word.size();
        start = end == std::string::npos ? names.size() : end + 1;
    }
    printf("\n\nTo open a prompt in this folder: in Explorer's window of the folder that holds\n"
           "kdat.exe, click the address bar, type cmd and press Enter.  Then type\n"
           "  kdat help\n"
           "for the whole usage, or  kdat help COMMAND  for one command's.\n\n");
}

/* The whole run but that check. */
int Run(int argc, char **argv)
{
    /* a write past a file size limit fails as on a full disk */
    PlatformIgnoreFileSizeSignal();
    /* double-clicked, kdat has no arguments: what it says must stay readable */
    if (argc < 2) {
        KeepWindowUntilRead();
        if (PlatformConsoleClosesAtEnd()) {
            SayHowToUse();
            return kExitOk;
        }
    }
    CLI::App app{"List, test, extract, pack, update, delete from, compare, print and sum Kestovar KDAT "
                 "archives.", "kdat"};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.footer("Exit status: 0 all went well, 1 damage found in an archive, 2 a usage error, "
               "a failure to read or write, or a pattern that matched nothing; for diff, 1 "
               "the archives differ.\n"
               "'kdat help COMMAND' or 'kdat COMMAND --help' shows a command's options.");
    app.failure_message(FailureText);

    Options o;
    Extras extras;
    /* the commands of the table, each made in the parser: a group (patch)
     * before its own */
    std::vector<CLI::App *> apps;
    for (const Command &c : kCommands) {
        CLI::App *parent = &app;
        for (size_t k = 0; k < apps.size(); k++)
            if (c.group != nullptr && kCommands[k].group == nullptr && strcmp(kCommands[k].name, c.group) == 0)
                parent = apps[k];
        CLI::App *cmd = parent->add_subcommand(c.name, c.summary);
        if (c.run == nullptr)
            cmd->require_subcommand(1);
        else
            c.options(cmd, &o, &extras);
        apps.push_back(cmd);
    }

    std::string topic;
    CLI::App *help = app.add_subcommand("help", "show the options of a command");
    help->add_option("COMMAND", topic, "the command");

    /* the shells' completion scripts, written from this parser: kept out
     * of the help (an empty group), named in README.md and kdat(1) */
    std::string shell;
    CLI::App *completion = app.add_subcommand("completion", "a shell's completion script for kdat");
    completion->group("");
    completion->add_option("SHELL", shell, "bash, zsh or powershell")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "powershell"}));

    for (size_t k = 0; k < apps.size(); k++) {
        if (kCommands[k].run == nullptr)
            continue;
        apps[k]->set_version_flag("--version", kVersion);
        CLI::Option *quiet = apps[k]->add_flag("-q,--quiet", o.quiet, "no progress line, notes or summary: errors only");
        apps[k]->add_flag("-v,--verbose", o.verbose, "name each entry as it is done")->excludes(quiet);
    }

    /* an option given twice takes the value given last, as in most tools;
     * a list (PATTERN..., -x) takes all */
    for (CLI::App *cmd : apps)
        for (CLI::Option *opt : cmd->get_options({}))
            if (opt->get_items_expected_max() == 1)
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    try {
        std::vector<std::string> args = Arguments(argc, argv);
        std::reverse(args.begin(), args.end());
        args = OptionsAfterCommand(app, args);
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        printf("%s\n", e.what());  /* through stdout, which main checks */
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitFailed;
    }
    if (extras.store)
        o.level = 0;

    if (completion->parsed()) {
        printf("%s", CompletionScript(app, shell).c_str());
        return kExitOk;
    }
    if (help->parsed()) {
        if (topic.empty()) {
            /* the whole program's help: app.help() would show the parsed
             * command's, help's own */
            printf("%s", app.get_formatter()->make_help(&app, "kdat", CLI::AppFormatMode::Normal).c_str());
            return kExitOk;
        }
        for (CLI::App *cmd : app.get_subcommands({})) {
            if (cmd->get_name() == topic) {
                printf("%s", cmd->help("kdat").c_str());
                return kExitOk;
            }
        }
        fprintf(stderr, "kdat help: '%s' is not a command; the commands are %s\n", Printable(topic).c_str(),
                CommandNames().c_str());
        return kExitFailed;
    }
    for (size_t k = 0; k < apps.size(); k++)
        if (kCommands[k].run != nullptr && apps[k]->parsed())
            return kCommands[k].run(o);
    /* the parser takes no command line that names no command of the table */
    fprintf(stderr, "kdat: no command was run\n");
    return kExitFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    return WithOutputChecked(Run(argc, argv));
}
