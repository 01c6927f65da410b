/* window.h -- a console window that stays open until its last lines are
 * read.
 *
 * Started by a double-click, a Windows console program has a window of its
 * own that closes the moment it ends, and its last line -- an error, most
 * often -- is gone before anyone reads it.  Started from a prompt or a
 * script, or with its output going elsewhere, it has none of its own.
 */
#ifndef LUMIVANE_WINDOW_H
#define LUMIVANE_WINDOW_H

/* When the program's window closes as it ends (PlatformConsoleClosesAtEnd),
 * has it say "Press Enter to close this window." at its end, however it
 * ends by exit or a return from main, and wait for Enter.  Otherwise does
 * nothing: the output is as it always is. */
void KeepWindowUntilRead(void);

#endif
