/* threads.cpp -- positioned reads and worker threads on Windows (the files
 * they write ahead: ahead.cpp). */
#define _WIN32_WINNT 0x0600  /* ReOpenFile */
#include "platform.h"
#include "native.h"

#include <io.h>
#include <new>
#include <windows.h>

/* A read with an offset of its own still moves a handle's file pointer,
 * which the stream seeks and reads by.  The reader therefore has a handle
 * of its own, made from the stream's (not from the path, which could name
 * another file by now), with a file pointer nobody else uses. */
struct PlatformReader {
    HANDLE handle;
};

PlatformReader *PlatformOpenReader(FILE *stream)
{
    HANDLE own = (HANDLE)_get_osfhandle(_fileno(stream));
    if (own == INVALID_HANDLE_VALUE)
        return NULL;
    HANDLE handle = ReOpenFile(own, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return NULL;
    PlatformReader *reader = new (std::nothrow) PlatformReader;
    if (reader == NULL) {
        CloseHandle(handle);
        return NULL;
    }
    reader->handle = handle;
    return reader;
}

int PlatformReadAt(PlatformReader *reader, void *buf, size_t len, int64_t offset)
{
    char *p = (char *)buf;
    while (len > 0) {
        ULONG want = len > 0x40000000u ? 0x40000000u : (ULONG)len;
        ULONG got = 0;
        if (native::ReadAt(reader->handle, p, want, (uint64_t)offset, &got) != 0 || got == 0)
            return -1;
        p += got;
        len -= got;
        offset += got;
    }
    return 0;
}

void PlatformCloseReader(PlatformReader *reader)
{
    CloseHandle(reader->handle);
    delete reader;
}

int PlatformProcessorCount(void)
{
    DWORD_PTR process, system;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return 1;
    int n = 0;
    for (; process; process &= process - 1)
        n++;
    return n > 0 ? n : 1;
}

void PlatformLowerThreadPriority(void)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}
