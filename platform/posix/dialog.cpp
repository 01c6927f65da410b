/* dialog.cpp -- the open-file dialog on Linux.
 *
 * On a desktop (a display, and zenity to be found in PATH) the desktop's own
 * file chooser is shown, zenity --file-selection, with the dialog's title and
 * its filter list.  It is started from an argument list, never through a
 * shell, and what it answers is checked here: only an existing regular file
 * counts.  A name that is none, which the chooser lets through when it is
 * typed, is refused and the chooser is shown again, as the Windows dialog
 * stays open on it.  Cancel (zenity's result 1) is the cancel button.
 *
 * Without a desktop, or when zenity cannot be started or ends on an error of
 * its own, the dialog is asked on the terminal.  Its title and filter list
 * are shown on standard error, so that standard output carries exactly what
 * the program itself prints, as on Windows.  The answer is read from
 * standard input, one line at a time.  As with the Windows dialog, only an
 * existing file can be chosen: a name that is not one is refused and asked
 * for again.  An empty answer or the end of input is the cancel button.
 */
#include "platform.h"

#include <vector>

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


extern char **environ;

enum {
    kArgSize = 512,    /* one argument of the chooser's command */
    kMaxFilters = 8,   /* description and pattern pairs handed to the chooser */
    kNoChooser = -1    /* no desktop chooser: ask on the terminal */
};

/* Nonzero when the answer names an existing regular file by a full path that
 * fits into size bytes; otherwise says why on standard error. */
static int IsChosenFile(const char *path, size_t size)
{
    struct stat st;
    if (strlen(path) >= size) {
        fprintf(stderr, "That path is longer than %d characters.\n", (int)size - 1);
        return 0;
    }
    if (path[0] != '/' || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s\nFile not found. Check the name and try again.\n", path);
        return 0;
    }
    return 1;
}

/* ---- the desktop's chooser ------------------------------------------------ */

static int HaveDisplay(void)
{
    const char *x = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

/* Appends text to out (size bytes, holding *n characters).  Returns 0 when
 * it does not fit. */
static int Append(char *out, size_t size, size_t *n, const char *text)
{
    size_t len = strlen(text);
    if (*n + len >= size)
        return 0;
    memcpy(out + *n, text, len + 1);
    *n += len;
    return 1;
}

/* Writes the chooser's --file-filter argument for one pair into out.  A
 * Windows pattern matches without regard to case and "*.*" matches every
 * name, dot or none; the chooser's patterns are shell patterns, matched
 * with case, so each letter becomes a bracket of its two cases and "*.*"
 * becomes "*".  The patterns of a Windows list are separated by ';', the
 * chooser's by blanks.  Returns 0 when the argument does not fit. */
static int FilterArgument(const char *description, const char *patterns, char *out, size_t size)
{
    size_t n = 0;
    if (!Append(out, size, &n, "--file-filter=") || !Append(out, size, &n, description) ||
        !Append(out, size, &n, " |"))
        return 0;
    const char *p = patterns;
    while (*p) {
        size_t len = strcspn(p, ";");
        if (len > 0 && !Append(out, size, &n, " "))
            return 0;
        if (len == 3 && memcmp(p, "*.*", 3) == 0) {
            if (!Append(out, size, &n, "*"))
                return 0;
        } else {
            for (size_t i = 0; i < len; i++) {
                char c = p[i];
                char piece[5] = {c, 0, 0, 0, 0};
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                    piece[0] = '[';
                    piece[1] = (char)(c | 0x20);
                    piece[2] = (char)(c & ~0x20);
                    piece[3] = ']';
                } else if (c == '[') {
                    memcpy(piece, "[[]", 4);
                }
                if (!Append(out, size, &n, piece))
                    return 0;
            }
        }
        p += len;
        if (*p == ';')
            p++;
    }
    return 1;
}

/* Shows zenity's file chooser once.  Returns 1 with its answer in answer
 * (size bytes, without the line feed), 0 for cancel, kNoChooser when it
 * cannot be started or fails, or when the title or filters do not fit into
 * its arguments. */
