/* launch.cpp -- LaunchAndWait.
 *
 * The start itself is the platform's (PlatformStartAndWait): on Windows the
 * start-up and process-information records, CreateProcessA, the wait and the
 * closing of both handles sit there together, since they are Windows types
 * from one call.  What is left here is what both platforms need first.
 */
#include "launch.h"

#include <stdio.h>

#include "platform.h"

void LaunchAndWait(char *command_line)
{
    /* The child writes to the same output.  When that is a file or a pipe
     * our own lines still sit in the buffer, and would land after the
     * child's. */
    fflush(stdout);
    PlatformStartAndWait(command_line);
}
