/* drives.cpp -- drives, folders and paths on Linux.
 *
 * Linux has one tree where Windows has a tree per drive.  The tools' drive
 * steps map onto it like this: every drive number names that one tree, so
 * selecting a drive changes nothing, and the current directory of any
 * drive is the process's current directory.  An absolute path has no drive
 * prefix (kDrivePrefixLen is 0): what follows the prefix, the whole path,
 * is the directory on the drive.  The separator is the slash, and the
 * kernel already reads a run of slashes as one, as the tools expect.
 */
#include "platform.h"

#include <limits.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char kPathSep = '/';
const size_t kLongestPath = PATH_MAX;
const int kDrivePrefixLen = 0;

int PlatformDriveOf(const char *path)
{
    (void)path;
    return 1;
}

int PlatformSelectDrive(int drive)
{
    (void)drive;
    return 0;
}

/* The current directory as the kernel last reported it.  Only
 * PlatformChangeDir changes the current directory, so the report holds until
 * the next change: the extractor reads it once for every folder it makes,
 * and the kernel need only be asked once for every entry. */
static char cwd_report[4096];
static int cwd_reported;

/* The extractor makes the archive's directory current again for every
 * entry.  Only this call changes the current directory, and everything
 * beneath the output folder is reached from that folder's own descriptor
 * (confine.cpp), not through the current directory: a change to the path
 * it changed to last is left out, and with it a new report of the
 * directory. */
static char changed_to[4096];
static int changed;

int PlatformChangeDir(const char *dir)
{
    if (changed && strcmp(dir, changed_to) == 0)
        return 0;
    cwd_reported = 0;
    changed = 0;
    int result = chdir(dir);
    if (result == 0 && strlen(dir) < sizeof changed_to) {
        memcpy(changed_to, dir, strlen(dir) + 1);
        changed = 1;
    }
    return result;
}

char *PlatformDriveDir(int drive, char *buf, size_t len)
{
    (void)drive;
    if (!cwd_reported && getcwd(cwd_report, sizeof cwd_report) != NULL)
        cwd_reported = 1;
    size_t n = strlen(cwd_report);
    if (!cwd_reported || n >= len) {
        if (len > 0)
            buf[0] = 0;
        return NULL;
    }
    memcpy(buf, cwd_report, n + 1);
    return buf;
}

/* PlatformMakeDir is in confine.cpp: beneath the output folder it makes
 * the folder without following links. */

/* Appends the levels of src to out (len bytes, already holding an absolute
 * path), leaving out empty and "." levels, so that "./pak0.dat" is shown as
 * the user means it.  ".." is kept: with symbolic links only the kernel
 * knows where it leads.  A path that ends in a slash or a "." still ends in
 * a slash: it names a folder.  Returns -1 when the result does not fit. */
static int AppendFolded(char *out, size_t len, const char *src)
{
    size_t n = strlen(out);
    size_t srclen = strlen(src);
    int folder = srclen > 0 && (src[srclen - 1] == '/' ||
                               (src[srclen - 1] == '.' && (srclen == 1 || src[srclen - 2] == '/')));
    const char *p = src;
    while (*p) {
        while (*p == '/')
            p++;
        const char *level = p;
        while (*p && *p != '/')
            p++;
        size_t l = (size_t)(p - level);
        if (l == 0 || (l == 1 && level[0] == '.'))
            continue;
        if (out[n - 1] != '/') {
            if (n + 1 >= len)
                return -1;
            out[n++] = '/';
        }
        if (n + l >= len)
            return -1;
        memcpy(out + n, level, l);
        n += l;
    }
    if (folder && out[n - 1] != '/') {
        if (n + 1 >= len)
            return -1;
        out[n++] = '/';
    }
    out[n] = 0;
    return 0;
}

int PlatformAbsolutePath(const char *in, char *out, size_t len)
{
    if (len == 0)
        return -1;
    out[0] = 0;
    if (in[0] == 0)
        return 0;
    if (in[0] == '/') {
        out[0] = '/';
        out[1] = 0;
    } else if (getcwd(out, len) == NULL) {
        out[0] = 0;
        return -1;
    }
    if (AppendFolded(out, len, in) != 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int PlatformIsDrivePath(const char *path)
{
    return path[0] == '/';
}
