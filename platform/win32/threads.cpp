/* threads.cpp -- positioned reads and worker threads on Windows (the files
 * they write ahead: ahead.cpp). */
#define _WIN32_WINNT 0x0600  /* ReOpenFile */
#include "platform.h"
#include "native.h"

#include <io.h>
#include <process.h>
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

/* A read with an offset of its own: on a handle opened for synchronous use
 * the system takes the offset given and waits for the read (native.h: the
 * call posts no completion message, one request to Wine's server less). */
size_t PlatformReadAt(PlatformReader *reader, uint64_t offset, void *buf, size_t n)
{
    char *p = (char *)buf;
    size_t done = 0;
    while (done < n) {
        ULONG want = n - done > 0x40000000u ? 0x40000000u : (ULONG)(n - done);
        ULONG got = 0;
        if (native::ReadAt(reader->handle, p + done, want, offset + done, &got) != 0 || got == 0)
            break;
        done += got;
    }
    return done;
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

/* The stack is reserved by the system for the thread and released with it;
 * _beginthreadex, not CreateThread, so that the C runtime knows the
 * thread. */
struct PlatformThread {
    HANDLE handle;
    void (*run)(void *);
    void *arg;
};

static unsigned __stdcall RunThread(void *p)
{
    PlatformThread *t = (PlatformThread *)p;
    t->run(t->arg);
    return 0;
}

PlatformThread *PlatformStartThread(void (*run)(void *arg), void *arg, size_t stack_bytes)
{
    PlatformThread *t = new (std::nothrow) PlatformThread;
    if (t == NULL)
        return NULL;
    t->run = run;
    t->arg = arg;
    uintptr_t h = _beginthreadex(NULL, (unsigned)stack_bytes, RunThread, t, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (h == 0) {
        delete t;
        return NULL;
    }
    t->handle = (HANDLE)h;
    return t;
}

void PlatformJoinThread(PlatformThread *t)
{
    if (t == NULL)
        return;
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    delete t;
}
