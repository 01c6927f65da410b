/* floor_io.h -- the few file calls the benchmark's floors make.
 *
 * One file per system implements them (floor_io_posix.cpp with the POSIX
 * calls, floor_io_win32.cpp with the C runtime's _open, _read and _mkdir),
 * and CMake picks one, so that floor.cpp is the same program on both builds.
 * Each is the plainest call the system has for the job: the floor's time
 * is what the work itself costs there.
 */
#ifndef FLOOR_IO_H
#define FLOOR_IO_H

#include <stddef.h>
#include <stdint.h>

/* The archive opened for reading, in binary mode; -1 if it cannot be. */
int OpenArchive(const char *path);

/* Reads exactly len bytes at offset; false on any shortfall. */
bool ReadAt(int fd, void *buf, size_t len, uint64_t offset);

void CloseArchive(int fd);

/* Makes one folder; one that is there already is no failure (nor is any
 * other: a missing folder shows when its file cannot be written). */
void MakeFolder(const char *path);

/* Creates or truncates the file and writes data to it with one write;
 * false if it cannot be created or written whole. */
bool WriteWholeFile(const char *path, const void *data, size_t len);

/* The parallel floor's two more calls. */

/* Creates the file only when no file of that name exists (O_CREAT|O_EXCL,
 * CREATE_NEW on Windows) and writes data to it with one write; false if it
 * exists already, cannot be created or is not written whole. */
bool CreateNewFile(const char *path, const void *data, size_t len);

/* How many processors this process may run on (its affinity mask), at
 * least 1. */
int UsableProcessors(void);

#endif
