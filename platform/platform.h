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

/* Plain C linkage: the seam is a flat list of calls, and a test can wrap one
 * at link time. */
extern "C" {

/* The character that separates folders in a native path. */
extern const char kPathSep;

/* The longest path the system opens, in characters with its NUL: 260 on
 * Windows (MAX_PATH, through the ANSI calls the programs use), 4096 on
 * Linux. */
extern const size_t kLongestPath;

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

/* Opens an existing regular file for binary input, as fopen(path, "rb")
 * would.  Anything else -- a folder, a FIFO, a socket, a device -- gives
 * NULL at once, without blocking and without being read from, as does a
 * file that cannot be opened. */
FILE *PlatformOpenForReading(const char *path);

/* Confines what the program writes beneath folder (a path relative to the
 * current directory, or absolute), which must exist.  From then on, a path
 * given to PlatformMakeDir, PlatformOpenForWriting or PlatformRemoveFile
 * that begins with folder is followed level by level from the folder as it
 * was at this call: no level beneath it, and not the last one, may be a
 * symbolic link, so a link left inside the folder cannot lead a write out
 * of it.  The folder itself may be a link: that was the user's choice.
 * Paths that do not begin with folder are used as they are.  On Windows
 * this changes no write; the folder is remembered for the files written
 * ahead.  Returns 0 on success. */
int PlatformConfineWrites(const char *folder);

/* Opens a file for binary writing, creating it or cutting it to length 0,
 * as fopen(path, "wb") would, but never through a symbolic link beneath the
 * confining folder (above) and never on anything but a regular file (a
 * named pipe would block).  On failure returns NULL and sets *through_link
 * to nonzero when the refusal was for a link, to 0 otherwise. */
FILE *PlatformOpenForWriting(const char *path, int *through_link);

/* Removes a file, by the same rules.  Returns 0 on success. */
int PlatformRemoveFile(const char *path);

/* Creates the file a program writes first and names only once it is
 * whole: a new file for binary writing in the folder of path, by the same
 * rules as PlatformOpenForWriting (never through a symbolic link beneath
 * the confining folder), under a name nothing has yet that shows what it
 * is (".NAME.XXXXXXXX.tmp" beside NAME) and readable by its owner alone
 * (Linux).  Its path goes to temp (len bytes), and to slot of
 * PlatformRemoveOnInterrupt as PlatformCreateTempBeside puts it.  NULL when
 * none can be made, *through_link set when a link was the reason. */
FILE *PlatformCreateTempFor(const char *path, char *temp, size_t len, int *through_link, int slot);

/* Gives the closed file temp (from PlatformCreateTempFor for path) the
 * name path, in one step, by the same rules, with the permissions a new
 * file gets: replacing what has the name when replace is nonzero, and
 * otherwise only where nothing has it (-1 with *exists set, temp left as
 * it was).  Returns 0 on success. */
int PlatformPlaceFile(const char *temp, const char *path, int replace, int *exists);

/* Closes a stream that was opened for writing and says whether all that
 * was given to it reached the file: 0 when every write, the last flush and
 * the close itself succeeded; -1 otherwise, errno then saying why.  A
 * stream whose error flag is set counts as failed even where fwrite
 * reported every byte taken (an unbuffered stream can), and a flush that
 * fails counts even where fclose alone would not say so (the Windows C
 * runtime's does not).  The stream is closed either way. */
int PlatformCloseWritten(FILE *stream);

/* Why the write, flush or close of stream that just failed failed, as an
 * errno value (for strerror), called at once after the failure.  On Linux
 * it is errno.  On Windows the C runtime maps only some of the system's
 * errors and leaves EINVAL (or nothing) for the others: where it did, the
 * system's own error of the failed call is mapped here (ERROR_DISK_FULL
 * is ENOSPC), and a write the system took only in part, on a volume
 * without room left, is ENOSPC too; one that names nothing is EIO. */
int PlatformWriteFailure(FILE *stream);

/* 64-bit seek and tell on a stdio stream: archives reach 4 GiB, past what a
 * 32-bit long can address.  Seek returns 0 on success; tell returns -1 on
 * failure. */
int PlatformSeek(FILE *stream, int64_t offset, int whence);
int64_t PlatformTell(FILE *stream);

/* ---- File names as the system reads them ------------------------------ */

/* Whether the system reads file names as Windows does: 1 on Windows, where
 * two names that differ only in letter case (as PlatformFoldNameCase folds
 * it) are one file, a level's trailing dots and blanks are trimmed away and
 * " * < > ? | and the control characters are refused; 0 on Linux, where a
 * name is its bytes (only "/" and NUL are not a name's). */
int PlatformWindowsFileNames(void);

/* Folds the letters of length bytes of text in place to lowercase, as
 * Windows folds a file name's letters in the ANSI code page, where the game
 * and unpacker.exe read an archive's names: two names are one file on
 * Windows when their folded bytes (and separators) are the same.  Windows:
 * the system's own folding (CharLowerBuffA), so in the code page the
 * machine uses.  Linux: Windows-1252's, the code page of western Europe
 * (name_case.h), byte for byte: the archive's names are read as that code
 * page's bytes wherever they were made, so UTF-8 bytes are folded as the
 * Windows-1252 characters they are there.  A byte that is no letter, or a
 * letter the code page has in one case only, is left as it is. */
void PlatformFoldNameCase(char *text, size_t length);

/* ---- Archives written whole -------------------------------------------- */
/* What a program that writes a whole archive needs: a folder tree listed as
 * it is, files of any size read from several threads at once, and a new
 * file that replaces the old one only once it is complete and on disk. */

/* The kinds of what lies in a folder, as PlatformListTree and PlatformPathKind
 * report them.  kTreeNotAnsi (Windows) is a file or folder whose name has no
 * spelling in the ANSI code page, so that a program working through the
 * ANSI calls could not open it. */
enum { kTreeMissing, kTreeFile, kTreeFolder, kTreeLink, kTreeOther, kTreeUnreadable, kTreeNotAnsi,
       kTreeLoop, kTreeOutside, kTreeBroken };

/* Called once for every file, folder, link or other thing beneath the folder
 * given to PlatformListTree.  relative is its path from that folder, levels
 * split by kPathSep.  size is a file's length in bytes (64 bits); for a
 * folder, the number of things it holds (0: empty).  A folder comes after
 * what it holds; the order within a folder is the system's. */
typedef void (*PlatformTreeVisitor)(void *context, const char *relative, int kind, uint64_t size);

/* Walks the whole tree beneath folder.  Without follow_links, a symbolic
 * link is reported as kTreeLink and not entered.  With it, a link is taken
 * for what it points to -- a file (reported as one, under the link's path)
 * or a folder, walked in its turn -- as long as that lies inside folder;
 * one that leads outside it is reported as kTreeOutside, and one that
 * leads to a folder it lies in (it would go round for ever) as kTreeLoop,
 * neither followed; one whose target does not exist is kTreeBroken (Linux;
 * Windows reports it as kTreeUnreadable).  A folder beneath it that cannot
 * be listed is reported as kTreeUnreadable.  Returns 0, or -1 when folder itself cannot be
 * listed (on Windows, also when its path holds a wildcard character). */
int PlatformListTree(const char *folder, int follow_links, PlatformTreeVisitor visit, void *context);

/* What the symbolic link at path points to, as it is written in it, into
 * out (len bytes).  Returns 0, or -1 where it is no link, it does not fit,
 * or the system does not say (Windows). */
int PlatformLinkTarget(const char *path, char *out, size_t len);

/* The kind of what path names, the last level not followed when it is a
 * link; *size as for PlatformListTree (may be NULL).  On Windows a path
 * that holds a wildcard character (* or ?) names nothing (kTreeMissing):
 * no name there may hold one, and it is never taken for a pattern that
 * matches another file. */
int PlatformPathKind(const char *path, uint64_t *size);

/* The path with every symbolic link and every "." and ".." resolved, made
 * absolute.  The last level need not exist (it is then appended as it is).
 * Returns 0, or -1 when the result does not fit or the folder above the
 * last level does not exist. */
int PlatformResolvePath(const char *in, char *out, size_t len);

/* Reading at an offset: a way into a file open for reading, for
 * positioned reads from any thread, several at once.  Its reads never move
 * the position of the stream it was made from (on Windows it has a handle
 * of its own), so the stream may still be read through stdio after a
 * seek.  NULL when none can be made.  Closed before the stream is. */
typedef struct PlatformReader PlatformReader;
PlatformReader *PlatformOpenReader(FILE *stream);

/* Reads up to n bytes at offset into buf, in as few calls to the system as
 * it takes.  Returns how many came: fewer than n only at the end of the
 * file or on an error. */
size_t PlatformReadAt(PlatformReader *reader, uint64_t offset, void *buf, size_t n);

void PlatformCloseReader(PlatformReader *reader);

/* Creates a new, empty file for binary writing in the folder of target,
 * named after it with a unique ending, never one that exists already, and
 * readable by its owner only (Linux).  Its path goes to temp (len bytes),
 * and to slot of PlatformRemoveOnInterrupt (-1: none) with no moment
 * between in which an interruption could leave the file behind.  Returns
 * NULL when none can be made. */
FILE *PlatformCreateTempBeside(const char *target, char *temp, size_t len, int slot);

/* Makes a scratch file in the folder of target that no one else sees and
 * that the system removes itself when the process ends, however it ends:
 * *write appends to it, *read is for a PlatformReader (from any thread,
 * also while *write appends).  Returns 0, or -1 when none can be made. */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read);

