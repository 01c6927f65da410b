/* main.cpp -- unpacker: extracts every entry of a KDAT archive into a folder
 * beside it, named after the archive.
 *
 *   unpacker [archive]
 *
 * Without an argument the open-file dialog asks for the archive.  Further
 * arguments are ignored.  The exit code is always 0: what went wrong is said
 * on standard output, in one line beginning "ERROR : ".
 */
#include "main.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "archive.h"
#include "credits.h"
#include "extract.h"
#include "platform.h"
#include "prefetch.h"
#include "window.h"

char output_folder[kPathSize];
char archive_dir[kPathSize];

/* A console's lines are held in a buffer of this size between showings. */
enum { kConsoleBufferSize = 4096 };

static const char kArchiveFilter[] =
    "Kestovar DAT Files (*.dat)\0*.dat\0"
    "All Files<bad idea>(*.*)\0*.*\0";

/* The last separator wins.  On Windows a separator at the very start is no
 * cut (the path would keep nothing); on Linux the one at the start is the
 * root's, and cutting it leaves the empty directory of the root, just as
 * "C:\x.dat" leaves "C:" with nothing after the drive. */
void CutArchiveDir(char *dir)
{
    size_t last = 0;
    int found = 0;
    for (size_t i = 0; dir[i]; i++) {
        if (dir[i] == kPathSep) {
            last = i;
            found = 1;
        }
    }
    if (found && (last > 0 || kDrivePrefixLen == 0))
        dir[last] = 0;
}

/* Fills Filename with the absolute path of the archive named on the command
 * line, or ends the run with a message when it names none that can be used.
 * Nothing has been created when it ends the run. */
static void TakeArchivePath(const char *arg)
{
    if (strlen(arg) >= kPathSize || PlatformAbsolutePath(arg, Filename, kPathSize) != 0) {
        printf("ERROR : Path too long (more than %d characters): %s\n", kPathSize - 1, arg);
        exit(0);
    }
}

int main(int argc, char **argv)
{
    char exten[kPathSize];
    char path[kPathSize];

    /* a write past a file size limit fails as on a full disk */
    PlatformIgnoreFileSizeSignal();
    PlatformReuseReleasedMemory();
    /* started by a double-click, its window would close on the last line */
    KeepWindowUntilRead();
    /* before anything is printed, as the buffer may only be set then */
    console_output = PlatformIsTerminal(stdout);
    if (console_output)
        setvbuf(stdout, NULL, _IOFBF, kConsoleBufferSize);

    printf("Kestovar DAT File Extractor Version 2\n");
    printf(" by " EXTRACTOR_AUTHOR "\n");
    printf(" " EXTRACTOR_AUTHOR_CONTACT "\n");
    printf(" 6/30/2001(Updated 7/1/2001)\n\n");
    printf("Updated by " MAINTAINER_NAME "\n");
    printf(" " MAINTAINER_CONTACT "\n");
    printf(" 07/30/2006\n\n");

    if (argc > 1) {
        TakeArchivePath(argv[1]);
    } else if (!AskForFile("Load .dat", kArchiveFilter)) {  /* it shows the banner first */
        printf("ERROR : No archive chosen, nothing extracted\n");
        return 0;
    }
    if (Filename[0] == 0) {
        printf("ERROR : No archive chosen, nothing extracted\n");
        return 0;
    }
    /* The drive steps of the extraction need a drive letter; a network path
     * has none.  The dialog can give one too, so the check comes after it. */
    if (!PlatformIsDrivePath(Filename)) {
        printf("ERROR : Path %s is not on a drive; copy the archive to a drive, or map the share to a drive letter\n",
               Filename);
        return 0;
    }

    SplitChosenPath(Filename, path, exten, output_folder);
    if (output_folder[0] == 0) {
        /* "\" alone would name the root of the drive, not a folder beside
         * the archive */
        printf("ERROR : File name of %s gives no name for the output folder\n", Filename);
        return 0;
    }
    PlatformChangeDir(path);
    size_t n = strlen(output_folder);
    output_folder[n] = kPathSep;  /* the base name is shorter than Filename */
    output_folder[n + 1] = 0;
    PlatformMakeDir(output_folder);
    /* Nothing the archive names may be reached through a link inside it. */
    PlatformConfineWrites(output_folder);

    snprintf(archive_dir, kPathSize, "%s", Filename);
    CutArchiveDir(archive_dir);

    LoadArchive();
    StartPrefetch();
    for (int32_t i = 0; i < entry_count; i++) {
        ExtractEntry(i);
        /* a signal held while workers name files ahead: what they named
         * after this entry is taken back, then the signal ends the run */
        if (PlatformStopSignalNoted()) {
            ReleaseArchive();
            PlatformEndByStopSignal();
        }
    }
    ReleaseArchive();
    /* one held during the last entry ends the run as it would have */
    PlatformEndByStopSignal();
    return 0;
}
