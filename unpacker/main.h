/* main.h -- the extractor run's process-wide paths */
#ifndef LUMIVANE_UNPACKER_MAIN_H
#define LUMIVANE_UNPACKER_MAIN_H

#include "paths.h"

/* The archive's base name and one separator: the output folder, relative to
 * the archive's directory. */
extern char output_folder[kPathSize];

/* The archive's directory, without its trailing separator; for an archive
 * in the root of a drive, the drive prefix alone. */
extern char archive_dir[kPathSize];

/* Cuts a full path at its last separator, keeping the drive prefix whole:
 * what is left is the directory, without a trailing separator. */
void CutArchiveDir(char *dir);

#endif
