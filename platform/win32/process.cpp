/* process.cpp -- starting a child and waiting for it on Windows.
 *
 * The whole launch lives here rather than in common/launch: the start-up and
 * process-information records are Windows types, and keeping them beside the
 * one CreateProcessA that uses them leaves LaunchAndWait free of them.  The
 * steps are the launch's own: clear the records, start, wait, close. */
#include "platform.h"

#include <string.h>
#include <windows.h>

static_assert(sizeof(STARTUPINFOA) == 68, "the start-up record is 68 bytes on 32-bit Windows");

/* Windows has no limit on the size of a file that ends a program. */
void PlatformIgnoreFileSizeSignal(void)
{
}

void PlatformStartAndWait(char *command_line)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    memset(&si, 0, sizeof si);
    si.cb = 68;
    memset(&pi, 0, sizeof pi);

    /* No application name: the system takes the program from the command
     * line's first token and runs its own search for it.  The child
     * inherits every inheritable handle, the environment, the current
     * directory and the console, and leaves any job of ours. */
    if (CreateProcessA(NULL, command_line, NULL, NULL, TRUE, CREATE_BREAKAWAY_FROM_JOB,
                       NULL, NULL, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}
