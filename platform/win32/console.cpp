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