/* Flushes the stream and has the system put its data on the disk, so that
 * a rename that follows cannot leave a file whose data were lost.  Returns
 * 0 on success. */
int PlatformFlushToDisk(FILE *stream);

/* Asks the system to start putting what was written to the stream so far
 * on the disk, without waiting for it, so that PlatformFlushToDisk at the
 * end has little left to wait for.  Changes nothing a reader sees. */
void PlatformStartWriteback(FILE *stream);

/* Renames from to to, replacing to when it exists, in one step: a reader of
 * to sees the old file or the new one, never a part.  Both lie in one
 * folder.  Returns 0 on success. */
int PlatformReplaceFile(const char *from, const char *to);

/* Gives the new file open as stream (made by PlatformCreateTempBeside, so
 * that only its owner may read it while it fills) what target has, before
 * it takes target's place: target's owner and group where the system
 * allows it (on Linux, root may give a file to anyone; others keep a group
 * they belong to), and target's permissions -- without the set-ID bits
 * when the owner could not be kept.  Where there is no target yet, the
 * permissions a new file would get.  Returns 0 when all was kept, -1 when
 * the owner or group could not be (the permissions are set all the same).
 * On Windows the new file has what its folder gives, and this does
 * nothing. */
int PlatformKeepOwnerAndMode(FILE *stream, const char *target);

