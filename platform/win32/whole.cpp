/* whole.cpp -- archives written whole on Windows: positioned reads, a new
 * file beside the old one, flushed and moved over it, removed when the
 * console is interrupted. */
#include "platform.h"
#include "native.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

/* A read with an offset of its own: on a handle opened for synchronous use
 * the system takes the offset given and waits for the read, so threads do
 * not share a position. */
size_t PlatformReadFileAt(FILE *stream, uint64_t offset, void *buf, size_t n)
{
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(stream));
    size_t done = 0;
    while (done < n) {
        ULONG want = n - done > (1u << 30) ? (1u << 30) : (ULONG)(n - done);
        ULONG got = 0;
        if (native::ReadAt(h, (char *)buf + done, want, offset + done, &got) != 0 || got == 0)
            break;
        done += got;
    }
    return done;
}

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

FILE *PlatformCreateTempBeside(const char *target, char *temp, size_t len)
{
    std::string t = target;
    size_t cut = t.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? "" : t.substr(0, cut + 1);
    std::string base = cut == std::string::npos ? t : t.substr(cut + 1);
    unsigned seed = (unsigned)GetCurrentProcessId() ^ (unsigned)GetTickCount();
    for (int attempt = 0; attempt < 100; attempt++) {
        seed = seed * 1103515245u + 12345u;
        char tail[32];
        snprintf(tail, sizeof tail, ".%08x.tmp", seed);
        std::string path = folder + "." + base + tail;
        if (path.size() >= len)
            return NULL;
        /* shared for deleting too: the handler of an interruption removes
         * it while it is still open */
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return NULL;
        }
        FILE *stream = StreamOn(h);
        if (stream == NULL) {
            DeleteFileA(path.c_str());
            return NULL;
        }
        strcpy(temp, path.c_str());
        return stream;
    }
    return NULL;
}

/* Marked for deletion on close: when the last handle goes, with the
 * process if need be, the file goes too.  Two handles, so that a read at
 * an offset does not move the position that the appends use. */
int PlatformCreateScratchBeside(const char *target, FILE **write, FILE **read)
{
    std::string t = target;
    size_t cut = t.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? "" : t.substr(0, cut + 1);
    std::string base = cut == std::string::npos ? t : t.substr(cut + 1);
    unsigned seed = (unsigned)GetCurrentProcessId() ^ (unsigned)GetTickCount() ^ 0x5A5A5A5Au;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (int attempt = 0; attempt < 100; attempt++) {
        seed = seed * 1103515245u + 12345u;
        char tail[32];
        snprintf(tail, sizeof tail, ".%08x.tmp", seed);
        std::string path = folder + "." + base + tail;
        HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, share, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (w == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return -1;
        }
        HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING,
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

int PlatformReplaceFile(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

FILE *PlatformCreateForWriting(const char *path, int *through_link, int *exists)
{
    *through_link = 0;
    *exists = 0;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
        return NULL;
    }
    return StreamOn(h);
}

namespace {

char interrupt_paths[kInterruptSlots][MAX_PATH * 2];
volatile LONG interrupt_set[kInterruptSlots];
bool handler_installed;

/* Runs on a thread of its own when the console is interrupted; returning
 * FALSE lets the default handling end the process. */
BOOL WINAPI RemoveOnControl(DWORD)
{
    for (int i = 0; i < kInterruptSlots; i++)
        if (interrupt_set[i])
            DeleteFileA(interrupt_paths[i]);
    return FALSE;
}

}  // namespace

void PlatformRemoveOnInterrupt(int slot, const char *path)
{
    if (slot < 0 || slot >= kInterruptSlots)
        return;
    interrupt_set[slot] = 0;
    if (path == NULL || strlen(path) >= sizeof interrupt_paths[slot])
        return;
    strcpy(interrupt_paths[slot], path);
    interrupt_set[slot] = 1;
    if (!handler_installed) {
        handler_installed = true;
        SetConsoleCtrlHandler(RemoveOnControl, TRUE);
    }
}
