/* commands.h -- kdat's subcommands, each a whole run that returns the exit
 * status: 0 all went well, 1 damage found in an archive, 2 a failure to
 * read or write, a refusal of what was asked, or a pattern that matched
 * nothing.  Messages go to standard error, each naming the archive, entry
 * or file; results, the names of -v and the closing summary to standard
 * output.
 */
#ifndef KDAT_COMMANDS_H
#define KDAT_COMMANDS_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs.h"
#include "listing.h"
#include "writer.h"

class FileSource;
struct Archive;
class Patterns;

/* kExitDifferent is kdat diff's 1, as diff and cmp have it: the archives
 * differ. */
enum { kExitOk = 0, kExitDamaged = 1, kExitFailed = 2, kExitDifferent = 1 };

/* What the command line asked for; each command reads what is its own. */
struct Options {
    std::string archive;               /* list, test, extract, update, delete, cat, sum; diff's and
                                          patch's OLD; merge's BASE; patch show's PATCH */
    std::string other;                 /* diff's and patch create's NEW; patch apply's PATCH */
    std::string folder;                /* pack, update, unmount */
    std::string output;                /* pack, merge, patch create and apply -o */
    std::string dir;                   /* extract -C */
    std::vector<std::string> patterns; /* list, extract, delete, diff, cat, sum */
    std::vector<std::string> excludes; /* -x: those and pack, update (on the name a file would get) */
    std::string patterns_from;         /* --patterns-from: more patterns, one a line ("-": standard input) */
    std::string files_from;            /* pack, update -T: only the files named, one a line */
    bool null_names = false;           /* --null: those lists are NUL-separated, as find -print0 writes */
    bool skip_unfit = false;           /* pack, update: skip names the archive or Windows cannot hold */
    std::vector<std::string> archives; /* merge's MODs; conflicts, which; mount's, then its folder */
    std::string name;                  /* which */
    bool json = false;                 /* --json: one document in place of the lines */
    bool sha256 = false;               /* list --sha256 */
    bool dry_run = false;              /* delete, update -n */
    bool delete_missing = false;       /* update --delete: drop the entries the folder has no file for */
    bool overwrite = false;            /* extract --overwrite */
    bool skip_existing = false;        /* extract -n */
    bool force = false;                /* pack, merge, patch -f: replace an existing file */
    bool follow_links = false;         /* pack, update -L */
    bool quiet = false;                /* -q: errors only */
    bool verbose = false;              /* -v: each entry named as it is done */
    int level = 6;                     /* 0 stores every entry, 1-9 zlib's levels */
    int jobs = 0;                      /* 0: one thread per processor */
    bool foreground = false;           /* mount -f */
    bool allow_other = false;          /* mount --allow-other */
    int cache_mb = 256;                /* mount --cache: megabytes of inflated entries */
};

int ListCommand(const Options &o);
int TestCommand(const Options &o);
int ExtractCommand(const Options &o);
int PackCommand(const Options &o);
int UpdateCommand(const Options &o);
int DeleteCommand(const Options &o);
int DiffCommand(const Options &o);
int CatCommand(const Options &o);
int SumCommand(const Options &o);
int MergeCommand(const Options &o);
int ConflictsCommand(const Options &o);
int WhichCommand(const Options &o);
int PatchCreateCommand(const Options &o);
int PatchApplyCommand(const Options &o);
int PatchShowCommand(const Options &o);
int MountCommand(const Options &o);
int UnmountCommand(const Options &o);
int RegisterCommand(const Options &o);
int UnregisterCommand(const Options &o);

/* What is said on standard error after "kdat: interrupted" when the run is
 * interrupted from now on: " after 3 of 9 entries; ...", "; X is as it
 * was", or "" for nothing more. */
void WhenInterrupted(const std::string &left);

/* Prints "kdat: " and the message on standard error. */
void Complain(const std::string &message);

/* A note that -q silences: "kdat: " and the message on standard error. */
void Note(const Options &o, const std::string &message);

/* Whether the archive named is read from a pipe: standard input ("-"),
 * or a pipe given by name (/dev/stdin, a FIFO). */
bool ReadsPipe(const std::string &path);

/* The archive's name in messages: "standard input" for "-". */
std::string ArchiveShown(const std::string &path);

/* The archive to read, as FileSource::Open has it, or for standard input
 * ("-", refused when it is a terminal) and a pipe given by name, what
 * comes through it read to its end into a scratch file first (an
 * archive's directory lies at its end, and its entries are read at
 * offsets); null with the reason in *why, which completes "ARCHIVE ...". */
