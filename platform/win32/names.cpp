/* names.cpp -- file names as Windows reads them: letter case folded by the
 * system, in the machine's ANSI code page. */
#include "platform.h"

#include <windows.h>

int PlatformWindowsFileNames(void)
{
    return 1;
}

void PlatformFoldNameCase(char *text, size_t length)
{
    /* in pieces: the call takes a DWORD count */
    while (length > 0) {
        DWORD n = length > 0x10000 ? 0x10000 : (DWORD)length;
        CharLowerBuffA(text, n);
        text += n;
        length -= n;
    }
}
