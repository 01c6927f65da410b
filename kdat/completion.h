/* completion.h -- the shells' completion scripts for kdat, written from
 * its parser: the commands, their options and what each argument names
 * are read from the CLI11 app that main.cpp builds from its command table,
 * so that a command or an option added there completes with no other
 * change.
 */
#ifndef KDAT_COMPLETION_H
#define KDAT_COMPLETION_H

#include <string>

#include <CLI/CLI.hpp>

/* The script for shell ("bash", "zsh" or "powershell"; any other gives
 * ""): source it (bash, PowerShell) or put it on fpath as _kdat (zsh).
 * Command names complete at the start, options after a "-", and each
 * argument by what it names: an archive completes .dat files (and
 * folders, to reach them), a folder folders, another path any file;
 * patterns, names and numbers complete nothing.  Hidden commands (an
 * empty group, such as completion itself) are left out. */
std::string CompletionScript(const CLI::App &app, const std::string &shell);

#endif
