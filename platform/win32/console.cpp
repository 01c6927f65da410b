/* console.cpp -- the console and a clock for spacing out its updates, on Windows. */
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

int PlatformIsTerminal(FILE *stream)
{
    return _isatty(_fileno(stream)) != 0;
}

uint32_t PlatformMilliseconds(void)
{
    return GetTickCount();
}

int PlatformConsoleClosesAtEnd(void)
{
    DWORD processes[2];
    DWORD mode;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(out, &mode);
}

int PlatformBinaryStdout(void)
{
    fflush(stdout);
    return _setmode(_fileno(stdout), _O_BINARY) == -1 ? -1 : 0;
}
