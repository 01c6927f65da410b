/* pack.cpp -- kdat pack and kdat update: what goes into the archive, and
 * every refusal, decided before anything is written. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "commands.h"
#include "platform.h"
#include "reader.h"
#include "writer.h"
#include "sizes.h"

namespace {

bool ByName(const FoundFile &a, const FoundFile &b)
{
    return a.name < b.name;  /* bytewise: std::string compares as unsigned char */
}

PlannedEntry FromFile(const FoundFile &f)
{
    PlannedEntry p;
    p.name = f.name;
    p.path = f.path;
    p.size = f.size;
    return p;
}

/* The folder as given, without trailing separators (the root stays). */
std::string Trimmed(std::string folder)
{
    while (folder.size() > 1 && (folder.back() == kPathSep || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

WriteSettings Settings(const Options &o)
{
    WriteSettings s;
    s.level = o.level;
    s.jobs = o.jobs;
    return s;
}

/* The folder to pack as given (trimmed) in *folder, and with its links
 * resolved in *full; or false, having said why it cannot be packed: the
 * reason the system gave (missing, not reachable), or that it is no
 * folder. */
bool FolderToPack(const std::string &arg, std::string *folder, std::string *full)
{
    *folder = Trimmed(arg);
    char resolved[kLongPathSize];
    if (PlatformResolvePath(folder->c_str(), resolved, sizeof resolved) != 0) {
        int reason = errno;
        int kind = PlatformPathKind(folder->c_str(), NULL);
        if (kind == kTreeMissing)
            Complain(arg + " does not exist");
        else
            Complain(arg + " cannot be reached: " + (reason ? strerror(reason) : "its path is too long"));
        return false;
    }
    *full = resolved;
    int kind = PlatformPathKind(full->c_str(), NULL);
    if (kind == kTreeFolder)
        return true;
    if (kind == kTreeMissing)
        Complain(arg + " does not exist");
    else if (kind == kTreeUnreadable)
        Complain(arg + " cannot be reached: " + strerror(errno));
    else
        Complain(arg + " is not a folder");
    return false;
}

/* The archive pack makes when none is named: the folder's own name and
 * ".dat", beside the folder as the user named it.  A link given as the
 * folder is not followed: mylink.dat goes beside mylink, never beside what
 * it points to, where it would replace a file of that name.  Only a last
 * level of ".." (or the root) is resolved to find a name at all. */
std::string DefaultArchive(const std::string &folder)
{
    char full[kLongPathSize];
    if (PlatformAbsolutePath(folder.c_str(), full, sizeof full) != 0)
        return ResolvedPath(folder) + ".dat";
    std::string path = Trimmed(full);
    size_t cut = path.rfind(kPathSep);
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    if (last.empty() || last == "..")
        path = ResolvedPath(folder);
    return path + ".dat";
}

/* The summary's count of files skipped for their names (--skip-unfit),
 * or nothing. */
std::string UnfitSkipped(size_t unfit)
{
    if (unfit == 0)
        return "";
    return " (" + Counted(unfit) + (unfit == 1 ? " file" : " files") + " skipped for a name Windows or the archive "
           "cannot hold)";
}


/* Whether the file holds exactly the entry's contents.  The sizes come
 * first, from the listing and the record, so a file of another length is
 * never read here; where they agree, the file is read once against the
 * entry's contents as they are inflated, and the first byte that differs
 * stops both.  An entry whose data are out of place or damaged, or a file
 * that cannot be read, counts as changed: the file then takes its place,
 * and the write says why a file cannot be read. */
bool SameContents(const ByteSource &source, const Archive &archive, const DirectoryEntry &e, const FoundFile &f)
{
    if (f.size != e.size || CheckDataPlace(archive, e))
        return false;
    FILE *file = PlatformOpenForReading(f.path.c_str());
    if (file == NULL)
        return false;
    std::vector<unsigned char> mine;
    uint64_t compared = 0;
    Fault fault = StreamEntry(source, e, [&](const unsigned char *data, size_t n) {
        mine.resize(n);
        if (fread(mine.data(), 1, n, file) != n || memcmp(mine.data(), data, n) != 0)
            return false;
        compared += n;
        return true;
    });
    /* nothing may follow: the file may have grown since it was listed */
    bool same = !fault && compared == e.size && fgetc(file) == EOF && !ferror(file);
    fclose(file);
    return same;
}

/* The plan of pack: every file beneath the folder, in name order; or
 * false, having said why not (after what the listing said). */
bool PackPlan(const Options &o, const std::string &folder, const std::string &shown, const std::string &not_made,
              std::vector<PlannedEntry> *plan, size_t *unfit)
{
    std::vector<FoundFile> files;
    if (!ListFolder(folder, o, &files, unfit)) {
        Complain("nothing written; " + not_made);
        return false;
    }
    std::sort(files.begin(), files.end(), ByName);
    for (const FoundFile &f : files)
        plan->push_back(FromFile(f));
    if (!PlanFits(*plan, o.level)) {
        Complain(shown + " would pass 4 GiB, which its 32-bit offsets cannot address; nothing written");
        return false;
    }
    return true;
}

/* pack -o -: the archive made in the system's temporary folder, then
 * copied to standard output, never to a terminal; the names of -v and the
 * summary go to standard error, out of the archive's way. */
int PackToStdout(const Options &o, const std::string &folder, uint32_t started)
{
    if (PlatformIsTerminal(stdout)) {
        Complain("standard output is a terminal; no archive is written there (redirect it: kdat pack " +
                 o.folder + " -o - > " + Trimmed(o.folder) + ".dat)");
        return kExitFailed;
    }
    char temp[kLongPathSize];
    if (PlatformTempFolder(temp, sizeof temp) != 0) {
        Complain("the temporary folder's path is too long; nothing written to standard output");
        return kExitFailed;
    }
    std::vector<PlannedEntry> plan;
    size_t unfit = 0;
    if (!PackPlan(o, folder, "the archive", "nothing written to standard output", &plan, &unfit))
        return kExitFailed;
    if (PlatformBinaryStdout() != 0) {
        Complain("standard output cannot take bytes as they are; nothing written there");
        return kExitFailed;
    }
    WriteSettings settings = Settings(o);
    settings.to_stream = stdout;
    settings.replace = false;
    Written written;
    int status = WriteArchiveSaying(o.quiet, o.verbose, "packing", std::string(temp) + kPathSep + "kdat-output.dat",
                                    plan, nullptr, settings, &written, stderr);
    if (status == kExitOk && !o.quiet)
        fprintf(stderr, "packed %s %s%s, %s -> %s, in %s\n", Counted(plan.size()).c_str(),
                plan.size() == 1 ? "file" : "files", UnfitSkipped(unfit).c_str(), Size(written.size).c_str(),
                Size(written.packed).c_str(), SecondsSince(started).c_str());
    return status;
}

/* How an entry of the archive fares in an update. */
enum Fate { kUnchanged, kReplaced, kNoFile, kDeleted };

}  // namespace

int PackCommand(const Options &o)
{
    const std::string &folder_arg = o.folder, &output = o.output;
    uint32_t started = PlatformMilliseconds();
    std::string folder, folder_full;
    if (!FolderToPack(folder_arg, &folder, &folder_full))
        return kExitFailed;
    if (output == "-")
        return PackToStdout(o, folder, started);
    std::string shown = output.empty() ? DefaultArchive(folder) : output;
    if (PlatformIsPipe(shown.c_str())) {
        Complain(shown + " is a pipe, where no archive can be put in place; -o - writes it to standard output");
        return kExitFailed;
    }
    std::string target = ResolvedPath(shown);
    if (target.empty()) {
        Complain(shown + ": its folder does not exist");
        return kExitFailed;
    }
    if (LiesInside(target, folder_full)) {
        Complain(shown + " lies inside " + folder_arg + "; the archive would pack itself");
        return kExitFailed;
    }
    if (!TargetUsable(target, shown))
        return kExitFailed;
    /* a slip of -o, or a second pack, must not cost the file there */
    if (!o.force && PlatformPathKind(target.c_str(), NULL) != kTreeMissing) {
        Complain(shown + " exists; not replaced (-f/--force replaces it; kdat update changes an archive)");
        return kExitFailed;
    }

    size_t unfit = 0;
    std::vector<PlannedEntry> plan;
    if (!PackPlan(o, folder, shown, LeftAsItWas(target, shown), &plan, &unfit))
        return kExitFailed;
    WriteSettings settings = Settings(o);
    settings.replace = o.force;
    Written written;
    int status = WriteArchiveSaying(o.quiet || o.json, o.verbose && !o.json, "packing", target, plan, nullptr,
                                    settings, &written);
    if (status == kExitOk && o.json)
        printf("%s", WrittenJson(shown, written).c_str());
    else if (status == kExitOk && !o.quiet)
        printf("packed %s %s%s, %s -> %s, in %s\n", Counted(plan.size()).c_str(), plan.size() == 1 ? "file" : "files",
               UnfitSkipped(unfit).c_str(), Size(written.size).c_str(), Size(written.packed).c_str(),
               SecondsSince(started).c_str());
    return status;
}

int UpdateCommand(const Options &o)
{
    const std::string &archive_path = o.archive, &folder_arg = o.folder;
    uint32_t started = PlatformMilliseconds();
    if (RefusedPipe(archive_path, "kdat update", "; kdat pack -o - writes a new archive to standard output"))
        return kExitFailed;
    std::string folder, folder_full;
    if (!FolderToPack(folder_arg, &folder, &folder_full))
        return kExitFailed;
    std::string target = ResolvedPath(archive_path);
    if (target.empty()) {
        Complain(archive_path + " does not exist; kdat pack makes a new archive");
        return kExitFailed;
    }
    if (LiesInside(target, folder_full)) {
        Complain(archive_path + " lies inside " + folder_arg + "; the archive would pack itself");
        return kExitFailed;
    }
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(target, &why);
    if (!source) {
        Complain(archive_path + " " + why + (PlatformPathKind(target.c_str(), NULL) == kTreeMissing
                                                 ? "; kdat pack makes a new archive" : ""));
        return kExitFailed;
    }
    Archive archive;
    if (Fault f = LoadDirectory(*source, &archive)) {
        Complain(archive_path + " " + f.text + "; not updated");
        return kExitFailed;
    }

    std::vector<FoundFile> files;
    size_t unfit = 0;
    if (!ListFolder(folder, o, &files, &unfit)) {
        Complain("nothing written; " + archive_path + " is left as it was");
        return kExitFailed;
    }
    std::sort(files.begin(), files.end(), ByName);
    std::map<std::string, size_t> by_key;
    for (size_t i = 0; i < files.size(); i++)
        by_key.emplace(NameKey(files[i].name), i);

    /* every entry keeps its place in the directory; one whose file has
     * the same contents, or that has no file, keeps its record and raw
     * bytes as they are */
    std::vector<PlannedEntry> plan;
    std::vector<Fate> fates;
    std::vector<bool> used(files.size(), false);
    size_t unchanged = 0, replaced = 0, no_file = 0, deleted = 0;
    bool refused = false;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        const DirectoryEntry &e = archive.entries[i];
        std::string name = EntryName(e);
        auto hit = memchr(e.name, 0, kNameSize) ? by_key.find(NameKey(name)) : by_key.end();
        Fate fate = kNoFile;
        if (hit != by_key.end()) {
            used[hit->second] = true;
            fate = SameContents(*source, archive, e, files[hit->second]) ? kUnchanged : kReplaced;
        } else if (o.delete_missing) {
            fate = kDeleted;
        }
        fates.push_back(fate);
        if (fate == kReplaced) {
            PlannedEntry p = FromFile(files[hit->second]);
            p.name = name;  /* the entry keeps its name as the archive spells it */
            plan.push_back(p);
            replaced++;
            continue;
        }
        if (fate == kDeleted) {
            deleted++;
            continue;
        }
        (fate == kUnchanged ? unchanged : no_file)++;
        if (Fault f = CheckDataPlace(archive, e)) {
            Complain(archive_path + ": entry #" + std::to_string(i) + " " + Printable(name) + " " + f.text +
                     "; it cannot be kept");
            refused = true;
        }
        PlannedEntry p;
        p.from_file = false;
        p.name = name.substr(0, kNameSize - 1);
        p.old = e;
        plan.push_back(p);
    }
    if (refused) {
        Complain("nothing written; " + archive_path + " is left as it was");
        return kExitFailed;
    }
    std::vector<size_t> added;
    for (size_t i = 0; i < files.size(); i++)
        if (!used[i]) {
            added.push_back(i);
            plan.push_back(FromFile(files[i]));
        }

    /* A name, M name, D name: in directory order, then the new entries */
    auto name_changes = [&] {
        for (size_t i = 0; i < archive.entries.size(); i++)
            if (fates[i] == kReplaced || fates[i] == kDeleted)
                printf("%s %s\n", fates[i] == kReplaced ? "M" : "D", Printable(EntryName(archive.entries[i])).c_str());
        for (size_t i : added)
            printf("A %s\n", Printable(files[i].name).c_str());
    };
    std::string counts = Counted(added.size()) + " added, " + Counted(replaced) + " replaced, " +
                         Counted(unchanged) + " unchanged";
    if (deleted > 0)
        counts += ", " + Counted(deleted) + " deleted";
    if (no_file > 0)
        counts += ", " + Counted(no_file) + " kept without a file";
    if (unfit > 0)
        counts += ", " + Counted(unfit) + " skipped for a name Windows or the archive cannot hold";
    /* --json: what is (or would be) added, replaced and deleted, and the
     * counts */
    auto document = [&](bool changed) {
        std::string lists[3];
        size_t n[3] = {0, 0, 0};
        auto put = [&](int w, const std::string &name) {
            lists[w] += std::string(n[w]++ ? ",\n  " : "\n  ") + "{" + JsonName(name) + "}";
        };
        for (size_t i : added)
            put(0, files[i].name);
        for (size_t i = 0; i < archive.entries.size(); i++)
            if (fates[i] == kReplaced || fates[i] == kDeleted)
                put(fates[i] == kReplaced ? 1 : 2, EntryName(archive.entries[i]));
        const char *names[3] = {"added", "replaced", "deleted"};
        std::string doc = "{\"archive\": " + JsonString(archive_path) + ", \"changed\": " +
                          (changed ? "true" : "false");
        for (int w = 0; w < 3; w++)
            doc += std::string(",\n \"") + names[w] + "\": [" + lists[w] + (n[w] ? "\n ]" : "]");
        doc += ",\n \"totals\": {\"added\": " + std::to_string(added.size()) + ", \"replaced\": " +
               std::to_string(replaced) + ", \"unchanged\": " + std::to_string(unchanged) + ", \"deleted\": " +
               std::to_string(deleted) + ", \"kept_without_a_file\": " + std::to_string(no_file) +
               ", \"skipped\": " + std::to_string(unfit) + "}}\n";
        printf("%s", doc.c_str());
    };
    if (o.json && (o.dry_run || (added.empty() && replaced == 0 && deleted == 0))) {
        document(false);
        return kExitOk;
    }
    if (o.dry_run) {
        name_changes();
        if (!o.quiet)
            printf("would update %s: %s; nothing changed\n", Printable(archive_path).c_str(), counts.c_str());
        return kExitOk;
    }
    if (added.empty() && replaced == 0 && deleted == 0) {
        /* the archive is not written at all: its bytes and its time stay */
        if (!o.quiet)
            printf("%s: nothing to update (%s)\n", Printable(archive_path).c_str(), counts.c_str());
        return kExitOk;
    }
    if (!PlanFits(plan, o.level)) {
        Complain(archive_path + " would pass 4 GiB, which its 32-bit offsets cannot address; "
                 "nothing written");
        return kExitFailed;
    }
    WriteSettings settings = Settings(o);
    settings.before_replace = [&] { source.reset(); };
    Written written;
    int status = WriteArchiveSaying(o.quiet || o.json, false, "updating", target, plan, source.get(), settings,
                                    &written);
    if (status != kExitOk)
        return status;
    if (o.json) {
        document(true);
        return status;
    }
    if (o.verbose)
        name_changes();
    if (!o.quiet)
        printf("updated %s: %s, %s -> %s, in %s\n", Printable(archive_path).c_str(), counts.c_str(),
               Size(written.size).c_str(), Size(written.packed).c_str(), SecondsSince(started).c_str());
    return status;
}
