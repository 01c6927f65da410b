/* names.cpp -- file names as Linux reads them: its bytes, and letters
 * folded as the Windows build would fold the same bytes. */
#include "platform.h"
#include "name_case.h"

int PlatformWindowsFileNames(void)
{
    return 0;
}

void PlatformFoldNameCase(char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        text[i] = (char)Windows1252Lower((unsigned char)text[i]);
}
