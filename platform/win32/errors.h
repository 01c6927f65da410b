/* errors.h -- the system's errors as the C library's errno values, for the
 * messages the programs print with strerror.  Internal to platform/win32.
 */
#ifndef LUMIVANE_WIN32_ERRORS_H
#define LUMIVANE_WIN32_ERRORS_H

#include <windows.h>

/* The errno value of the system error e (GetLastError): ERROR_DISK_FULL
 * is ENOSPC, ERROR_INVALID_NAME EINVAL, and so on; 0 for ERROR_SUCCESS,
 * EIO for one that has no errno of its own. */
int ErrnoOfSystemError(DWORD e);

#endif
