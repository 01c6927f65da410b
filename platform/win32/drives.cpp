/* drives.cpp -- drives, folders and paths on Windows: the C runtime itself. */
#include "platform.h"
#include "ahead.h"

#include <ctype.h>
#include <direct.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

const char kPathSep = '\\';
const int kDrivePrefixLen = 2;
const size_t kLongestPath = MAX_PATH;

int PlatformDriveOf(const char *path)
{
    return toupper((unsigned char)path[0]) - 64;
}

/* The extractor selects the archive's drive and makes the archive's folder
 * current again for every entry, and both are current already from the
 * entry before.  Doing it anyway only reopens the current directory: under
 * Wine three requests to its server each, more than the entry's own file
 * costs when it is small.  So a step that would leave everything as it is
 * is not taken.  The current drive's own directory is the process's, so
 * selecting that drive changes nothing. */
int PlatformSelectDrive(int drive)
{
    if (drive == _getdrive())
        return 0;
    return _chdrive(drive);
}

/* The folder this process last made current, as the system resolved the
 * path then, and the current directory that change left; empty when no
 * change is known.  Only the run's own thread changes directories. */
static char changed_to[MAX_PATH];
static char current_after[MAX_PATH];

/* The same path, resolved to the same folder while the current directory
 * is still the one that change left, would make that folder current again:
 * nothing would change.  The path is resolved as the change would resolve
 * it, by the system's own rule, which is text alone. */
int PlatformChangeDir(const char *dir)
{
    char full[MAX_PATH], now[MAX_PATH];
    DWORD n = GetFullPathNameA(dir, sizeof full, full, NULL);
    bool resolved = n > 0 && n < sizeof full;
    if (resolved && changed_to[0] != 0 && strcmp(full, changed_to) == 0) {
        DWORD m = GetCurrentDirectoryA(sizeof now, now);
        if (m > 0 && m < sizeof now && strcmp(now, current_after) == 0)
            return 0;
    }
    changed_to[0] = 0;
    int result = _chdir(dir);
    if (result == 0 && resolved) {
        DWORD m = GetCurrentDirectoryA(sizeof current_after, current_after);
        if (m > 0 && m < sizeof current_after)
            strcpy(changed_to, full);
    }
    return result;
}

char *PlatformDriveDir(int drive, char *buf, size_t len)
{
    buf[0] = 0;
    if (_getdcwd(drive, buf, (int)len) == NULL) {
        buf[0] = 0;
        return NULL;
    }
    return buf;
}

int PlatformMakeDir(const char *dir)
{
    int result = _mkdir(dir);
    if (result == 0)
        NoteFolderMade(dir);
    return result;
}

int PlatformAbsolutePath(const char *in, char *out, size_t len)
{
    out[0] = 0;
    if (in[0] == 0)
        return 0;
    /* _fullpath resolves against the current directory of the drive the
     * path names, folds "." and "..", and turns forward slashes into
     * backslashes. */
    if (_fullpath(out, in, len) == NULL) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int PlatformIsDrivePath(const char *path)
{
    return isalpha((unsigned char)path[0]) && path[1] == ':' && path[2] == '\\';
}
