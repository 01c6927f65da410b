/* interrupt.h -- the files to remove when the process is interrupted: the
 * bookkeeping both platforms share (interrupt.cpp), and the part each does
 * its own way (the handler: a signal handler on Linux, a console control
 * handler on Windows).  Internal to platform/. */
#ifndef LUMIVANE_PLATFORM_INTERRUPT_H
#define LUMIVANE_PLATFORM_INTERRUPT_H

#include <stddef.h>
#include <stdio.h>

/* Puts path in slot (NULL empties it), the handler installed first.  To be
 * called between HoldInterrupts and LetInterrupts when the file was just
 * made, so that no interruption falls between the two. */
void SetInterruptFile(int slot, const char *path);

/* The handler's part: removes every file in a slot with remove, which must
 * be safe to call there (unlink; DeleteFileA). */
void RemoveInterruptFiles(void (*remove)(const char *path));

/* The handler's part, after the removal: says the note of
 * PlatformSetInterruptNote with say, which must be safe to call there
 * (write; WriteFile), and freezes it. */
void SayInterruptNote(void (*say)(const char *text, size_t n));

/* Each platform's own: installs its handler (once; harmless again; on
 * Windows the first HoldInterrupts does it), and holds back an
 * interruption for a moment, and lets it come.  From the moment the
 * handler starts removing, HoldInterrupts waits for the end of the
 * process.  A hold is never nested: a thread holding waits for no one. */
void InstallInterruptHandler(void);
void HoldInterrupts(void);
void LetInterrupts(void);

/* Each platform's own: the new file of PlatformCreateTempBeside, which
 * puts it in its slot. */
FILE *CreateTempBeside(const char *target, char *temp, size_t len);

#endif
