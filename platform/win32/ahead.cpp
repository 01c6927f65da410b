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
 * A worker whose entry no other entry meets (the engine knows which) gives
 * it that name itself, out of turn, the same way, and makes the entry's
 * folders that are missing: the run's thread then only prints its line.
 * The link still never replaces, so a name someone else has taken is
 * left to the run's thread, which meets it in its turn.  What a worker
 * named for an entry the run did not come to is taken back when the run
 * stops early (PlatformUndoAhead); a run killed outright may leave such a
 * file, whole, under its own name.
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

#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <mutex>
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
char root_full[MAX_PATH];    /* its full path, without trailing separators */
size_t root_full_len;
char temp_prefix[MAX_PATH];  /* the folder beside it, and the start of a temporary name */
HANDLE root_handle = INVALID_HANDLE_VALUE;  /* for the free space */

std::atomic<unsigned> temp_serial;
std::atomic<bool> stopped;  /* a refusal that holds for every later file */

/* Whether a folder, by its full path, gives its files what the folder of
 * the temporary names gives, and whether a folder made in it would too.
 * The confining folder and every folder met are asked once; a folder this
 * process made inherits its parent's answer (a new folder takes its
 * parent's entries for files and its attributes), so the many folders of
 * an archive cost no question at all.  A folder that someone else puts in
 * the place of one of them during the run is not asked again: a file
 * named there has what the first one would have given it.  The run's
 * thread and the workers ask and tell at once: the answers are kept under
 * a lock, and the system is asked without it. */
struct Answer {
    bool same;
    bool passed_down;
};
std::mutex answers_lock;
std::unordered_map<std::string, Answer> answers;
const size_t kAnswersMax = 1 << 16;
Gives temp_gives;  /* what the folder of the temporary names gives; set before any worker */

void Remember(const std::string &folder, Answer a)
{
    std::lock_guard<std::mutex> hold(answers_lock);
    if (answers.size() < kAnswersMax)
        answers[folder] = a;
}

void Forget(const std::string &folder)
{
    std::lock_guard<std::mutex> hold(answers_lock);
    answers.erase(folder);
}

