/* window.cpp -- see window.h. */
#include "window.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform.h"

static void WaitForEnter(void)
{
    printf("Press Enter to close this window.");
    fflush(stdout);
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        ;
}

void KeepWindowUntilRead(void)
{
    if (PlatformConsoleClosesAtEnd())
        atexit(WaitForEnter);
}
