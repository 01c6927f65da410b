/* registration.cpp -- writing the game's registration record. */
#include "registration.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "paths.h"
#include "platform.h"

const char kGameKey[] = "SOFTWARE\\Halcyra\\Kestovar";

void WriteGameRegistration(const char *executable, const char *folder)
{
    PlatformKey hk = NULL;
    char szBuf[kPathSize];
    uint32_t dwData;

    /* Without a key every write fails; each still says so, so that the user
     * sees all that is missing. */
    int have_key = PlatformRegCreateKey(kGameKey, &hk) == 0;
    if (!have_key)
        printf("Could not create the registry key.");

    snprintf(szBuf, sizeof szBuf, "%s", folder);
    if (!have_key || PlatformRegSetValue(hk, "SourcePath", kRegExpandSz, szBuf,
                                         (uint32_t)strlen(szBuf) + 1) != 0)
        printf("Could not set the event message file.");

    snprintf(szBuf, sizeof szBuf, "%s", executable);
    if (!have_key || PlatformRegSetValue(hk, "Executable", kRegExpandSz, szBuf,
                                         (uint32_t)strlen(szBuf) + 1) != 0)
        printf("Could not set the event message file.");

    dwData = 1;
    if (!have_key || PlatformRegSetValue(hk, "Install Type", kRegDword, &dwData, 4) != 0)
        printf("Could not set the supported types.");

    dwData = 0;
    if (!have_key || PlatformRegSetValue(hk, "Swearing Off", kRegDword, &dwData, 4) != 0)
        printf("Could not set the supported types.");

    if (have_key)
        PlatformRegCloseKey(hk);
}
