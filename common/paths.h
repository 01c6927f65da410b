/* paths.h -- the chosen path and what the programs cut out of it
 *
 * Shared by unpacker and preflight: each has its own Filename, filled from
 * the command line or the open-file dialog.
 */
#ifndef LUMIVANE_PATHS_H
#define LUMIVANE_PATHS_H

#include <stddef.h>

#include "sizes.h"

extern char Filename[kPathSize];

/* Shows the open-file dialog with the given title and filter list (pairs of
 * a description and a pattern, each NUL-terminated, ended by an empty
 * string).  Returns nonzero when a file was chosen, its full path then in
 * Filename; 0 when the dialog was cancelled or could not be shown, Filename
 * then untouched.  Writes nothing else. */
int AskForFile(const char *title, const char *filter);

/* Splits a full path into its directory part (up to and including the last
 * separator), its file name (all after it) and its base name (the file name
 * up to its first dot).  The three buffers are kPathSize bytes each; the
 * full path is left as it was.  A path without a separator is all file
 * name, with an empty directory part.  Only the platform's separator
 * separates folders and only the dot ends the base name. */
void SplitChosenPath(char *full, char *dir, char *file, char *base);

/* The length of a file name's base name: the name up to, not including,
 * its first dot, or the whole name when it holds none.  The one rule of
 * the base name, which names the output folder of unpacker and of kdat. */
size_t BaseNameLength(const char *file);

/* The folder an archive is extracted into when none is named: beside the
 * archive, named after its base name (its file name up to the first dot).
 * archive is an absolute path as the user gave it, links not followed, so
 * that the folder lies beside the name the user typed.  folder receives
 * the archive's directory part followed by the base name (size bytes).
 * Returns 0, or -1 when the base name is empty or the result does not
 * fit (folder then holds an empty string). */
int DefaultOutputFolder(const char *archive, char *folder, size_t size);

#endif
