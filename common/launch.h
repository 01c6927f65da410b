/* launch.h -- starting a child program and waiting for it
 *
 * Shared by preflight, which hands over to the suite's installer, and
 * aftercare, which opens the documentation.
 */
#ifndef LUMIVANE_LAUNCH_H
#define LUMIVANE_LAUNCH_H

/* Starts the command line in command_line (a kPathSize buffer: the program's
 * name, then its arguments, exactly as composed by the caller) as a child
 * that shares the caller's handles, environment, current directory and
 * console, and returns once that child has ended, however long it runs.  A
 * child that cannot be started is not reported: the call returns at once.
 * Whatever the caller printed before the call reaches its output before
 * anything the child prints. */
void LaunchAndWait(char *command_line);

#endif
