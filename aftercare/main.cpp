/* main.cpp -- aftercare: the last stage of the suite's setup.
 *
 *   aftercare installation-folder
 *
 * Opens the suite's documentation page, docs\Lumivaneframe.html beneath the
 * installation folder, with the shell program "explorer", waits until that
 * has ended and prints the closing line.  The folder must end with its
 * separator: the page's path is appended to it as it stands.  Further
 * arguments are ignored; no file is touched; the exit code is always 0.
 */
#include <stdio.h>
#include <string.h>

#include "launch.h"
#include "platform.h"
#include "sizes.h"

int main(int argc, char **argv)
{
    char docfile[kPathSize];
    char what[kPathSize];
    static const char kShell[] = "explorer ";

    /* a write past a file size limit fails as on a full disk */
    PlatformIgnoreFileSizeSignal();
    memset(docfile, 0, sizeof docfile);
    snprintf(docfile, sizeof docfile, "docs%cLumivaneframe.html", kPathSep);
    memset(what, 0, sizeof what);
    memcpy(what, kShell, sizeof kShell - 1);

    /* The command line and its NUL must fit the buffer: with the shell's
     * name and the page's path that leaves 479 characters for the folder. */
    size_t shell_len = sizeof kShell - 1;
    size_t doc_len = strlen(docfile);
    size_t room = sizeof what - 1 - shell_len - doc_len;

    if (argc < 2) {
        printf("No installation folder given: the documentation was not opened.\n");
    } else if (strlen(argv[1]) > room) {
        printf("Installation folder longer than %d characters: the documentation was not opened.\n",
               (int)room);
    } else {
        size_t arg_len = strlen(argv[1]);
        memcpy(what + shell_len, argv[1], arg_len);
        memcpy(what + shell_len + arg_len, docfile, doc_len);
        LaunchAndWait(what);
    }

    printf("Cleaning up installation files\n");
    return 0;
}
