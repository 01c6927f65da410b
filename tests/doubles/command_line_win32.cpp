/* command_line_win32.cpp -- a Windows program is handed one command line. */
#include <windows.h>

#include "recorder.h"

const char *RawCommandLine(void)
{
    return GetCommandLineA();
}
