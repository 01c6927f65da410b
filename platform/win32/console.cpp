/* console.cpp -- the console and a clock for spacing out its updates, on Windows. */
#include "platform.h"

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