static int RunChooser(const char *title, const char *filter, char *answer, size_t size)
{
    char args[kMaxFilters + 1][kArgSize];
    char *argv[kMaxFilters + 4];
    int argc = 0;
    size_t n = 0;

    argv[argc++] = (char *)"zenity";
    argv[argc++] = (char *)"--file-selection";
    if (!Append(args[0], kArgSize, &n, "--title=") || !Append(args[0], kArgSize, &n, title))
        return kNoChooser;
    argv[argc++] = args[0];
    int pairs = 0;
    for (const char *p = filter; *p; ) {
        const char *pattern = p + strlen(p) + 1;
        if (pairs == kMaxFilters || !FilterArgument(p, pattern, args[1 + pairs], kArgSize))
            return kNoChooser;
        argv[argc++] = args[1 + pairs];
        pairs++;
        if (*pattern == 0)
            break;
        p = pattern + strlen(pattern) + 1;
    }
    argv[argc] = NULL;

    int out[2];
    if (pipe(out) != 0)
        return kNoChooser;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid;
    int failed = posix_spawnp(&pid, "zenity", &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed) {
        close(out[0]);
        return kNoChooser;
    }

    /* One line comes back.  Whatever goes past the buffer is read and
     * dropped, so that the chooser never blocks on a full pipe; the answer
     * then fills the buffer and is refused as too long. */
    size_t got = 0;
    int dropped = 0;
    for (;;) {
        char scrap[256];
        int full = got + 1 >= size;
        ssize_t r = read(out[0], full ? scrap : answer + got, full ? sizeof scrap : size - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (full)
            dropped = 1;
        else
            got += (size_t)r;
    }
    close(out[0]);
    answer[got] = 0;

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return kNoChooser;
    }
    if (!WIFEXITED(status))
        return kNoChooser;
    if (WEXITSTATUS(status) == 1)
        return 0;
    if (WEXITSTATUS(status) != 0)
        return kNoChooser;
    if (!dropped && got > 0 && answer[got - 1] == '\n')
        answer[--got] = 0;
    return 1;
}

/* Shows the desktop's chooser until an existing file is chosen or it is
 * cancelled.  Returns 1, 0, or kNoChooser as RunChooser. */
static int ChooseOnDesktop(const char *title, const char *filter, char *file, size_t size)
{
    char answer[kArgSize + 1];
    for (;;) {
        int got = RunChooser(title, filter, answer, sizeof answer);
        if (got != 1)
            return got;
        if (IsChosenFile(answer, size)) {
            memcpy(file, answer, strlen(answer) + 1);
            return 1;
        }
    }
}

/* ---- the terminal ------------------------------------------------------- */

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

static int AskOnTerminal(const char *title, const char *filter, char *file, size_t size)
{
    /* the caller's size bounds what is typed and what it is made into */
    std::vector<char> answer_buffer(size), path_buffer(size);
    char *answer = answer_buffer.data();
    char *path = path_buffer.data();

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
        int got = ReadAnswer(answer, size);
        if (got == 0) {
            fprintf(stderr, "\n");
            return 0;
        }
        if (got < 0) {
            fprintf(stderr, "That path is longer than %d characters.\n", (int)size - 1);
            continue;
        }
        if (answer[0] == 0)
            return 0;
        if (PlatformAbsolutePath(answer, path, size) != 0) {
            fprintf(stderr, "That path is longer than %d characters.\n", (int)size - 1);
            continue;
        }
        if (!IsChosenFile(path, size))
            continue;
        memcpy(file, path, strlen(path) + 1);
        return 1;
    }
}

int PlatformChooseFile(const char *title, const char *filter, char *file, size_t size)
{
    if (HaveDisplay()) {
        int got = ChooseOnDesktop(title, filter, file, size);
        if (got != kNoChooser)
            return got;
    }
    return AskOnTerminal(title, filter, file, size);
}