/* Files that are removed when the process is interrupted (Ctrl-C, a
 * terminal closed, a request to end) before it ends by itself.  slot is 0
 * to kInterruptSlots - 1; NULL empties a slot.  The program then ends as the
 * interruption would have ended it: on Linux by the signal itself (SIGINT,
 * SIGTERM, SIGHUP, SIGQUIT), on Windows with the status of a Ctrl-C
 * (STATUS_CONTROL_C_EXIT, 0xC000013A) whatever the console's event.
 *
 * The removal and the end are one step: from the moment the removal
 * begins no new file of this kind is made (a thread about to make one
 * waits for the end), so a file started just after the last one was
 * removed cannot stay behind.  On Linux only the program's first thread
 * takes these signals: every other thread is started between
 * PlatformBeginThreadStarts and PlatformEndThreadStarts (below). */
enum { kInterruptSlots = 4 };
void PlatformRemoveOnInterrupt(int slot, const char *path);

/* The line said on standard error when the program is interrupted, once
 * the files of PlatformRemoveOnInterrupt are removed and before it ends:
 * what the interruption left, in the program's words ("kdat: interrupted
 * after 1,204 of 4,000 entries; ..."); NULL or "" says nothing.  Cheap
 * enough to be set again for every entry (no call to the system but the
 * first); a text is cut to kInterruptNoteSize - 2 bytes, and a newline
 * ends it.  To be set from one thread only. */
enum { kInterruptNoteSize = 1024 };
void PlatformSetInterruptNote(const char *text);

/* ---- Working ahead on other threads ------------------------------------ */

/* Writing a file ahead of its turn.  A worker writes an entry's bytes into
 * a file that has no name yet, in the confining folder (see
 * PlatformConfineWrites); the run's own thread later gives it its name, in
 * entry order, or drops it.  An unnamed file is nothing anyone can see in
 * a folder, and it goes with its descriptor however the process ends, so
 * what the run leaves on disk is what it would leave writing every file
 * itself.  Windows has no such file; there it is one that the system
 * removes with its handle, under a temporary name beside the confining
 * folder, where no entry's path leads, and naming it gives it the entry's
 * name as a second one (a hard link), the temporary name going with the
 * handle.
 *
 * PlatformWriteAhead may be called from any thread; path is the name the
 * file is to have, beneath the confining folder.  The file is written only
 * when keep_free bytes stay free on the disk beyond it.  Returns NULL when
 * it was not written: the file system cannot name it later (no unnamed
 * files, no hard links), the ordinary open would reach that path another
 * way (on Windows: a last level it rewrites, a path too long for the ANSI
 * calls), the size is over the process's file size limit (the run's own
 * write is the one that must meet it), there is not the room, or the file
 * could not be written whole.  *write_failed is then nonzero in the last
 * case only: the file held disk space for a while. */
typedef struct PlatformAheadFile PlatformAheadFile;
PlatformAheadFile *PlatformWriteAhead(const char *path, const void *data, size_t size,
                                      uint64_t keep_free, int *write_failed);

