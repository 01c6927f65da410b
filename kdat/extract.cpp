/* extract.cpp -- kdat extract: chosen entries written beneath a folder.
 *
 * The refusals are unpacker's: a name that leads out of the folder, names a
 * device or has no end, data past the end of the archive, a stream that is
 * not good.  Unlike unpacker, each refusal is reported and the run goes on,
 * an existing file is kept unless --overwrite says otherwise, and nothing
 * beneath the folder is reached through a symbolic link.  A compressed
 * entry is checked whole before its file is opened, so a bad stream leaves
 * no file behind and an existing one as it was.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "commands.h"
#include "paths.h"
#include "pattern.h"
#include "platform.h"
#include "progress.h"
#include "reader.h"

/* The folder unpacker would use: beside the archive as the user named it
 * (a link is not followed), named after it up to the first dot of its file
 * name.  Empty when the name gives none. */
static std::string DefaultFolder(const std::string &archive)
{
    char full[4096], folder[4096];
    if (PlatformAbsolutePath(archive.c_str(), full, sizeof full) != 0 ||
        DefaultOutputFolder(full, folder, sizeof folder) != 0)
        return "";
    return folder;
}

/* The entry's levels beneath folder as a native path; a run of backslashes
 * is one separator and a leading one belongs to no level, as for
 * unpacker.  Folders for all but the last level are made on the way. */
static std::string MakeLevels(const std::string &folder, const std::string &name)
{
    std::string path = folder;
    size_t i = 0;
    for (;;) {
        while (i < name.size() && name[i] == '\\')
            i++;
        size_t end = name.find('\\', i);
        if (end == std::string::npos) {
            path += kPathSep;
            path += name.substr(i);
            return path;
        }
        path += kPathSep;
        path += name.substr(i, end - i);
        PlatformMakeDir(path.c_str());  /* an existing folder is used */
        i = end;
    }
}

int ExtractCommand(const std::string &path, const std::vector<std::string> &patterns,
                   const std::string &dir, bool overwrite, bool quiet)
{
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(path, &why);
    if (!source) {
        Complain(path + " " + why);
        return kExitFailed;
    }
    Archive archive;
    if (Fault f = LoadDirectory(*source, &archive)) {
        Complain(path + " " + f.text);
        return f.unreadable ? kExitFailed : kExitDamaged;
    }

    std::vector<size_t> chosen;
    std::vector<bool> used(patterns.size(), false);
    uint64_t bytes = 0;
    for (size_t i = 0; i < archive.entries.size(); i++) {
        std::string name = EntryName(archive.entries[i]);
        bool take = patterns.empty();
        for (size_t p = 0; p < patterns.size(); p++)
            if (MatchesPattern(patterns[p], name))
                take = used[p] = true;
        if (take) {
            chosen.push_back(i);
            bytes += archive.entries[i].size;
        }
    }
    int status = kExitOk;
    for (size_t p = 0; p < patterns.size(); p++) {
        if (!used[p]) {
            Complain(path + ": no entry matches " + patterns[p]);
            status = kExitFailed;
        }
    }
    if (chosen.empty())
        return status;

    std::string folder = dir.empty() ? DefaultFolder(path) : dir;
    if (folder.empty()) {
        Complain(path + ": its file name gives no name for the output folder; give one with -C");
        return kExitFailed;
    }
    while (folder.size() > 1 && folder.back() == kPathSep)
        folder.pop_back();
    PlatformMakeDir(folder.c_str());
    if (PlatformPathKind(folder.c_str(), NULL) == kTreeFile ||
        PlatformConfineWrites(folder.c_str()) != 0) {
        Complain(folder + " cannot be made or used as the output folder");
        return kExitFailed;
    }

    Progress progress(!quiet, "extracting", chosen.size(), bytes);
    size_t extracted = 0;
    bool damaged = false, failed = status != kExitOk;
    for (size_t i : chosen) {
        const DirectoryEntry &e = archive.entries[i];
        std::string label = path + ": entry #" + std::to_string(i) + " " + Printable(EntryName(e));
        progress.Show();
        Fault f = CheckEntryPlace(archive, e);
        if (!f && e.packed_size != 0)
            f = StreamEntry(*source, e, nullptr);
        if (f) {
            Complain(label + " " + f.text + "; not extracted");
            (f.unreadable ? failed : damaged) = true;
            progress.Add(1, e.size);
            continue;
        }
        std::string out_path = MakeLevels(folder, EntryName(e));
        int through_link = 0, exists = 0;
        FILE *out = overwrite ? PlatformOpenForWriting(out_path.c_str(), &through_link)
                              : PlatformCreateForWriting(out_path.c_str(), &through_link, &exists);
        if (out == NULL) {
            if (exists)
                Complain(out_path + " exists; not replaced (--overwrite replaces it)");
            else if (through_link)
                Complain(label + " is reached through a symbolic link; not extracted");
            else
                Complain(out_path + " cannot be created");
            failed = true;
            progress.Add(1, e.size);
            continue;
        }
        /* every write and the close are checked, a file of no bytes too:
         * what could not reach the disk is never left looking whole */
        bool write_failed = false;
        int reason = 0;
        f = StreamEntry(*source, e, [&](const unsigned char *data, size_t n) {
            write_failed = fwrite(data, 1, n, out) != n || ferror(out);
            reason = errno;
            return !write_failed;
        });
        if (PlatformCloseWritten(out) != 0 && !write_failed) {
            write_failed = true;
            reason = errno;
        }
        if (f || write_failed) {
            PlatformRemoveFile(out_path.c_str());
            if (write_failed)
                Complain(out_path + " cannot be written whole (" + strerror(reason) + "); removed");
            else
                Complain(label + " " + f.text + "; not extracted");
            failed = true;
        } else {
            extracted++;
        }
        progress.Add(1, e.size);
    }
    progress.Finish();
    printf("%zu of %zu %s extracted into %s\n", extracted, chosen.size(),
           chosen.size() == 1 ? "entry" : "entries", folder.c_str());
    fflush(stdout);
    return failed ? kExitFailed : damaged ? kExitDamaged : kExitOk;
}
