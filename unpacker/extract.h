/* extract.h -- writing one entry of the open archive beneath the output folder */
#ifndef LUMIVANE_EXTRACT_H
#define LUMIVANE_EXTRACT_H

#include <stdint.h>

#include "paths.h"

extern char running_path[kPathSize];

/* Nonzero when standard output is a console.  Its lines are then held in a
 * full buffer, set up by the run before the banner, and the writers show
 * them (ShowProgress) often enough for the view to keep up with the work. */
extern int console_output;

/* Extracts entry `index` of Files: makes the archive's directory current,
 * builds the folders of the entry's name beneath output_folder and writes
 * the file, copied or inflated.  Returns when the file is written; on an
 * entry that cannot be written safely and whole it prints one "ERROR : "
 * line and ends the process (exit code 0), leaving earlier entries on disk. */
void ExtractEntry(int32_t index);

/* Makes one folder for each level of `rest` but the last, beneath
 * output_folder, growing running_path by a level each time.  rest points
 * into an entry's name, which is cut and mended in place: it is unchanged
 * afterwards.  The current directory must be the archive's directory and
 * running_path its absolute path. */
void BuildEntryFolders(char *rest);

/* The path of an entry's file: the output folder and the entry's name with
 * the platform's separators, in a kPathSize buffer.  Any thread. */
void ComposeOutputPath(char *what, const char *name);

void WriteStoredEntry(int32_t index);
void WriteCompressedEntry(int32_t index);

#endif