/* PlatformWriteAhead with the bytes taken from the archive by the system
 * itself: the size bytes at offset of the reader's file, copied into the
 * new file without passing through the caller's memory (Linux:
 * copy_file_range, within the kernel).  The file's contract is
 * PlatformWriteAhead's.  Returns NULL with *outcome:
 *   kAheadNotWritten   as PlatformWriteAhead's NULL: nothing written, the
 *                      run's thread writes the file in its turn;
 *   kAheadWriteFailed  the disk refused the bytes (as *write_failed);
 *   kAheadCannotCopy   the system copies nothing so between these files
 *                      (another file system, a kernel without the call,
 *                      a file it cannot copy from), or the copy came
 *                      short: nothing is left of it, and the bytes may be
 *                      read and written with PlatformWriteAhead instead.
 *                      Windows answers this always.
 * The file's bytes are the archive's as they are when copied: the caller
 * has checked that they lie inside it. */
enum { kAheadNotWritten = 1, kAheadWriteFailed = 2, kAheadCannotCopy = 3 };
PlatformAheadFile *PlatformCopyAhead(const char *path, PlatformReader *reader, uint64_t offset, size_t size,
                                     uint64_t keep_free, int *outcome);

/* The run's thread: gives the file the name path, by the same rules as
 * PlatformOpenForWriting, when that name is free and the file is then the
 * one the ordinary open would have made there (the same owner, group and
 * permissions; on Windows the same attributes and inherited access
 * entries).  A name taken in another letter case, where the system ignores
 * case, is taken.  Returns 0 when the file has its name; -1 otherwise, with
 * nothing changed on disk: the name is then written the ordinary way.
 * Either way the file is dropped. */
int PlatformNameAhead(PlatformAheadFile *file, const char *path);

/* Closes a file written ahead; one that has no name is gone with it. */
void PlatformDropAhead(PlatformAheadFile *file);

/* The run's thread: a new file for path, beneath the confining folder,
 * that has no name yet, as PlatformWriteAhead makes one but written by the
 * caller through *stream, size bytes.  PlatformCloseWritten closes the
 * stream (and says whether every byte reached the file); the file is then
 * named by PlatformNameAhead or dropped by PlatformDropAhead.  So a file
 * the run writes itself appears only whole, under its own name, and never
 * under another: no temporary name to remove however the run ends.  NULL
 * (nothing made) where it cannot be named at path later, as
 * PlatformNameAhead would refuse, or the size is over the process's file
 * size limit: the caller then writes through a temporary name. */
PlatformAheadFile *PlatformStartUnnamed(const char *path, uint64_t size, FILE **stream);

/* Any thread, out of turn: gives the file written ahead the name path
 * where no file, folder or link has it yet, making the folders on its way
 * that are missing (never through a link), when the file is then the one
 * the ordinary open would have made there.  The name is given by a link
 * that never replaces, so the file has it whole or not at all, however
 * the process ends.  Bit i of *made is set for each level i of path's
 * folders (0: the first beneath the confining folder) that this call
 * made, whether or not the file got its name.  Returns 0 when the file
 * has its name (drop it then: its descriptor is closed); -1 otherwise,
 * the file still unnamed for the run's thread to name or drop.  On
 * Windows the name is the file's second one, as PlatformNameAhead gives
 * it, read from the confining folder's full path. */
int PlatformNameAheadNew(PlatformAheadFile *file, const char *path, uint64_t *made);

/* The calling thread is done naming files ahead: what it kept for its
 * next file (a folder's descriptor) is given back.  Each thread that
 * called PlatformNameAheadNew calls it before it ends. */
void PlatformEndNamingAhead(void);

/* The run's thread, after its workers have ended: takes back what
 * PlatformNameAheadNew gave path -- the file, when remove_file, and the
 * folder levels whose bits are set in folders, deepest first, each only
 * when empty.  Returns 0 when all of it is gone (a part already gone
 * counts as gone), -1 otherwise. */
int PlatformUndoAhead(const char *path, int remove_file, uint64_t folders);

/* While files are named out of turn, a signal that would end the process
 * (an interrupt, a hang-up, a termination, a closed pipe) must not end it
 * before they are taken back.  PlatformHoldStopSignals makes such a
 * signal only noted; PlatformStopSignalNoted says whether one was (its
 * number, 0 none), and PlatformEndByStopSignal, once the run has taken
 * back what it must, ends the process by that signal as it would have
 * ended.  On Windows the console's events are held (Ctrl-C, Ctrl-Break,
 * a closing console: Noted is the event's number plus one), and the
 * process then ends as an interrupted one does. */
void PlatformHoldStopSignals(void);
int PlatformStopSignalNoted(void);
void PlatformEndByStopSignal(void);
/* Gives the signals back their actions from before the hold, once nothing
 * is named out of turn after all; one noted meanwhile then ends the
 * process as it would have. */
