/* native.h -- the few calls of Windows' native layer (ntdll) that the
 * platform code needs in a form the Win32 calls do not give: a positioned
 * read that posts nothing to a completion port, a hard link made through a
 * handle, and a volume's free space asked of a handle.  Each is looked up
 * once, on first use.  Internal to platform/win32. */
#ifndef LUMIVANE_WIN32_NATIVE_H
#define LUMIVANE_WIN32_NATIVE_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

namespace native {

typedef LONG Status;  /* an NTSTATUS: 0 is success */

/* Reads up to len bytes at offset through a handle opened for synchronous
 * use, as ReadFile with an OVERLAPPED record does, and puts the number read
 * in *got (0 at the end of the file).  ReadFile with a record also asks
 * for a completion message on every read, for a port the handle might be
 * bound to; none of ours is, and under Wine that message is a request to
 * its server each time. */
Status ReadAt(HANDLE handle, void *buf, ULONG len, uint64_t offset, ULONG *got);

/* Gives the file open as handle the further name name (name_bytes bytes of
 * UTF-16): a full native path ("\??\C:\...") when folder is NULL, else a
 * name in the folder open as folder.  Never replaces what has that name
 * already. */
Status LinkInto(HANDLE handle, HANDLE folder, const WCHAR *name, ULONG name_bytes);

/* The bytes free to this user on the volume of the file or folder open as
 * handle; false when the system does not say. */
bool FreeBytes(HANDLE handle, uint64_t *free);

/* Link failures that hold for every later file: the volume has no hard
 * links, or none between these folders, or the system will not link a
 * file that goes with its handle. */
bool RefusedOnVolume(Status s);

}  // namespace native

#endif