std::unique_ptr<FileSource> OpenSource(const std::string &path, std::string *why);

/* For a command that changes an archive in place (named in changes, as
 * "kdat delete"): true, having said so and why (ending with after), when
 * path is standard input or a pipe. */
bool RefusedPipe(const std::string &path, const std::string &changes, const std::string &after);

/* Opens the archive (OpenSource) and reads its directory, or says why not -- the
 * message ends with after, as "; nothing deleted" -- and returns null with
 * the exit status in *status: kExitFailed where it cannot be read or is no
 * KDAT archive at all, kExitDamaged where it is a damaged one. */
std::unique_ptr<FileSource> OpenArchive(const std::string &path, Archive *archive, int *status,
                                        const std::string &after = "");

/* The command's patterns, those of --patterns-from after those given, in
 * *patterns; or false, having said why not: the list cannot be read or
 * holds none, or none at all where the command needs one (needed). */
bool GatherPatterns(const Options &o, bool needed, std::vector<std::string> *patterns);

/* The indexes of the entries the patterns choose, in archive order; each
 * pattern that chooses one is marked used (see ReportUnused). */
std::vector<size_t> ChooseEntries(const Archive &archive, Patterns *patterns);

/* Names each pattern that chose no entry ("PATH: no entry matches P"),
 * with a hint where a plain name names entries below the top
 * (PlainNameHint); true when there was one. */
bool ReportUnused(const std::string &path, const Patterns &chosen, const Archive &archive);

/* The same for patterns of a command that reads two archives (diff). */
bool ReportUnused(const std::string &path, const std::vector<std::string> &unused,
                  const std::vector<const Archive *> &archives);

/* The path with its links resolved, or "" where it cannot be (its folder
 * does not exist). */
std::string ResolvedPath(const std::string &path);

/* Whether a new file can be renamed over target (shown as the user gave
 * it): nothing there yet, or a regular file; says why not. */
bool TargetUsable(const std::string &target, const std::string &shown);

/* The resolved path of a command's new file in *target, or false having
 * said why there is none: its folder is missing, something other than a
 * file is there, or a file is there and force is not given. */
bool NewOutput(const std::string &shown, bool force, std::string *target);

/* What a command asks of WriteArchive, said as kdat says it: a progress
 * line for verb unless quiet (or names_each), each entry's name on
 * names_to (standard output) with names_each, notes and the failure on standard
 * error.  Returns the exit status. */
int WriteArchiveSaying(bool quiet, bool names_each, const char *verb, const std::string &target,
                       const std::vector<PlannedEntry> &plan, const ByteSource *old, WriteSettings settings,
                       Written *written = nullptr, FILE *names_to = stdout);

/* What a refusal leaves of a command's output: shown (target resolved)
 * "is left as it was", or "is not made" where nothing is there. */
std::string LeftAsItWas(const std::string &target, const std::string &shown);

/* FindFiles with what it notes said on standard error: what is skipped
 * unless quiet, what is refused always; the names a list (-T) gives, read
 * first, and in *unfit how many were skipped for their names
 * (--skip-unfit).  False where nothing is to be written. */
bool ListFolder(const std::string &folder, const Options &o, std::vector<FoundFile> *files, size_t *unfit);

/* Counted into a buffer of size bytes, with no allocation. */
void CountedInto(uint64_t n, char *out, size_t size);

/* n with a comma between each three digits: 1,204. */
std::string Counted(uint64_t n);

/* Bytes in the unit that fits, decimal, one place after the point: 512 B,
 * 7.5 KB, 1.2 MB, 3.4 GB. */
std::string Size(uint64_t bytes);

/* The share of size that packing saved, as list shows it: "75%", "-" for
 * an empty entry; packed is the bytes it takes in the archive. */
std::string Ratio(uint64_t size, uint64_t packed);

/* A JSON string of bytes: valid UTF-8 (RFC 3629) as it is, anything else
 * read as Latin-1, one character a byte, so that the document stays strict
 * UTF-8 whatever the name holds. */
std::string JsonString(const std::string &s);

/* The bytes as lowercase hex digits, two a byte: a name's exact bytes in
 * JSON (name_hex). */
std::string HexBytes(const std::string &s);

/* An entry's name as every JSON document gives it: "name": readable,
 * "name_hex": its bytes exactly. */
std::string JsonName(const std::string &name);

/* The document of pack --json: the archive written, each entry's record,
 * and the totals. */
std::string WrittenJson(const std::string &archive, const Written &w);

/* Seconds since ms (PlatformMilliseconds) with one decimal. */
std::string SecondsSince(uint32_t ms);

#endif