void PlatformLetStopSignals(void);

/* Lowers the calling thread's priority below the process's other threads,
 * so that a worker gives way to the thread it works for whenever that one
 * can run: the workers fill what processor time the writer leaves.  Best
 * effort: nothing happens where it cannot be done. */
void PlatformLowerThreadPriority(void);

/* How many processors this process may run on (its affinity mask, which a
 * user can narrow), at least 1. */
int PlatformProcessorCount(void);

/* A worker thread running run(arg), on a stack of stack_bytes that is the
 * thread's own and goes back to the system when the thread is joined:
 * the C library keeps the stacks of its own ended threads for later ones,
 * in the address space, where a limit on it (ulimit -v) would then refuse
 * the program memory it would have had without the workers.  NULL when
 * the thread cannot be started.  Joined once. */
typedef struct PlatformThread PlatformThread;
PlatformThread *PlatformStartThread(void (*run)(void *arg), void *arg, size_t stack_bytes);
void PlatformJoinThread(PlatformThread *thread);

/* Keeps the interruptions of PlatformRemoveOnInterrupt away from the
 * threads the calling thread starts between the two calls: on Linux the
 * signals are held back on the calling thread meanwhile, and a new thread
 * is born with them held back for its whole life, so that they always
 * come to the program's first thread, the one that makes the files to
 * remove (a signal that comes meanwhile waits for the end of the pair).
 * Every thread the programs start goes through them; PlatformStartThread
 * does so itself.  Pairs may nest.  On Windows, where the console's
 * handler runs on a thread of its own, they do nothing. */
void PlatformBeginThreadStarts(void);
void PlatformEndThreadStarts(void);

/* ---- Memory ------------------------------------------------------------ */

/* Lets blocks that are allocated and released one entry after another reuse
 * the same memory, so that at most the largest entry's blocks are held at
 * once and a block costs no fresh pages when a released one can hold it.
 * Called once, before the first allocation. */
void PlatformReuseReleasedMemory(void);

/* A block for data that workers hold a while: taken from the system on its
 * own and given back to it whole when freed, so that it neither breaks up
 * the heap the run's own blocks come from nor stays in the process's
 * address space once freed (where a limit on it, ulimit -v, would then
 * refuse the run memory it would have had without workers).  Its bytes
 * start as zeros.  NULL when none can be had; freed with the size asked
 * for. */
void *PlatformAllocateBlock(size_t size);
void PlatformFreeBlock(void *block, size_t size);

/* ---- Standard output --------------------------------------------------- */

/* Nonzero when the stream is a terminal or console, where a person reads
 * the lines as they come. */
int PlatformIsTerminal(FILE *stream);

/* Nonzero when the program's console window closes as soon as the program
 * ends: on Windows, when the program is the only process on its console
 * (started from Explorer, by a double-click, not from a prompt or a
 * script) and its output goes to that console.  0 on Linux, where a
 * terminal stays open. */
int PlatformConsoleClosesAtEnd(void);

/* A clock in milliseconds from an arbitrary start, for spacing out what is
 * shown on a console; it wraps around, so only differences count. */
uint32_t PlatformMilliseconds(void);

/* Makes standard output take bytes exactly as they are written, for a
 * program that writes a file's data there: on Windows the C runtime's text
 * mode would put a CR before every LF.  Call it before anything is written
 * to standard output.  On Linux there is nothing to change.  Returns 0, or
 * -1 when the mode cannot be changed. */
int PlatformBinaryStdout(void);

/* Makes standard input give bytes exactly as they come, for a program
 * that reads a file's data there (an archive piped in): on Windows the C
 * runtime's text mode would drop every CR before an LF and stop at a ^Z.
 * Call it before anything is read from standard input.  On Linux there is
 * nothing to change.  Returns 0, or -1 when the mode cannot be changed. */
int PlatformBinaryStdin(void);

/* Nonzero when path names a pipe (a FIFO or a socket on Linux, among them
 * /dev/stdin when standard input is one; a named pipe \\.\pipe\... on
 * Windows): what can be read once, from its start to its end, and never at
 * an offset or written in place. */
int PlatformIsPipe(const char *path);

/* The system's folder for temporary files, absolute and without a
 * trailing separator, in out (len bytes): $TMPDIR when it is an absolute
 * path, else /tmp, on Linux; GetTempPath's on Windows.  Returns 0, or -1
 * when it does not fit. */
int PlatformTempFolder(char *out, size_t len);

/* ---- SHA-256 ----------------------------------------------------------- */

