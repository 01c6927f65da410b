/* command_line_posix.cpp -- a Linux program is handed an argument list only. */
#include <stddef.h>

#include "recorder.h"

const char *RawCommandLine(void)
{
    return NULL;
}
