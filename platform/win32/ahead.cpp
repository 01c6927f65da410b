/* ahead.cpp -- files written ahead of their turn, on Windows.
 *
 * Windows has no file without a name, but it has files that go with their
 * handle: one created with FILE_FLAG_DELETE_ON_CLOSE is removed by the
 * system when its handle is closed, however the process ends (the handles
 * of a killed process are closed all the same).  A worker writes an
 * entry's bytes into such a file, under a temporary name beside the
 * confining folder, in the folder that holds it.  Every path the run
 * writes lies beneath the confining folder, so no entry can ever name a
 * temporary file, nor the short 8.3 name the system may give it.
 *
 * At the entry's turn the run gives the file the entry's name as a second
 * name: a hard link made through the file's own handle (NtSetInformationFile
 * with FileLinkInformation), by the full path that the ordinary open would
 * resolve.  The link never replaces what has the name already, in whatever
 * letter case: a file, a folder.  Closing the handle then removes the
 * temporary name, and the entry's name stays.  So at no moment has the
 * file a name that would outlive the process but its entry's, and a run
 * killed at any point leaves what it would have left writing every file
 * itself.  The run's thread pays two requests for it under Wine, the link
 * and the close, where writing the file costs three and the copy.
 *
 * A file takes its attributes and its access entries from the folder it is
 * made in, and keeps them when it is linked elsewhere.  It is therefore
 * named only in a folder that gives its files the same as the folder of
 * the temporary names: the same compression, encryption and indexing
 * attributes, the same access entries to inherit.  Elsewhere -- and
 * wherever the link cannot be made -- the run writes the file itself.
 * Where the volume has no hard links (FAT, some network shares), the
 * folders lie on two volumes, or temporary files cannot be made beside
 * the confining folder, nothing more is written ahead from the first
 * refusal on.
 */
#define _WIN32_WINNT 0x0600
#include "platform.h"
#include "ahead.h"
#include "native.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_map>

