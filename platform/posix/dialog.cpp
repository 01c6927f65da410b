/* dialog.cpp -- the open-file dialog on Linux, asked on the terminal.
 *
 * The dialog's title and filter list are shown on standard error, so that
 * standard output carries exactly what the program itself prints, as on
 * Windows.  The answer is read from standard input, one line at a time.  As
 * with the Windows dialog, only an existing file can be chosen: a name that
 * is not one is refused and asked for again.  An empty answer or the end of
 * input is the cancel button.
 */
#include "platform.h"

#include <string.h>
#include <sys/stat.h>

/* Reads one line of at most size - 1 characters into line, without its line
 * feed.  Returns 0 at the end of input, -1 for a line that is too long (it
 * is read to its end and dropped), 1 otherwise. */
static int ReadAnswer(char *line, size_t size)
{
    if (fgets(line, (int)size, stdin) == NULL)
        return 0;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = 0;
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = 0;
        return 1;
    }
    if (feof(stdin))
        return 1;
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        ;
    return -1;
}

int PlatformChooseFile(const char *title, const char *filter, char *file, size_t size)
{
    char answer[512];
    char path[512];

    fflush(stdout);
    fprintf(stderr, "%s\n", title);
    for (const char *p = filter; *p; ) {
        const char *pattern = p + strlen(p) + 1;
        fprintf(stderr, "  %s\n", p);
        if (*pattern == 0)
            break;
        p = pattern + strlen(pattern) + 1;
    }
    for (;;) {
        fprintf(stderr, "File (empty to cancel): ");
        fflush(stderr);
        int got = ReadAnswer(answer, sizeof answer);
        if (got == 0) {
            fprintf(stderr, "\n");
            return 0;
        }
        if (got < 0) {
            fprintf(stderr, "That path is longer than %d characters.\n", (int)sizeof answer - 1);
            continue;
        }
        if (answer[0] == 0)
            return 0;
        struct stat st;
        if (PlatformAbsolutePath(answer, path, sizeof path) != 0 || strlen(path) >= size) {
            fprintf(stderr, "That path is longer than %d characters.\n", (int)size - 1);
            continue;
        }
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "%s\nFile not found. Check the name and try again.\n", path);
            continue;
        }
        memcpy(file, path, strlen(path) + 1);
        return 1;
    }
}