bool Known(const std::string &folder, Answer *a)
{
    std::lock_guard<std::mutex> hold(answers_lock);
    auto known = answers.find(folder);
    if (known == answers.end())
        return false;
    *a = known->second;
    return true;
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
    Answer a = {false, false};
    if (Known(folder, &a))
        return a;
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

/* A folder this process made, by its full path: it takes its parent's
 * answer when that one passes it down. */
void MadeFolder(const char *full)
{
    Answer parent;
    if (Known(FolderOf(full), &parent) && parent.same && parent.passed_down)
        Remember(full, Answer{true, true});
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
    {
        std::lock_guard<std::mutex> hold(answers_lock);
        answers.clear();
    }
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
    memcpy(root_full, full, (size_t)len + 1);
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
    MadeFolder(full);
}

namespace {

/* A new file under a temporary name beside the confining folder, removed
 * with its handle; INVALID_HANDLE_VALUE when none can be made, and then
 * none will be.  Not shared: nothing else opens it while it waits for its
 * name. */
HANDLE CreateGoingWithHandle()
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; attempt++) {
        char temp[MAX_PATH];
        snprintf(temp, sizeof temp, "%s%u.tmp", temp_prefix, temp_serial.fetch_add(1));
        h = CreateFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE)
        stopped = true;  /* the folder beside takes no files */
    return h;
}

}  // namespace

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
    HANDLE h = CreateGoingWithHandle();
    if (h == INVALID_HANDLE_VALUE) {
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

/* Made only where PlatformNameAhead would name it: the folder of path is
 * asked first.  The stream writes through a second handle to the file,
 * closed with the stream; the file goes with the last of the two. */
PlatformAheadFile *PlatformStartUnnamed(const char *path, uint64_t, FILE **stream)
{
    *stream = NULL;
    const char *rest = BeneathRoot(path);
    char full[MAX_PATH];
    if (rest == NULL || stopped || !OrdinaryOpenReaches(path, rest))
        return NULL;
    DWORD len = GetFullPathNameA(path, sizeof full, full, NULL);
    if (len == 0 || len >= kOrdinaryPathMax || !Ask(FolderOf(full)).same)
        return NULL;
    PlatformAheadFile *file = new (std::nothrow) PlatformAheadFile;
    if (file == NULL)
        return NULL;
    HANDLE h = CreateGoingWithHandle();
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        copy = INVALID_HANDLE_VALUE;
    int fd = copy != INVALID_HANDLE_VALUE ? _open_osfhandle((intptr_t)copy, _O_BINARY | _O_WRONLY) : -1;
    if (fd < 0 && copy != INVALID_HANDLE_VALUE)
        CloseHandle(copy);
    *stream = fd >= 0 ? _fdopen(fd, "wb") : NULL;
    if (*stream == NULL) {
        if (fd >= 0)
            _close(fd);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        delete file;
        return NULL;
    }
    file->handle = h;
    return file;
}

void PlatformDropAhead(PlatformAheadFile *file)
{
    if (file == NULL)
        return;
    CloseHandle(file->handle);
    delete file;
}

namespace {

/* The full path of a path beneath the confining folder, read as the
 * ordinary open reads it but from the confining folder's full path, not
 * from the current directory (which the run's thread may change while a
 * worker names a file); false when it is too long for the ANSI calls or
 * does not lie beneath the confining folder. */
bool FullBeneath(const char *rest, char *full, size_t size)
{
    char joined[MAX_PATH];
    if (snprintf(joined, sizeof joined, "%s%s", root_full, rest) >= (int)sizeof joined)
        return false;
    DWORD len = GetFullPathNameA(joined, (DWORD)size, full, NULL);
    return len > 0 && len < kOrdinaryPathMax && len < size && strncmp(full, root_full, root_full_len) == 0 &&
           full[root_full_len] == '\\';
}

/* Where each folder level of a full path beneath the confining folder
 * ends (level 0 the first beneath it), the file's own level left out; at
 * most 64 of them.  Returns how many, or -1 for more. */
int FolderEnds(const char *full, size_t ends[64])
{
    int count = 0;
    for (size_t i = root_full_len + 1; full[i]; i++) {
        if (full[i] != '\\')
            continue;
        if (count == 64)
            return -1;
        ends[count++] = i;
    }
    return count;
}

/* Makes the folders of a full path beneath the confining folder that are
 * missing, from the top (bit i of *made for level i); one known to be
 * there is not asked for.  A level that exists is taken as it is: when it
 * is a file, the name is not given and the run's thread meets it.  false
 * when a level cannot be made. */
bool MakeFolders(const char *full, uint64_t *made)
{
    size_t ends[64];
    int count = FolderEnds(full, ends);
    if (count < 0)
        return false;
    for (int level = 0; level < count; level++) {
        std::string folder(full, ends[level]);
        Answer a;
        if (Known(folder, &a))
            continue;
        if (CreateDirectoryA(folder.c_str(), NULL)) {
            *made |= (uint64_t)1 << level;
            MadeFolder(folder.c_str());
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return true;
}

}  // namespace

/* Any thread.  The folder is looked up in the answers first: a folder
 * known there exists (or did), and its files are linked at once, one
 * request to Wine's server; only a folder not met yet is walked, each
 * missing level made. */
int PlatformNameAheadNew(PlatformAheadFile *file, const char *path, uint64_t *made)
{
    *made = 0;
    const char *rest = BeneathRoot(path);
    char full[MAX_PATH];
    WCHAR native_path[MAX_PATH + 8];
    ULONG bytes;
    if (file == NULL || rest == NULL || stopped || !OrdinaryOpenReaches(path, rest) ||
        !FullBeneath(rest, full, sizeof full) || !NativePath(full, native_path, MAX_PATH + 8, &bytes))
        return -1;
    std::string folder = FolderOf(full);
    Answer a;
    if (!Known(folder, &a)) {
        if (!MakeFolders(full, made))
            return -1;
        a = Ask(folder);
    }
    if (!a.same)
        return -1;
    native::Status s = native::LinkInto(file->handle, NULL, native_path, bytes);
    if (s != 0 && native::RefusedOnVolume(s))
        stopped = true;
    return s == 0 ? 0 : -1;
}

/* Nothing is kept for a thread's next file. */
void PlatformEndNamingAhead(void) {}

int PlatformUndoAhead(const char *path, int remove_file, uint64_t folders)
{
    const char *rest = BeneathRoot(path);
    char full[MAX_PATH];
    size_t ends[64];
    int count;
    if (rest == NULL || !FullBeneath(rest, full, sizeof full) || (count = FolderEnds(full, ends)) < 0)
        return -1;
    auto gone = [] {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    };
    int failed = 0;
    if (remove_file && !DeleteFileA(full) && !gone())
        failed = 1;
    for (int level = count; level-- > 0;) {
        if (!(folders >> level & 1))
            continue;
        std::string folder(full, ends[level]);
        if (!RemoveDirectoryA(folder.c_str()) && !gone())
            failed = 1;
        Forget(folder);
    }
    return failed ? -1 : 0;
}
