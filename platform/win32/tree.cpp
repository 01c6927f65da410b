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
#include <utility>
#include <vector>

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

/* A walk: the visitor, whether links are followed, the folder's own final
 * path (what a followed link must lie inside), and the folders of the
 * levels walked down to here, to tell a link that would go round. */
struct Walk {
    PlatformTreeVisitor visit;
    void *context;
    bool follow;
    std::wstring top;
    std::vector<std::pair<DWORD, uint64_t>> above;  /* volume, file index */
};

/* What path ends at, links followed: its final path, its identity, and
 * whether it is a folder.  False when it cannot be opened. */
bool FollowTo(const std::wstring &path, std::wstring *final_path, std::pair<DWORD, uint64_t> *id, bool *folder)
{
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetFinalPathNameByHandleW(h, buf, sizeof buf / sizeof buf[0], FILE_NAME_NORMALIZED);
    bool ok = GetFileInformationByHandle(h, &info) && n > 0 && n < sizeof buf / sizeof buf[0];
    CloseHandle(h);
    if (!ok)
        return false;
    *final_path = buf;
    *id = std::make_pair(info.dwVolumeSerialNumber, ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow);
    *folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

bool Inside(const std::wstring &path, const std::wstring &top)
{
    return _wcsnicmp(path.c_str(), top.c_str(), top.size()) == 0 &&
           (path.size() == top.size() || path[top.size()] == L'\\' || top.back() == L'\\');
}

void ListFolder(Walk &w, const std::wstring &folder, const std::string &prefix)
{
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::wstring self_path;
    std::pair<DWORD, uint64_t> self;
    bool self_folder = false;
    bool entered = w.follow && FollowTo(folder, &self_path, &self, &self_folder);
    if (entered)
        w.above.push_back(self);
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
            continue;
        std::string name;
        bool spelt = ToAnsi(data.cFileName, &name);
        if (!spelt) {
            /* shown with the best look-alikes, as a person would recognise it */
            char shown[MAX_PATH * 2];
            WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, shown, sizeof shown, NULL, NULL);
            w.visit(w.context, (prefix + shown).c_str(), kTreeNotAnsi, 0);
            continue;
        }
        std::string relative = prefix + name;
        std::wstring sub = folder + L"\\" + data.cFileName;
        DWORD a = data.dwFileAttributes;
        uint64_t size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (!w.follow) {
                w.visit(w.context, relative.c_str(), kTreeLink, 0);
                continue;
            }
            std::wstring target;
            std::pair<DWORD, uint64_t> id;
            bool is_folder = false;
            if (!FollowTo(sub, &target, &id, &is_folder)) {
                w.visit(w.context, relative.c_str(), kTreeUnreadable, 0);
                continue;
            }
            if (!Inside(target, w.top)) {
                w.visit(w.context, relative.c_str(), kTreeOutside, 0);
                continue;
            }
            bool round = false;
            for (const auto &above : w.above)
                round |= above == id;
            if (is_folder && round) {
                w.visit(w.context, relative.c_str(), kTreeLoop, 0);
                continue;
            }
            a = is_folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            if (!is_folder) {
                WIN32_FILE_ATTRIBUTE_DATA fa;
                if (GetFileAttributesExW(sub.c_str(), GetFileExInfoStandard, &fa))
                    size = ((uint64_t)fa.nFileSizeHigh << 32) | fa.nFileSizeLow;
            }
        }
        if (a & FILE_ATTRIBUTE_DIRECTORY) {
            uint64_t held = CountEntries(sub);
            ListFolder(w, sub, relative + "\\");
            w.visit(w.context, relative.c_str(), kTreeFolder, held);
        } else if (a & FILE_ATTRIBUTE_DEVICE) {
            w.visit(w.context, relative.c_str(), kTreeOther, 0);
        } else {
            w.visit(w.context, relative.c_str(), kTreeFile, size);
        }
    } while (FindNextFileW(h, &data));
    if (entered)
        w.above.pop_back();
    FindClose(h);
}

/* Whether the path holds a wildcard character, which no name on Windows
 * may hold: where a call reads it as a pattern, it would match another
 * file or folder.  The "\\?\" of a long path's prefix is no wildcard. */
bool HasWildcard(const char *path)
{
    if (strncmp(path, "\\\\?\\", 4) == 0)
        path += 4;
    return strpbrk(path, "*?") != NULL;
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

int PlatformListTree(const char *folder, int follow_links, PlatformTreeVisitor visit, void *context)
{
    if (HasWildcard(folder))
        return -1;  /* its listing would be of what the pattern matches */
    std::wstring top = Widen(folder);
    while (!top.empty() && (top.back() == L'\\' || top.back() == L'/'))
        top.pop_back();
    DWORD a = GetFileAttributesW(top.c_str());
    if (top.empty() || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    Walk w;
    w.visit = visit;
    w.context = context;
    w.follow = follow_links != 0;
    std::pair<DWORD, uint64_t> id;
    bool is_folder;
    if (w.follow && !FollowTo(top, &w.top, &id, &is_folder))
        return -1;
    ListFolder(w, top, "");
    return 0;
}

int PlatformPathKind(const char *path, uint64_t *size)
{
    if (size)
        *size = 0;
    if (HasWildcard(path))
        return kTreeMissing;  /* no file has such a name: never one it matches */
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

int PlatformLinkTarget(const char *path, char *out, size_t len)
{
    (void)path;
    (void)out;
    (void)len;
    return -1;  /* a reparse point's target is not read here */
}