/* SHA-256 from the system's own well-kept code, not the programs': on
 * Windows the system's CNG (bcrypt.dll), on Linux libcrypto.  A hasher
 * takes the bytes in pieces of any size; one thread uses one hasher at a
 * time, and any number of hashers may work at once on different threads.
 * The platform's hash library (lumivane_hash) holds these calls, so that
 * only the programs that hash link it. */
typedef struct PlatformHasher PlatformHasher;
enum { kSha256Bytes = 32 };

/* A new hasher, or NULL when none can be had (no memory, no provider). */
PlatformHasher *PlatformHashBegin(void);

/* Adds n bytes (n may be 0).  Returns 0, or -1 when the system refused
 * them; the hasher is then of no use but to be finished. */
int PlatformHashUpdate(PlatformHasher *hasher, const void *data, size_t n);

/* Writes the digest of all the bytes added to digest (kSha256Bytes bytes)
 * and frees the hasher, whatever happened before.  Returns 0, or -1 when
 * an update or this step failed (digest then holds nothing of use). */
int PlatformHashFinish(PlatformHasher *hasher, unsigned char *digest);

/* ---- The open-file dialog ---------------------------------------------- */

/* Lets the user choose one existing file.  title is the dialog's title;
 * filter is a list of description and pattern pairs, each NUL-terminated,
 * the list ended by an empty string.  On success the full path of the
 * chosen file is in file (size bytes) and the result is nonzero; 0 means
 * the user cancelled or no dialog could be shown.  Standard output is the
 * caller's to flush first (AskForFile does), so that what it printed is on
 * screen while the user chooses. */
int PlatformChooseFile(const char *title, const char *filter, char *file, size_t size);

/* ---- The registry: the machine-wide hive ------------------------------- */

/* The machine-wide hive (HKEY_LOCAL_MACHINE), one key at a time.  On
 * Windows these are the registry calls themselves; a 32-bit program sees the
 * hive's 32-bit view.  On Linux the hive is a SQLite database kept by
 * platform/posix/registry.cpp (its schema and location are described in
 * docs/architecture.md, "The registry on Linux").  Every call returns 0 on success and otherwise a Windows error
 * code: 2 no such key or value, 5 access denied (also: the store cannot be
 * written, or is not a regular file), 234 the data does not fit.  Key paths
 * are relative to the hive, backslash-separated on every platform, and
 * compared without regard to case, as the registry does. */
typedef void *PlatformKey;

enum { kRegExpandSz = 2, kRegDword = 4 };
enum { kRegFileNotFound = 2, kRegAccessDenied = 5, kRegMoreData = 234 };

/* Opens the key, creating it and every missing key above it, for reading
 * and writing (RegCreateKeyA). */
long PlatformRegCreateKey(const char *subkey, PlatformKey *key);

/* Opens an existing key for reading its values only (RegOpenKeyExA with
 * KEY_QUERY_VALUE). */
long PlatformRegOpenKeyForQuery(const char *subkey, PlatformKey *key);

/* Creates the value or replaces its type and data whole (RegSetValueExA).
 * len bytes of data are stored exactly as given: a string's length counts
 * its NUL only when the caller counts it. */
long PlatformRegSetValue(PlatformKey key, const char *name, uint32_t type,
                         const void *data, uint32_t len);

/* Reads a value (RegQueryValueExA).  *len holds the size of data on entry
 * and the length of the stored data on return, also when the result is 234
 * and nothing was copied.  type may be NULL; data may be NULL to ask for the
 * length alone. */
long PlatformRegQueryValue(PlatformKey key, const char *name, uint32_t *type,
                           void *data, uint32_t *len);

long PlatformRegCloseKey(PlatformKey key);

/* ---- Explorer's file types, for the current user ------------------------ */

/* The current user's classes (HKEY_CURRENT_USER\Software\Classes), where a
 * program adds a file type, its icon and right-click verbs without
 * administrator rights, seen by that user alone.  Key paths are relative
 * to Software\Classes, backslash-separated; a value name of NULL or "" is
 * the key's default value.  Every call returns 0 on success and otherwise
 * a Windows error code (2 no such key or value, 5 access denied).  On
 * Linux there is no such store, nor a shell that reads one: every call
 * returns kRegNotSupported and changes nothing. */
enum { kRegNone = 0, kRegSz = 1, kRegNotSupported = 50 };

/* Creates the key and every missing key above it, and sets the value:
 * type kRegSz stores value and its NUL; kRegNone stores no data (value is
 * ignored), as a name listed under OpenWithProgids is kept. */
long PlatformUserClassSet(const char *subkey, const char *name, uint32_t type, const char *value);

/* Removes the value; 2 when the key or the value is not there. */
long PlatformUserClassDeleteValue(const char *subkey, const char *name);

