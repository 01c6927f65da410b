/* dialog.cpp -- the open-file dialog on Windows: GetOpenFileNameA. */
#include "platform.h"

#include <stddef.h>
#include <windows.h>
#include <commdlg.h>

/* The record is the 20-field form that every Windows since 95 accepts;
 * later versions append three fields that the tools do not use.  It ends
 * with lpTemplateName. */
enum { kDialogRecordSize = 76 };

/* Only an existing file in an existing folder can be chosen; no read-only
 * check box, a Help button, the Explorer-style dialog with long names. */
enum : DWORD {
    kDialogFlags = OFN_HIDEREADONLY | OFN_SHOWHELP | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST |
                   OFN_EXPLORER | OFN_LONGNAMES
};
static_assert(kDialogFlags == 0x281814, "the dialog's flags");
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == kDialogRecordSize,
              "the 20-field dialog record is 76 bytes on 32-bit Windows");

/* The dialog's library and the window library are loaded when the dialog
 * is shown, not when the program starts: they bring most of the system's
 * window and shell libraries with them, which a run given its archive on
 * the command line never uses (under Wine a tenth of a second at every
 * start).  Where they cannot be had, no dialog can be shown. */
typedef HWND(WINAPI *GetFocusCall)(void);
typedef BOOL(WINAPI *GetOpenFileNameCall)(OPENFILENAMEA *);

/* From the system's own folder, never from the program's, where a library
 * of that name could have been put; a system too old to be asked so finds
 * these two among the libraries it always takes from there. */
static HMODULE LoadSystemLibrary(const char *name)
{
    const DWORD kSearchSystem32 = 0x800;  /* LOAD_LIBRARY_SEARCH_SYSTEM32 */
    HMODULE module = LoadLibraryExA(name, NULL, kSearchSystem32);
    return module != NULL || GetLastError() != ERROR_INVALID_PARAMETER ? module : LoadLibraryA(name);
}

int PlatformChooseFile(const char *title, const char *filter, char *file, size_t size)
{
    HMODULE windows = LoadSystemLibrary("user32.dll");
    HMODULE dialogs = LoadSystemLibrary("comdlg32.dll");
    GetFocusCall get_focus = windows ? (GetFocusCall)(void *)GetProcAddress(windows, "GetFocus") : NULL;
    GetOpenFileNameCall get_open_file_name =
        dialogs ? (GetOpenFileNameCall)(void *)GetProcAddress(dialogs, "GetOpenFileNameA") : NULL;
    if (get_focus == NULL || get_open_file_name == NULL)
        return 0;

    OPENFILENAMEA OpenFileName;
    HWND hwndOwner = get_focus();
    HINSTANCE hInstance = GetModuleHandleA(NULL);

    ZeroMemory(&OpenFileName, sizeof OpenFileName);
    OpenFileName.lStructSize = kDialogRecordSize;
    OpenFileName.hwndOwner = hwndOwner;
    OpenFileName.hInstance = hInstance;
    OpenFileName.lpstrFilter = filter;
    OpenFileName.lpstrCustomFilter = NULL;
    OpenFileName.nMaxCustFilter = 0;
    OpenFileName.nFilterIndex = 1;
    OpenFileName.lpstrFile = file;
    OpenFileName.nMaxFile = (DWORD)size;
    OpenFileName.lpstrFileTitle = NULL;
    OpenFileName.nMaxFileTitle = 0;
    OpenFileName.lpstrInitialDir = NULL;
    OpenFileName.lpstrTitle = title;
    OpenFileName.Flags = kDialogFlags;
    OpenFileName.nFileOffset = 0;
    OpenFileName.nFileExtension = 0;
    OpenFileName.lpstrDefExt = NULL;
    OpenFileName.lCustData = 0;
    OpenFileName.lpfnHook = NULL;
    OpenFileName.lpTemplateName = NULL;

    return get_open_file_name(&OpenFileName);
}
