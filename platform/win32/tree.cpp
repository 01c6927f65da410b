/* tree.cpp -- folder trees listed as they are, and paths resolved, on Windows.
 *
 * The walk asks for wide names and turns each into the ANSI code page
 * itself: the ANSI listing would hand back a name it cannot spell with
 * question marks in it, which names no file.  Such a name is reported as
 * kTreeNotAnsi.  A reparse point (a symbolic link, a junction) is reported
 * as a link and not entered.
 */
#include "platform.h"

#include <string.h>
#include <windows.h>

#include <string>

namespace {

/* The name in the ANSI code page, or false when a character has no
 * spelling there (no best-fit look-alikes: they would name another file). */
bool ToAnsi(const wchar_t *wide, std::string *out)
{
    BOOL lost = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, NULL, 0, NULL, &lost);
    if (n <= 0 || lost)
        return false;
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, &s[0], n, NULL, &lost);
    s.resize((size_t)n - 1);
    *out = s;
    return !lost;
}

uint64_t CountEntries(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    uint64_t n = 0;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
            n++;
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return n;
}

void ListFolder(const std::wstring &folder, const std::string &prefix, PlatformTreeVisitor visit,
                void *context)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
            continue;
        std::string name;
        bool spelt = ToAnsi(data.cFileName, &name);
        if (!spelt) {
            /* shown with the best look-alikes, as a person would recognise it */
            char shown[MAX_PATH * 2];
            WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, shown, sizeof shown, NULL, NULL);
            visit(context, (prefix + shown).c_str(), kTreeNotAnsi, 0);
            continue;
        }
        std::string relative = prefix + name;
        DWORD a = data.dwFileAttributes;
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
            visit(context, relative.c_str(), kTreeLink, 0);
        } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
            std::wstring sub = folder + L"\\" + data.cFileName;
            uint64_t held = CountEntries(sub);
            ListFolder(sub, relative + "\\", visit, context);
            visit(context, relative.c_str(), kTreeFolder, held);
        } else if (a & FILE_ATTRIBUTE_DEVICE) {
            visit(context, relative.c_str(), kTreeOther, 0);
        } else {
            uint64_t size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
            visit(context, relative.c_str(), kTreeFile, size);
        }
    } while (FindNextFileW(h, &data));
    FindClose(h);
}

std::wstring Widen(const char *ansi)
{
    int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, NULL, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi, -1, &w[0], n);
    w.resize((size_t)n - 1);
    return w;
}

}  // namespace

int PlatformListTree(const char *folder, PlatformTreeVisitor visit, void *context)
{
    std::wstring top = Widen(folder);
    while (!top.empty() && (top.back() == L'\\' || top.back() == L'/'))
        top.pop_back();
    DWORD a = GetFileAttributesW(top.c_str());
    if (top.empty() || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    ListFolder(top, "", visit, context);
    return 0;
}

int PlatformPathKind(const char *path, uint64_t *size)
{
    if (size)
        *size = 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kTreeMissing : kTreeUnreadable;
    }
    DWORD a = data.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return kTreeLink;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return kTreeFolder;
    if (a & FILE_ATTRIBUTE_DEVICE)
        return kTreeOther;
    if (size)
        *size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return kTreeFile;
}

/* Windows resolves "." and ".." by text; links are left to the system,
 * which follows them when the file is opened. */
int PlatformResolvePath(const char *in, char *out, size_t len)
{
    out[0] = 0;
    DWORD n = GetFullPathNameA(in, (DWORD)len, out, NULL);
    if (n == 0 || n >= len) {
        out[0] = 0;
        return -1;
    }
    size_t l = strlen(out);
    while (l > 3 && out[l - 1] == '\\')
        out[--l] = 0;
    return 0;
}
