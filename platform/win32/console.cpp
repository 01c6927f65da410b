/* console.cpp -- the console and a clock for spacing out its updates, on Windows. */
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>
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

int PlatformBinaryStdin(void)
{
    return _setmode(_fileno(stdin), _O_BINARY) == -1 ? -1 : 0;
}

int PlatformIsPipe(const char *path)
{
    return _strnicmp(path, "\\\\.\\pipe\\", 9) == 0;
}

int PlatformTempFolder(char *out, size_t len)
{
    char folder[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof folder, folder);
    if (n == 0 || n >= sizeof folder)
        return -1;
    while (n > 3 && (folder[n - 1] == '\\' || folder[n - 1] == '/'))
        n--;
    if (n >= len)
        return -1;
    memcpy(out, folder, n);
    out[n] = '\0';
    return 0;
}
