/* sum.cpp -- kdat sum: the SHA-256 of each entry's contents, one line
 * each as sha256sum writes them, so that the lines checked by sha256sum -c
 * in the folder kdat extract made pass.
 *
 * A line is the digest, two spaces and the entry's path beneath that
 * folder, levels split by "/" on every build.  A path holding a backslash,
 * a newline or a carriage return is written as sha256sum writes it: the
 * line starts with a backslash and those characters are written \\, \n
 * and \r; a file named "-", which sha256sum would read as standard input,
 * is written "./-".  An entry that extract refuses (its name, its place,
 * its stream) has no file there: it is named on standard error instead,
 * as extract names it, and the run ends with status 1 (2 for a name that
 * only this system cannot hold, as extract refuses it on Windows).  Where
 * several entries become one file, the file holds the last one's contents
 * under the first one's spelling (SameFiles): one line, for it.
 */
#include <stdio.h>

#include <memory>

#include "commands.h"
#include "digest.h"
#include "pattern.h"
#include "platform.h"
#include "progress.h"
#include "reader.h"

namespace {

/* The entry's path beneath the folder extract writes into, as sha256sum
 * -c there reads it: levels split by "/", a run of backslashes one, a
 * leading one dropped. */
std::string SumPath(const std::string &name)
{
    std::string path;
    size_t i = 0;
    while (i < name.size() && name[i] == '\\')
        i++;
    for (; i < name.size(); i++) {
        if (name[i] == '\\' && !path.empty() && path.back() == '/')
            continue;  /* a run of separators is one */
        path += name[i] == '\\' ? '/' : name[i];
    }
    /* sha256sum -c reads a file named "-" as standard input */
    return path == "-" ? "./-" : path;
}

std::string SumLine(const std::string &hex, const std::string &path)
{
    std::string escaped;
    bool escapes = false;
    for (char c : path) {
        if (c == '\\' || c == '\n' || c == '\r') {
            escaped += '\\';
            escaped += c == '\\' ? '\\' : c == '\n' ? 'n' : 'r';
            escapes = true;
        } else {
            escaped += c;
        }
    }
    return (escapes ? "\\" : "") + hex + "  " + escaped + "\n";
}

}  // namespace

int SumCommand(const Options &o)
{
    const std::string &path = o.archive;
    Archive archive;
    int status;
    std::unique_ptr<FileSource> source = OpenArchive(path, &archive, &status);
    if (!source)
        return status;
    std::vector<std::string> wanted;
    if (!GatherPatterns(o, false, &wanted))
        return kExitFailed;
    Patterns patterns(wanted, o.excludes);
    std::vector<size_t> chosen = ChooseEntries(archive, &patterns);
    /* the entries extract writes a file for, as far as it knows before
     * reading them: the others cannot supersede an earlier one */
    std::vector<bool> writes;
    for (size_t i : chosen) {
        const DirectoryEntry &e = archive.entries[i];
        writes.push_back(!CheckEntryPlace(archive, e) && !(e.packed_size != 0 && e.size > InflateBound(e.packed_size)) &&
                         !(PlatformWindowsFileNames() && WindowsNameFault(EntryName(e).c_str())));
    }
    std::vector<SameFile> same = SameFiles(archive, chosen, writes);
    std::vector<size_t> picked;
    std::vector<std::string> spelled;  /* the name of each picked one's file */
    std::vector<Fault> refused;
    uint64_t bytes = 0;
    for (size_t k = 0; k < chosen.size(); k++) {
        if (same[k].last != k)
            continue;  /* a later entry of its file supersedes it */
        const DirectoryEntry &e = archive.entries[chosen[k]];
        picked.push_back(chosen[k]);
        spelled.push_back(EntryName(archive.entries[chosen[same[k].first]]));
        bytes += RegionLength(e);
        Fault f;
        if (const char *name_fault = NameFault(e.name, kNameSize, kNameExtracted))
            f.text = name_fault;  /* extract writes no file for it */
        else if (PlatformWindowsFileNames() && (name_fault = WindowsNameFault(EntryName(e).c_str())))
            f.text = name_fault, f.unreadable = true;  /* not damage: a failure, as extract has it */
        refused.push_back(f);
    }
    bool failed = ReportUnused(path, patterns, archive), damaged = false;

    Progress progress(!o.quiet, "summing", picked.size(), bytes);
    std::string out;
    size_t listed = 0;
    if (o.json)
        out = "{\"archive\": " + JsonString(path) + ", \"entries\": [";
    HashEntries(*source, archive, picked, refused, ThreadCount(o.jobs), &progress,
                [&](size_t k, const std::string &hex, const Fault &f) {
                    const DirectoryEntry &e = archive.entries[picked[k]];
                    if (f) {
                        Complain(path + ": entry #" + std::to_string(picked[k]) + " " +
                                 Printable(EntryName(e)) + " " + f.text + "; not summed");
                        (f.unreadable ? failed : damaged) = true;
                        return;
                    }
                    if (o.json)
                        out += std::string(listed++ ? ",\n  " : "\n  ") + "{\"index\": " +
                               std::to_string(picked[k]) + ", " + JsonName(EntryName(e)) +
                               ", \"path\": " + JsonString(SumPath(spelled[k])) + ", \"sha256\": \"" + hex + "\"}";
                    else
                        out += SumLine(hex, SumPath(spelled[k]));
                    if (out.size() > 65536) {
                        fwrite(out.data(), 1, out.size(), stdout);
                        out.clear();
                    }
                });
    progress.Finish();
    if (o.json)
        out += std::string(listed ? "\n ]" : "]") + ",\n \"totals\": {\"entries\": " + std::to_string(listed) + "}}\n";
    /* a failed write is said, and the run ends with status 2, once kdat's
     * command is over (main) */
    fwrite(out.data(), 1, out.size(), stdout);
    return failed ? kExitFailed : damaged ? kExitDamaged : kExitOk;
}
