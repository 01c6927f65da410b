/* platform.h -- the one seam between the Lumivane tools and the operating system
 *
 * The programs are written against Windows' way of seeing files: a drive
 * letter, a current directory per drive, backslash separators, a registry,
 * a modal open-file dialog.  Everything they ask of the system goes through
 * the flat set of calls below, and nothing else in the programs knows which
 * system it runs on.  The build picks one implementation:
 *
 *   platform/win32/   thin: each call is the Windows API or the C runtime
 *                     call of the same meaning.
 *   platform/posix/   the Linux stand-ins, one file per thing stood in for
 *                     (drives and folders, the dialog, the registry store,
 *                     processes), giving the same results with native paths.
 *
 * Paths handed in and out are always in the platform's own form: on Windows
 * "C:\dir\file", on Linux "/dir/file".  Archive entry names use the
 * backslash on every platform; the programs turn it into kPathSep where
 * they compose a path.
 */
#ifndef LUMIVANE_PLATFORM_H
#define LUMIVANE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The character that separates folders in a native path. */
extern const char kPathSep;

/* How many characters of an absolute path name its drive: 2 on Windows
 * ("C:"), 0 on Linux, which has one tree and so one drive that needs no
 * name.  What follows the prefix is the directory on that drive. */
extern const int kDrivePrefixLen;

/* ---- Drives and folders ------------------------------------------------ */

/* The drive number of an absolute path: 1 for A, 2 for B, 3 for C and so on.
 * The result is meant for PlatformSelectDrive and PlatformDriveDir only. */
int PlatformDriveOf(const char *path);

/* Makes the drive the current one; its own current directory becomes the
 * process's.  Returns 0 on success. */
int PlatformSelectDrive(int drive);

/* Changes the current directory.  On Windows a path without a drive is taken
 * on the current drive, from its root when it begins with a backslash.
 * Returns 0 on success; an empty path fails and changes nothing. */
int PlatformChangeDir(const char *dir);

/* Reads the current directory of a drive (0: the current drive) into buf,
 * with no trailing separator except at a root.  Returns buf, or NULL when it
 * does not fit into len bytes (buf then holds an empty string). */
char *PlatformDriveDir(int drive, char *buf, size_t len);

/* Makes one folder, whose parent must exist.  Returns 0 on success; fails
 * when the folder exists already.  A run of separators inside a relative
 * path counts as one. */
int PlatformMakeDir(const char *dir);

/* Turns a path given by a user (relative, a bare file name, or already
 * absolute) into an absolute one in out, resolved against the current
 * directory.  Returns 0 on success, -1 when the result would not fit into
 * len bytes (out then holds an empty string).  An empty path stays empty. */
int PlatformAbsolutePath(const char *in, char *out, size_t len);

/* Nonzero when an absolute path has the form the extractor's drive steps
 * need: a drive letter, a colon and a backslash on Windows (so not a network
 * path), a leading slash on Linux. */
int PlatformIsDrivePath(const char *path);

/* ---- Files ------------------------------------------------------------- */

/* 64-bit seek and tell on a stdio stream: archives reach 4 GiB, past what a
 * 32-bit long can address.  Seek returns 0 on success; tell returns -1 on
 * failure. */
int PlatformSeek(FILE *stream, int64_t offset, int whence);
int64_t PlatformTell(FILE *stream);

/* ---- The open-file dialog ---------------------------------------------- */

/* Lets the user choose one existing file.  title is the dialog's title;
 * filter is a list of description and pattern pairs, each NUL-terminated,
 * the list ended by an empty string.  On success the full path of the
 * chosen file is in file (size bytes) and the result is nonzero; 0 means
 * the user cancelled or no dialog could be shown. */
int PlatformChooseFile(const char *title, const char *filter, char *file, size_t size);

#endif
