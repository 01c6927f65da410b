/* drives.cpp -- drives, folders and paths on Windows: the C runtime itself. */
#include "platform.h"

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

int PlatformSelectDrive(int drive)
{
    return _chdrive(drive);
}

int PlatformChangeDir(const char *dir)
{
    return _chdir(dir);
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
    return _mkdir(dir);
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
