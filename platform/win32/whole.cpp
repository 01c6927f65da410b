/* whole.cpp -- archives written whole on Windows: positioned reads, a new
 * file beside the old one, flushed and moved over it, removed when the
 * console is interrupted. */
#include "platform.h"
#include "interrupt.h"
#include "errors.h"
#include "native.h"
#include "temp_names.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <string>

static FILE *StreamOn(HANDLE h)
{
    int fd = _open_osfhandle((intptr_t)h, _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        return NULL;
    }
    FILE *stream = _fdopen(fd, "wb");
    if (stream == NULL)
        _close(fd);
    return stream;
}

/* The file of PlatformCreateTempBeside (interrupt.cpp puts it in its slot). */
FILE *CreateTempBeside(const char *target, char *temp, size_t len)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!TempPathBeside(target, "\\/", temp, len))
            return NULL;
        /* shared for deleting too: the handler of an interruption removes
         * it while it is still open */
        HANDLE h = CreateFileA(temp, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
            continue;
        if (h == INVALID_HANDLE_VALUE) {
            errno = ErrnoOfSystemError(GetLastError());  /* for the caller's message */
            return NULL;
        }
        FILE *stream = StreamOn(h);
        if (stream == NULL)
            DeleteFileA(temp);
        return stream;
    }
    return NULL;
}

/* Marked for deletion on close: when the last handle goes, with the
 * process if need be, the file goes too.  Two handles, so that a read at
 * an offset does not move the position that the appends use. */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (int attempt = 0; attempt < 100; attempt++) {
        char path[MAX_PATH * 2];
        if (!TempPathBeside(target, "\\/", path, sizeof path))
            return -1;
        HANDLE w = CreateFileA(path, GENERIC_WRITE, share, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (w == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return -1;
        }
        HANDLE r = CreateFileA(path, GENERIC_READ, share, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (r == INVALID_HANDLE_VALUE) {
            CloseHandle(w);
            return -1;
        }
        int rfd = _open_osfhandle((intptr_t)r, _O_BINARY | _O_RDONLY);
        if (rfd < 0) {
            CloseHandle(r);
            CloseHandle(w);
            return -1;
        }
        FILE *rs = _fdopen(rfd, "rb");
        if (rs == NULL) {
            _close(rfd);
            CloseHandle(w);
            return -1;
        }
        FILE *ws = StreamOn(w);  /* it closes w when it fails */
        if (ws == NULL) {
            fclose(rs);
            return -1;
        }
        *write = ws;
        *read = rs;
        return 0;
    }
    return -1;
}

int PlatformFlushToDisk(FILE *stream)
{
    if (fflush(stream) != 0)
        return -1;
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(stream));
    return FlushFileBuffers(h) ? 0 : -1;
}

/* Windows' lazy writer starts on its own; FlushFileBuffers does the rest. */
void PlatformStartWriteback(FILE *stream)
{
    (void)stream;
}

FILE *PlatformCreateTempFor(const char *path, char *temp, size_t len, int *through_link, int slot)
{
    *through_link = 0;
    return PlatformCreateTempBeside(path, temp, len, slot);
}

int PlatformPlaceFile(const char *temp, const char *path, int replace, int *exists)
{
    *exists = 0;
    if (MoveFileExA(temp, path, replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return 0;
    DWORD e = GetLastError();
    *exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    return -1;
}

int PlatformKeepOwnerAndMode(FILE *stream, const char *target)
{
    (void)stream;
    (void)target;
    return 0;
}

int PlatformReplaceFile(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

namespace {

/* Held by a thread while it makes a file and puts it in a slot, and by the
 * handler from the start of its removal to the end of the process: no
 * interruption falls between the two steps, and no file is made after the
 * removal. */
CRITICAL_SECTION interrupt_lock;
INIT_ONCE lock_made = INIT_ONCE_STATIC_INIT;
INIT_ONCE handler_set = INIT_ONCE_STATIC_INIT;

/* Whether the files of PlatformRemoveOnInterrupt are to be removed when
 * the console is interrupted (the lock and the removal are in use). */
std::atomic<bool> removal_wanted{false};

/* While workers name files out of turn (PlatformHoldStopSignals), the
 * console's events are only noted: the first one, plus one (0: none). */
std::atomic<bool> stop_held{false};
std::atomic<DWORD> stop_noted{0};

BOOL WINAPI OnControl(DWORD);

/* One handler for the process, set before the first file is made or the
 * first worker starts: a Ctrl-C between the making and the handler would
 * otherwise meet the default handling, which knows nothing of the file. */
BOOL CALLBACK SetHandler(PINIT_ONCE, PVOID, PVOID *)
{
    SetConsoleCtrlHandler(OnControl, TRUE);
    return TRUE;
}

BOOL CALLBACK MakeLock(PINIT_ONCE, PVOID, PVOID *)
{
    InitializeCriticalSection(&interrupt_lock);
    removal_wanted = true;
    InitOnceExecuteOnce(&handler_set, SetHandler, NULL, NULL);
    return TRUE;
}

void Delete(const char *path)
{
    DeleteFileA(path);
}

void WriteToError(const char *text, size_t n)
{
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)n, &done, NULL);
}

/* Ends the process as an interruption does: the files of
 * PlatformRemoveOnInterrupt removed and its note said, if any, then the
 * status a Ctrl-C gives (the default handling's own differs: Wine's ends
 * the process with 0).  The lock is never given back: a thread about to
 * make its next file waits for the end.  Ended at once, not by
 * ExitProcess: nothing more is written, and the files still open go with
 * their handles. */
void RemoveAndEnd()
{
    if (removal_wanted) {
        HoldInterrupts();
        RemoveInterruptFiles(Delete);
        SayInterruptNote(WriteToError);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

/* Runs on a thread of its own when the console is interrupted or closed,
 * while the program's threads go on.  Held, the event is noted for the
 * run to end by once it has taken back what it named out of turn; a
 * closing console, which ends the process once its handler returns, waits
 * here for that end. */
BOOL WINAPI OnControl(DWORD event)
{
    if (stop_held) {
        DWORD none = 0;
        stop_noted.compare_exchange_strong(none, event + 1);
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
            Sleep(INFINITE);
        return TRUE;
    }
    if (!removal_wanted)
        return FALSE;  /* the default handling */
    RemoveAndEnd();
    return TRUE;
}

}  // namespace

/* Installed with the lock, by the first HoldInterrupts (MakeLock). */
void InstallInterruptHandler(void)
{
}

void HoldInterrupts(void)
{
    InitOnceExecuteOnce(&lock_made, MakeLock, NULL, NULL);
    EnterCriticalSection(&interrupt_lock);
}

void LetInterrupts(void)
{
    LeaveCriticalSection(&interrupt_lock);
}

void PlatformHoldStopSignals(void)
{
    InitOnceExecuteOnce(&handler_set, SetHandler, NULL, NULL);
    stop_held = true;
}

void PlatformLetStopSignals(void)
{
    if (!stop_held)
        return;
    stop_held = false;
    PlatformEndByStopSignal();
}

int PlatformStopSignalNoted(void)
{
    return (int)stop_noted.load();
}

void PlatformEndByStopSignal(void)
{
    if (stop_noted.load() == 0)
        return;
    stop_held = false;
    fflush(NULL);
    RemoveAndEnd();
}

/* The console's handler runs on a thread of its own: no thread needs to
 * be kept from it. */
void PlatformBeginThreadStarts(void)
{
}

void PlatformEndThreadStarts(void)
{
}
