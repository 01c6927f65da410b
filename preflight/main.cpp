/* main.cpp -- preflight: the first stage of the suite's setup.
 *
 *   preflight
 *
 * Makes sure the game's registration record is in the machine-wide hive,
 * writing it from the game's program chosen in the open-file dialog when it
 * is missing, says where the game is installed and hands over to the suite's
 * installer, "Installer.exe", waiting until it has ended.  Arguments are not
 * read.  Everything is said on standard output; the exit code is always 0.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "credits.h"
#include "launch.h"
#include "paths.h"
#include "platform.h"
#include "registration.h"

static const char kGameFilter[] =
    "Executables (*.exe)\0*.exe\0"
    "All Files<bad idea>(*.*)\0*.*\0";

/* Asks for the game's program and writes the record from it.  Ends the run
 * when the dialog is cancelled. */
static void RepairRegistration(void)
{
    char path[kPathSize];
    char exten[kPathSize];
    char base[kPathSize];

    printf("Kestovar registry keys not found!\n");
    printf("Registry modification required for Lumivane to work\n");
    if (!AskForFile("Select location and filename of Kestovar.", kGameFilter)) {
        printf("You are missing the Kestovar Registry Entries.\n"
               "The installation and operation of Lumivane require these keys to be present.\n"
               "Please install Kestovar, and/or retry the Lumivane installation again.\n");
        exit(0);
    }
    SplitChosenPath(Filename, path, exten, base);
    /* the installer starts in the game's folder */
    PlatformChangeDir(path);
    WriteGameRegistration(Filename, path);
    printf("Kestovar Regitry Keys added.\nContinueing with installation.\n");
}

int main(void)
{
    PlatformKey hKey = NULL;
    char szProductType[kPathSize];
    uint32_t dwBufLen;
    char setup[kPathSize];

    /* a write past a file size limit fails as on a full disk */
    PlatformIgnoreFileSizeSignal();
    memset(setup, 0, sizeof setup);
    memcpy(setup, "Installer.exe", sizeof "Installer.exe");
    dwBufLen = kPathSize;

    printf("Lumivane Installer Version 2\n");
    printf(" by " MAINTAINER_NAME "\n");
    printf(" " MAINTAINER_CONTACT "\n");
    printf(" 08/05/2006(Updated 08/18/2006)\n\n");
    printf("Scanning Windows registry for Kestovar regkeys\n");

    if (PlatformRegOpenKeyForQuery(kGameKey, &hKey) == 0)
        PlatformRegCloseKey(hKey);  /* only the key's presence counts here */
    else
        RepairRegistration();

    int key_open = PlatformRegOpenKeyForQuery(kGameKey, &hKey) == 0;
    if (!key_open)
        printf("Couldnt open key\n");
    /* A query that does not fit returns 234 and the length it needs; the
     * length check guards a platform that copies first and tells after. */
    if (!key_open || PlatformRegQueryValue(hKey, "SourcePath", NULL, szProductType, &dwBufLen) != 0 ||
        dwBufLen > kPathSize) {
        printf("Kestovar registry key: \"SOFTWARE\\Halcyra\\Kestovar\" notfound!\n"
               "Please report a bug to " MAINTAINER_CONTACT);
        if (key_open)
            PlatformRegCloseKey(hKey);
        return 0;
    }
    printf("\nFound Registry Keys.\n");
    printf("Kestovar Installation located at: ");
    PlatformRegCloseKey(hKey);
    /* The data need not end in a NUL: never read past what the query
     * returned. */
    printf("%.*s", (int)strnlen(szProductType, dwBufLen), szProductType);
    printf("\n\nInstalling Lumivane.\n");

    LaunchAndWait(setup);
    return 0;
}
