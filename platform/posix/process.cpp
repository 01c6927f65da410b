/* process.cpp -- starting a child and waiting for it on Linux.
 *
 * A Windows program is handed one command line; a Linux program is handed
 * an argument list.  The command line is therefore split here as Windows
 * splits it, and never by a shell:
 *
 *   - the program is the first token: up to the first blank, or, when the
 *     line begins with a double quote, up to the next one;
 *   - the rest is split into arguments by the rules of a Windows program's C
 *     runtime: blanks separate, double quotes group, backslashes are
 *     ordinary except before a double quote (2n of them and a quote give n
 *     and open or close the quoting, 2n+1 and a quote give n and a literal
 *     quote, and "" inside quotes is a literal quote).
 *
 * Finding the program.  Windows looks in the caller's own folder, the
 * current directory, the system folders and PATH.  Here a name with a slash
 * is a path, taken as it stands; a bare name is looked for in the folder of
 * the running program, where the suite keeps its own programs side by side,
 * then in PATH, as the shell would.  The current directory is not searched
 * unless PATH names it: on Linux nobody expects a program to run whatever
 * lies in the folder it was started from.
 *
 * "explorer" is the Windows shell program that opens a document.  Linux has
 * none of that name, so when none is found the desktop's opener xdg-open
 * runs in its place, given the rest of the command line whole as its one
 * argument (explorer, too, reads everything after its name as the path).
 *
 * The child gets the caller's environment, current directory, open
 * descriptors (all but close-on-exec ones) and terminal, and stays in the
 * caller's process group, as a console program shares its console.
 */
#include "platform.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum { kLineSize = 512, kMaxArgs = kLineSize / 2 + 2 };

static int IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* Copies the program's name out of the command line into name and returns
 * where the rest begins. */
static const char *TakeProgramName(const char *line, char *name, size_t size)
{
    size_t n = 0;
    while (IsBlank(*line))
        line++;
    if (*line == '"') {
        line++;
        while (*line && *line != '"') {
            if (n + 1 < size)
                name[n++] = *line;
            line++;
        }
        if (*line == '"')
            line++;
    } else {
        while (*line && !IsBlank(*line)) {
            if (n + 1 < size)
                name[n++] = *line;
            line++;
        }
    }
    name[n] = 0;
    return line;
}

/* Splits the rest of a command line into arguments, stored one after the
 * other in buf (size bytes) and listed in args[first..].  Returns the count
 * of entries in args, or -1 when they do not fit.  The text never grows:
 * each argument is at most as long as its source and takes one NUL where
 * the source had at least one separator, so buf needs the line's length
 * plus one. */
static int SplitArguments(const char *s, char *buf, size_t size, char **args, int first)
{
    size_t used = 0;
    int count = first;
    for (;;) {
        while (IsBlank(*s))
            s++;
        if (*s == 0)
            break;
        if (count + 1 >= kMaxArgs)
            return -1;
        args[count++] = buf + used;
        int quoted = 0;
        while (*s && (quoted || !IsBlank(*s))) {
            size_t slashes = 0;
            while (s[slashes] == '\\')
                slashes++;
            if (s[slashes] == '"') {
                size_t keep = slashes / 2;
                if (used + keep >= size)
                    return -1;
                memset(buf + used, '\\', keep);
                used += keep;
                s += slashes;
                if (slashes % 2 == 1) {
                    if (used + 1 >= size)
                        return -1;
                    buf[used++] = '"';
                    s++;
                } else if (quoted && s[1] == '"') {
                    if (used + 1 >= size)
                        return -1;
                    buf[used++] = '"';
                    s += 2;
                } else {
                    quoted = !quoted;
                    s++;
                }
            } else if (slashes > 0) {
                if (used + slashes >= size)
                    return -1;
                memset(buf + used, '\\', slashes);
                used += slashes;
                s += slashes;
            } else {
                if (used + 1 >= size)
                    return -1;
                buf[used++] = *s++;
            }
        }
        if (used + 1 > size)
            return -1;
        buf[used++] = 0;
    }
    args[count] = NULL;
    return count;
}

static int IsProgram(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

/* Joins a folder and a name into out; 0 on success. */
static int JoinPath(char *out, size_t size, const char *dir, size_t dir_len, const char *name)
{
    if (dir_len == 0) {
        dir = ".";
        dir_len = 1;
    }
    int n = snprintf(out, size, "%.*s/%s", (int)dir_len, dir, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* Finds a program named without a folder: the running program's own folder
 * first, then PATH.  Returns 0 with its path in out. */
static int FindProgram(const char *name, char *out, size_t size, int search_own_folder)
{
    if (name[0] == 0)
        return -1;
    if (strchr(name, '/') != NULL) {
        int n = snprintf(out, size, "%s", name);
        return n >= 0 && (size_t)n < size && IsProgram(out) ? 0 : -1;
    }
    if (search_own_folder) {
        char self[PATH_MAX];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len > 0) {
            self[len] = 0;
            char *slash = strrchr(self, '/');
            if (slash && JoinPath(out, size, self, (size_t)(slash - self), name) == 0 && IsProgram(out))
                return 0;
        }
    }
    const char *path = getenv("PATH");
    if (path == NULL)
        path = "/usr/local/bin:/usr/bin:/bin";
    for (const char *p = path;;) {
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (JoinPath(out, size, p, len, name) == 0 && IsProgram(out))
            return 0;
        if (end == NULL)
            break;
        p = end + 1;
    }
    return -1;
}

/* Whether SIGXFSZ was at its default action before
 * PlatformIgnoreFileSizeSignal: a child gets it back so. */
static bool file_size_signal_was_default = false;

void PlatformIgnoreFileSizeSignal(void)
{
    struct sigaction ignore, before;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGXFSZ, &ignore, &before) == 0)
        file_size_signal_was_default = before.sa_handler == SIG_DFL;
}

static void SpawnAndWait(const char *path, char **argv)
{
    pid_t pid;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return;
    if (file_size_signal_was_default) {
        sigset_t reset;
        sigemptyset(&reset);
        sigaddset(&reset, SIGXFSZ);
        posix_spawnattr_setsigdefault(&attr, &reset);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    int failed = posix_spawn(&pid, path, NULL, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
}

void PlatformStartAndWait(char *command_line)
{
    char line[kLineSize];
    char name[kLineSize];
    char program[PATH_MAX];
    char words[kLineSize + 1];
    char *argv[kMaxArgs];

    /* The caller's buffer holds at most 511 characters; a copy keeps the
     * split from reading past it even when it is not terminated. */
    size_t len = strnlen(command_line, kLineSize - 1);
    memcpy(line, command_line, len);
    line[len] = 0;

    const char *rest = TakeProgramName(line, name, sizeof name);
    argv[0] = name;

    if (FindProgram(name, program, sizeof program, 1) == 0) {
        if (SplitArguments(rest, words, sizeof words, argv, 1) < 0)
            return;
        SpawnAndWait(program, argv);
        return;
    }

    if (strcasecmp(name, "explorer") == 0 || strcasecmp(name, "explorer.exe") == 0) {
        while (IsBlank(*rest))
            rest++;
        if (*rest == 0 || FindProgram("xdg-open", program, sizeof program, 0) != 0)
            return;
        char opener[] = "xdg-open";
        snprintf(words, sizeof words, "%s", rest);
        argv[0] = opener;
        argv[1] = words;
        argv[2] = NULL;
        SpawnAndWait(program, argv);
    }
}