/* Removes the key and everything beneath it; 2 when it is not there. */
long PlatformUserClassDeleteTree(const char *subkey);

/* Removes the key when it holds neither a value nor a key; 0 also when it
 * is not there, or not empty (and then kept). */
long PlatformUserClassDeleteIfEmpty(const char *subkey);

/* Tells the shell that file types changed, so that Explorer reads them
 * again (SHChangeNotify); nothing on Linux. */
void PlatformFileTypesChanged(void);

/* The running program's own file, as a full path, in buf (len bytes);
 * 0 on success, -1 when it cannot be told or does not fit. */
int PlatformProgramPath(char *buf, size_t len);

/* ---- Processes --------------------------------------------------------- */

/* Called first in every program's main.  On Linux a write past the file
 * size limit a shell may set (ulimit -f) sends the process SIGXFSZ, whose
 * default action ends it at once, in the middle of a file; ignored, as
 * here, the write fails with EFBIG, as on a full disk, and the program
 * reports it and removes what it wrote as for any failed write.  A child
 * started by PlatformStartAndWait gets the signal as the program found
 * it.  Windows has no such limit: nothing is done. */
void PlatformIgnoreFileSizeSignal(void);

/* Starts a command line as a child process and waits, without limit, until
 * that process has ended; processes it starts in turn are not waited for.
 * The child inherits the caller's environment, current directory, open
 * handles and console.  Nothing is reported: a start that fails returns at
 * once.
 *
 * The command line is what a Windows program is given: the program's name,
 * then its arguments, in the caller's 512-byte buffer, read by no shell.  On
 * Windows the system finds the program (its own search: the caller's folder,
 * the current directory, the system folders, PATH).  On Linux the first
 * token names the program and the rest is split into arguments by the rules
 * a Windows program's C runtime uses; a name without a slash is looked for
 * in the caller's own folder, then in PATH.  The shell program "explorer"
 * has no counterpart on Linux: when no program of that name is found, the
 * desktop's opener, xdg-open, is started on the rest of the command line
 * taken whole as one argument, which is how explorer reads it. */
void PlatformStartAndWait(char *command_line);

/* ---- A read-only folder served by the program -------------------------- */
/* A tree of folders and files that the program holds in memory, shown by
 * the system as a folder (a mount point) while the program serves it: the
 * system asks, the program's callbacks answer.  Nothing can be changed
 * through it: every create, write, removal, rename or change of mode fails
 * with the system's "read-only file system" (EROFS), before any callback
 * is asked.  Linux: FUSE, through libfuse3 (fusermount3 for a user who is
 * not root).  Windows has no such mount: PlatformMountAvailable says so,
 * and every other call fails with that reason.  These calls are a library
 * of their own (lumivane_mount), so that only the program that mounts
 * links libfuse3. */

/* What a callback answers, besides kMountFine; each is the system's
 * error of that meaning (ENOENT, ENOTDIR, EISDIR, EIO, ENOMEM). */
enum { kMountFine = 0, kMountNoName, kMountNotFolder, kMountIsFolder, kMountDamaged, kMountNoMemory };

/* A node of the tree: 1 is the root folder, every other node a number of
 * the program's choosing that stays the node's for the whole mount.  Files
 * are read-only to all (0444), folders listable to all (0555), owned by
 * whoever mounted them, all of one time (seconds since 1970, UTC). */
typedef struct PlatformMountNode {
    uint64_t node;
    int folder;         /* 1: a folder; 0: a file */
    uint64_t size;      /* a file's bytes; a folder's: 0 */
    uint64_t parent;    /* a folder's folder (the root's: itself); a file's: 0 */
    uint32_t links;     /* a folder's: 2 and one for each folder in it; a file's: 1 */
    int64_t time;
} PlatformMountNode;

/* Called by PlatformMountTree.list for each node of a folder, in order;
 * next is the position to list from after it.  Returns 0 when there is no
 * room for it: the list stops there, and goes on from that node later. */
typedef int (*PlatformMountAdd)(void *sink, const char *name, const PlatformMountNode *node, uint64_t next);

/* The program's side.  Every callback may be called from several threads
 * at once; one may wait for work another has begun (a read for the
 * inflation of the entry another read started), never for a request that
 * has yet to come.  Names are the bytes the system was given, without a
 * separator. */