namespace {

/* What a folder gives the files made in it: compression, encryption and
 * the like, and the access entries marked for files to inherit.  A new
 * file gets every such entry, whatever else its flags say, and with none
 * (or no list at all) its creator's defaults, so two folders whose such
 * entries are the same give the same. */
const DWORD kIntegrityStream = 0x8000, kNoScrubData = 0x20000;
const DWORD kPassedOnAttributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | kIntegrityStream |
                                  kNoScrubData;
/* Of those, the attributes a new folder is not known to take on. */
const DWORD kNotPassedDown = FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | kIntegrityStream | kNoScrubData;

struct Gives {
    DWORD attributes;     /* of kPassedOnAttributes */
    std::string entries;  /* in order, flags left out */
    /* A folder made in it gives its files the same: none of its entries
     * for files stops at its own files (NO_PROPAGATE_INHERIT_ACE), and it
     * has no attribute a new folder might not take on. */
    bool passed_down;
};

/* Reads what the folder open as dir gives its files; false when it is no
 * folder or cannot be asked.  Two requests to Wine's server, one for the
 * attributes and one for the access list. */
bool ReadGives(HANDLE dir, Gives *g)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(dir, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    g->attributes = basic.FileAttributes & kPassedOnAttributes;
    g->passed_down = (g->attributes & kNotPassedDown) == 0;
    union {
        SECURITY_DESCRIPTOR_RELATIVE header;
        char bytes[4096];
    } small;
    std::string large;
    PSECURITY_DESCRIPTOR sd = &small;
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(dir, DACL_SECURITY_INFORMATION, sd, sizeof small, &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            return false;
        large.resize(needed);
        sd = &large[0];
        if (!GetKernelObjectSecurity(dir, DACL_SECURITY_INFORMATION, sd, needed, &needed))
            return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = NULL;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        return false;
    g->entries.clear();
    for (DWORD i = 0; present && dacl != NULL && i < dacl->AceCount; i++) {
        ACE_HEADER *ace;
        if (!GetAce(dacl, i, (void **)&ace) || !(ace->AceFlags & OBJECT_INHERIT_ACE))
            continue;
        if (ace->AceFlags & NO_PROPAGATE_INHERIT_ACE)
            g->passed_down = false;
        g->entries += (char)ace->AceType;
        g->entries.append((const char *)ace + sizeof *ace, ace->AceSize - sizeof *ace);
    }
    return true;
}

bool SameGives(const Gives &a, const Gives &b)
{
    return a.attributes == b.attributes && a.entries == b.entries;
}

HANDLE OpenFolder(const char *path)
{
    /* shared for everything: holding it keeps no one from renaming or
     * removing the folder */
    return CreateFileA(path, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

/* Set by PlatformConfineWrites before any worker starts, read by all. */
bool ready;                  /* files may be written ahead */
char root_text[MAX_PATH];    /* the confining folder as given, without trailing separators */
size_t root_len;
size_t root_full_len;        /* the length of its full path */
char temp_prefix[MAX_PATH];  /* the folder beside it, and the start of a temporary name */
HANDLE root_handle = INVALID_HANDLE_VALUE;  /* for the free space */

std::atomic<unsigned> temp_serial;
std::atomic<bool> stopped;  /* a refusal that holds for every later file */

/* The run's thread: whether a folder, by its full path, gives its files
 * what the folder of the temporary names gives, and whether a folder made
 * in it would too.  The confining folder and every folder met are asked
 * once; a folder this process made inherits its parent's answer (a new
 * folder takes its parent's entries for files and its attributes), so the
 * many folders of an archive cost no question at all.  A folder that
 * someone else puts in the place of one of them during the run is not
 * asked again: a file named there has what the first one would have given
 * it. */
struct Answer {
    bool same;
    bool passed_down;
};
std::unordered_map<std::string, Answer> answers;
const size_t kAnswersMax = 1 << 16;
Gives temp_gives;  /* what the folder of the temporary names gives */

void Remember(const std::string &folder, Answer a)
{
    if (answers.size() < kAnswersMax)
        answers[folder] = a;
}

/* The folder part of a full path, "C:\" for a root. */
std::string FolderOf(const char *full)
{
    const char *cut = strrchr(full, '\\');
    if (cut == NULL)
        return std::string();
    size_t n = (size_t)(cut - full);
    return n == 2 ? std::string(full, 3) : std::string(full, n);
}

Answer Ask(const std::string &folder)
{
    auto known = answers.find(folder);
    if (known != answers.end())
        return known->second;
    Answer a = {false, false};
    HANDLE h = OpenFolder(folder.c_str());
    Gives g;
    if (h != INVALID_HANDLE_VALUE && ReadGives(h, &g)) {
        a.same = SameGives(g, temp_gives);
        a.passed_down = g.passed_down;
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    Remember(folder, a);
    return a;
}

/* When path lies beneath the confining folder, what follows it; else NULL. */
const char *BeneathRoot(const char *path)
{
    if (!ready || strncmp(path, root_text, root_len) != 0)
        return NULL;
    const char *rest = path + root_len;
    return *rest == '\\' || *rest == '/' ? rest : NULL;
}

/* Where the last level of a path begins: Windows splits at either slash. */
const char *LastLevel(const char *path)
{
    const char *last = path;
    for (const char *p = path; *p; p++)
        if (*p == '\\' || *p == '/')
            last = p + 1;
    return last;
}

/* Whether the ordinary open (fopen, CreateFileA) reaches the file a link
 * made by the path's full form gets: only within the length the ANSI calls
 * take (the full path is no longer than the confining folder's and the
 * rest together; some room is kept to spare), and with a last level that
 * Windows would not rewrite (it cuts trailing dots and blanks) and that
 * holds no character a file name cannot.  Anything else is written by the
 * run, which meets it as before. */
const size_t kOrdinaryPathMax = MAX_PATH - 12;
bool OrdinaryOpenReaches(const char *path, const char *rest)
{
    if (strlen(path) >= kOrdinaryPathMax || root_full_len + strlen(rest) >= kOrdinaryPathMax)
        return false;
    const char *name = LastLevel(rest);
    size_t n = strlen(name);
    if (n == 0 || name[n - 1] == '.' || name[n - 1] == ' ')
        return false;
    for (const char *p = name; *p; p++)
        if ((unsigned char)*p < 32 || strchr("<>:\"|?*", *p) != NULL)
            return false;
    return true;
}

/* The native form of a full path, in the code page the ANSI calls use, as
 * they would read it; false when a byte has no meaning there. */
bool NativePath(const char *full, WCHAR *out, size_t out_len, ULONG *bytes)
{
    UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const WCHAR kPrefix[] = L"\\??\\";
    const size_t prefix = 4;
    memcpy(out, kPrefix, prefix * sizeof(WCHAR));
    int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, full, -1, out + prefix, (int)(out_len - prefix));
    if (n <= 1)
        return false;
    *bytes = (ULONG)(prefix + n - 1) * sizeof(WCHAR);
    return true;
}

/* Asked of the folder's handle, which under Wine is answered without a
 * request to its server (GetDiskFreeSpaceExA opens the folder each time). */
bool EnoughRoom(uint64_t want)
{
    uint64_t free;
    return native::FreeBytes(root_handle, &free) && free >= want;
}

}  // namespace

struct PlatformAheadFile {
    HANDLE handle;
};

/* Windows keeps no symbolic link that a user could leave in an ordinary
 * folder without privilege, and the ordinary writes go through the plain
 * calls; what is remembered here is where files are written ahead.  A
 * folder that cannot be used for that only means that none is. */
int PlatformConfineWrites(const char *folder)
{
    ready = false;
    stopped = false;
    answers.clear();
    if (root_handle != INVALID_HANDLE_VALUE)
        CloseHandle(root_handle);
    root_handle = INVALID_HANDLE_VALUE;

    size_t n = strlen(folder);
    while (n > 0 && (folder[n - 1] == '\\' || folder[n - 1] == '/'))
        n--;
    char full[MAX_PATH];
    if (n == 0 || n >= sizeof root_text)
        return 0;
    memcpy(root_text, folder, n);
    root_text[n] = 0;
    root_len = n;
    DWORD len = GetFullPathNameA(root_text, sizeof full, full, NULL);
    if (len == 0 || len >= sizeof full)
        return 0;
    while (len > 3 && full[len - 1] == '\\')
        full[--len] = 0;
    root_full_len = len;
    const char *base = strrchr(full, '\\');
    if (base == NULL || base[1] == 0)
        return 0;  /* a drive's root: nothing beside it */
    std::string beside = FolderOf(full);
    if (snprintf(temp_prefix, sizeof temp_prefix, "%s%s%s.~ahead-%lu-", beside.c_str(),
                 beside.back() == '\\' ? "" : "\\", base + 1,
                 (unsigned long)GetCurrentProcessId()) >= (int)sizeof temp_prefix - 16)
        return 0;

    HANDLE outer = OpenFolder(beside.c_str());
    if (outer == INVALID_HANDLE_VALUE)
        return 0;
    bool known = ReadGives(outer, &temp_gives);
    CloseHandle(outer);
    root_handle = OpenFolder(full);
    if (!known || root_handle == INVALID_HANDLE_VALUE)
        return 0;
    Gives root;
    if (!ReadGives(root_handle, &root) || !SameGives(root, temp_gives))
        return 0;  /* nothing made in it could be named there */
    Remember(full, Answer{true, root.passed_down});
    ready = true;
    return 0;
}

void NoteFolderMade(const char *dir)
{
    if (!ready)
        return;
    char full[MAX_PATH];
    DWORD len = GetFullPathNameA(dir, sizeof full, full, NULL);
    if (len == 0 || len >= sizeof full)
        return;
    while (len > 3 && full[len - 1] == '\\')
        full[--len] = 0;
    auto parent = answers.find(FolderOf(full));
    if (parent != answers.end() && parent->second.same && parent->second.passed_down)
        Remember(full, Answer{true, true});
}

PlatformAheadFile *PlatformWriteAhead(const char *path, const void *data, size_t size,
                                      uint64_t keep_free, int *write_failed)
{
    *write_failed = 0;
    const char *rest = BeneathRoot(path);
    if (rest == NULL || stopped || !OrdinaryOpenReaches(path, rest) || !EnoughRoom(keep_free + size))
        return NULL;
    PlatformAheadFile *file = new (std::nothrow) PlatformAheadFile;
    if (file == NULL)
        return NULL;
    /* Not shared: nothing else opens it while it waits for its name. */
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; attempt++) {
        char temp[MAX_PATH];
        snprintf(temp, sizeof temp, "%s%u.tmp", temp_prefix, temp_serial.fetch_add(1));
        h = CreateFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        stopped = true;  /* the folder beside takes no files: none will be */
        delete file;
        return NULL;
    }
    const char *p = (const char *)data;
    while (size > 0) {
        DWORD want = size > 0x40000000u ? 0x40000000u : (DWORD)size;
        DWORD done = 0;
        if (!WriteFile(h, p, want, &done, NULL) || done == 0) {
            CloseHandle(h);  /* and the file is gone */
            delete file;
            *write_failed = 1;
            return NULL;
        }
        p += done;
        size -= done;
    }
    file->handle = h;
    return file;
}

/* The link goes by the full path the ordinary open would resolve (the
 * system's own rule, by text, from the current directory), so it reaches
 * the same folder and the same name. */
int PlatformNameAhead(PlatformAheadFile *file, const char *path)
{
    int result = -1;
    const char *rest = BeneathRoot(path);
    char full[MAX_PATH];
    WCHAR native_path[MAX_PATH + 8];
    ULONG bytes;
    if (file != NULL && rest != NULL && OrdinaryOpenReaches(path, rest)) {
        DWORD len = GetFullPathNameA(path, sizeof full, full, NULL);
        if (len > 0 && len < kOrdinaryPathMax && Ask(FolderOf(full)).same &&
            NativePath(full, native_path, MAX_PATH + 8, &bytes)) {
            native::Status s = native::LinkInto(file->handle, NULL, native_path, bytes);
            if (s == 0)
                result = 0;
            else if (native::RefusedOnVolume(s))
                stopped = true;
        }
    }
    PlatformDropAhead(file);
    return result;
}

void PlatformDropAhead(PlatformAheadFile *file)
{
    if (file == NULL)
        return;
    CloseHandle(file->handle);
    delete file;
}

/* Windows gives no name out of turn yet: the run's thread names every
 * file written ahead in its turn (PlatformNameAhead). */
int PlatformNameAheadNew(PlatformAheadFile *, const char *, uint64_t *made)
{
    *made = 0;
    return -1;
}

void PlatformEndNamingAhead(void) {}

int PlatformUndoAhead(const char *, int, uint64_t)
{
    return 0;
}

void PlatformHoldStopSignals(void) {}

int PlatformStopSignalNoted(void)
{
    return 0;
}

void PlatformEndByStopSignal(void) {}

void PlatformLetStopSignals(void) {}
