/* main.cpp -- kdat: list, test, extract, pack and update KDAT archives.
 *
 *   kdat list ARCHIVE [--json]
 *   kdat test ARCHIVE [-j N]
 *   kdat extract ARCHIVE [PATTERN...] [-C DIR] [--overwrite]
 *   kdat pack FOLDER [-o ARCHIVE] [-0 ... -9 | --store] [-j N]
 *   kdat update ARCHIVE FOLDER [-0 ... -9 | --store] [-j N]
 *
 * Exit status: 0 all went well, 1 damage found in an archive, 2 a usage
 * error or a failure to read or write.
 */
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>

#include "commands.h"

/* KDAT_VERSION comes from the build: the project's version. */

namespace {

const char kVersion[] = "kdat (Lumivane) " KDAT_VERSION;

/* "-0" to "-9" are the level, as for the usual compressors; the parser
 * takes digits for numbers, so they are spelt out before it reads them. */
std::vector<std::string> Arguments(int argc, char **argv)
{
    std::vector<std::string> args;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--")
            options_end = true;
        if (!options_end && a.size() == 2 && a[0] == '-' && a[1] >= '0' && a[1] <= '9')
            a = "--level=" + a.substr(1);
        args.push_back(a);
    }
    std::reverse(args.begin(), args.end());  /* the parser takes them from the back */
    return args;
}

void AddLevel(CLI::App *cmd, int *level, bool *store)
{
    cmd->add_option("--level", *level, "zlib level, 1 (fastest) to 9 (smallest); also -1 ... -9, "
                                       "and -0 stores")
        ->check(CLI::Range(0, 9))
        ->default_val(6);
    cmd->add_flag("--store", *store, "store every entry uncompressed (the same as -0)");
}

void AddJobs(CLI::App *cmd, int *jobs)
{
    cmd->add_option("-j,--jobs", *jobs, "threads to use (default: one per processor)")
        ->check(CLI::NonNegativeNumber);
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"List, test, extract, pack and update Kestovar KDAT archives.", "kdat"};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.footer("Exit status: 0 all went well, 1 damage found in an archive, 2 a usage error "
               "or a failure to read or write.");

    std::string archive, folder, output, dir;
    std::vector<std::string> patterns;
    bool json = false, overwrite = false, quiet = false, store = false;
    int level = 6, jobs = 0;

    CLI::App *list = app.add_subcommand("list", "list the entries of an archive");
    list->add_option("ARCHIVE", archive, "the archive")->required();
    list->add_flag("--json", json, "one JSON document instead of the table");

    CLI::App *test = app.add_subcommand("test", "check every entry of an archive");
    test->add_option("ARCHIVE", archive, "the archive")->required();
    AddJobs(test, &jobs);

    CLI::App *extract = app.add_subcommand("extract", "extract entries into a folder");
    extract->add_option("ARCHIVE", archive, "the archive")->required();
    extract->add_option("PATTERN", patterns,
                        "entries to extract: * and ? within a level, ** across levels, "
                        "letter case ignored (default: all)");
    extract->add_option("-C,--directory", dir,
                        "the folder to extract into (default: beside the archive, named after it)");
    extract->add_flag("--overwrite", overwrite, "replace files that exist already");

    CLI::App *pack = app.add_subcommand("pack", "make an archive of every file beneath a folder");
    pack->add_option("FOLDER", folder, "the folder")->required();
    pack->add_option("-o,--output", output, "the archive (default: FOLDER.dat beside the folder)");
    AddLevel(pack, &level, &store);
    AddJobs(pack, &jobs);

    CLI::App *update = app.add_subcommand(
        "update", "replace the entries that a folder has files for, and add the others");
    update->add_option("ARCHIVE", archive, "the archive")->required();
    update->add_option("FOLDER", folder, "the folder")->required();
    AddLevel(update, &level, &store);
    AddJobs(update, &jobs);

    for (CLI::App *cmd : {list, test, extract, pack, update}) {
        cmd->set_version_flag("--version", kVersion);
        cmd->add_flag("-q,--quiet", quiet, "no progress line");
    }

    try {
        app.parse(Arguments(argc, argv));
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitFailed;
    }
    if (store)
        level = 0;

    if (list->parsed())
        return ListCommand(archive, json);
    if (test->parsed())
        return TestCommand(archive, jobs, quiet);
    if (extract->parsed())
        return ExtractCommand(archive, patterns, dir, overwrite, quiet);
    if (pack->parsed())
        return PackCommand(folder, output, level, jobs, quiet);
    return UpdateCommand(archive, folder, level, jobs, quiet);
}