typedef struct PlatformMountTree {
    void *context;
    /* The node named name in the folder: kMountNoName, or kMountNotFolder
     * when folder is a file. */
    int (*look_up)(void *context, uint64_t folder, const char *name, PlatformMountNode *found);
    /* The node itself. */
    int (*describe)(void *context, uint64_t node, PlatformMountNode *found);
    /* The nodes of a folder from position from (0: the first), each handed
     * to add with sink, until add returns 0 or the folder ends; "." and
     * ".." are the system's own and are not listed. */
    int (*list)(void *context, uint64_t folder, uint64_t from, PlatformMountAdd add, void *sink);
    /* n bytes of the file from offset into buf: how many, fewer than n only
     * at the end of the file, or minus what went wrong (-kMountDamaged,
     * -kMountIsFolder).  No opening comes first, and none is told of its
     * end: the system's readers of one file are not told apart (Linux
     * asks for no open or release where the kernel can do without, which
     * spares two requests a file), so whatever a read keeps for the next
     * is the program's, by node, within bounds of its own. */
    long long (*read)(void *context, uint64_t node, uint64_t offset, void *buf, size_t n);
    /* Told, once the system has been answered, that a listing of the
     * folder reached its end: the system holds every node in it now.  own:
     * the listing was PlatformMountVisit's.  On the thread that answered,
     * whose next request waits meanwhile.  May be null. */
    void (*listed)(void *context, uint64_t folder, int own);
    /* Told that the system asks no more: from then on nothing of this
     * mount may be called (no offer, no visit).  Returns 1 once none is
     * under way, 0 when one still is after a second or two (one waiting for
     * an answer that will never come: the mount is then left to the end of
     * the process).  May be null. */
    int (*ending)(void *context);
} PlatformMountTree;

/* 1 when this system can mount a tree; otherwise 0, with the reason in why
 * (size bytes): a sentence that completes "kdat: ...", without a period. */
int PlatformMountAvailable(char *why, size_t size);

/* Mounts the tree on folder, an existing folder (an empty one is best: what
 * it holds is hidden while the tree is mounted), for its user alone, or
 * for every user with allow_other (Linux: root, or a user whom
 * /etc/fuse.conf allows it).  name is what the system's list of mounts
 * shows as its source (the archive).  The callbacks are not called until
 * PlatformMountServe.  NULL, with the reason in why (size bytes), when it
 * cannot be mounted: nothing is mounted then. */
typedef struct PlatformMount PlatformMount;
PlatformMount *PlatformMountStart(const char *folder, const char *name, const PlatformMountTree *tree,
                                  int allow_other, char *why, size_t size);

/* Answers the system's requests, on several threads, until the folder is
 * unmounted (PlatformUnmount, fusermount3 -u, umount) or the process is
 * interrupted (Ctrl-C, SIGTERM, SIGHUP), then unmounts it if it is still
 * mounted and frees the mount.  In the background (background nonzero),
 * the caller's process ends at once with status 0 (standard output and
 * error flushed first) and a process of its own serves on, away from the
 * terminal: its standard input and output go nowhere, its standard error
 * stays where it was only when that is a terminal.  Returns 0 when the
 * folder was unmounted or the process interrupted, -1 when serving
 * failed. */
int PlatformMountServe(PlatformMount *mount, int background);

/* Hands the system n bytes of a file of the tree from offset before anyone
 * reads them, for it to keep as if they had been read (Linux: into the
 * kernel's page cache, by FUSE's store notice), so that a reader finds them
 * without asking.  For a node the system holds now (one it was given by a
 * look-up or a listing), while serving, until the tree is told it is
 * ending.  It may wait for a read of the same file under way, which the
 * system asks of another thread: offer from threads of the program's own
 * that answer no request, or from one callback at a time.  0, or -1 when
 * the system does not take them (it holds no such node now, or cannot). */
int PlatformMountOffer(PlatformMount *mount, uint64_t node, uint64_t offset, const void *data, size_t n);

/* Lists the folder at path (its levels from the root, each followed by
 * '/'; "" is the root) through the system, to its end, as a reader would:
 * the system then keeps its listing, so that a reader's listing of it asks
 * nothing of the tree, and holds its nodes, so that its files can be
 * offered.  The tree's listed callback is told, with own set.  From a
 * thread of the program's own that answers no request (it waits for the
 * answers to the requests it makes), while serving, until the tree is
 * told it is ending.  0, or -1 when the folder cannot be listed. */
int PlatformMountVisit(PlatformMount *mount, const char *path);

/* Unmounts a folder that PlatformMountStart mounted (by this program, in
 * any process of the same user, or root's); its server then ends.  A
 * folder that cannot be unmounted is tried again for a second or so (the
 * server's own visits keep a folder busy for a moment).  -1, with the reason in why
 * (size bytes), when folder is no such mount or it cannot be unmounted (a
 * process is working in it). */
int PlatformUnmount(const char *folder, char *why, size_t size);

/* The time a file was last changed, in seconds since 1970 (UTC), or -1
 * when it cannot be told. */
int64_t PlatformModifiedTime(const char *path);

}  /* extern "C" */

#endif
