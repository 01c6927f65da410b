/* ahead.h -- what the files written ahead (ahead.cpp) learn from the rest
 * of the Windows platform code.  Internal to platform/win32. */
#ifndef LUMIVANE_WIN32_AHEAD_H
#define LUMIVANE_WIN32_AHEAD_H

/* Called by PlatformMakeDir when it has made the folder dir (a path as it
 * was given): a folder this process made takes what its parent gives its
 * files, so a file written ahead may be named there without asking the
 * folder.  Any thread. */
void NoteFolderMade(const char *dir);

#endif
