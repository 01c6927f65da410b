/* main.cpp -- kdatview.exe, the archive browser of the Windows build.
 *
 * One window: a filter box across the top, the tree of the archive's
 * folders on the left, a report list of the chosen folder's subfolders and
 * entries on the right (name, size, packed, ratio, method; a click on a
 * column sorts by it), below it the chosen entry's preview (text, hex, or
 * a picture: image.cpp), and a status bar with a progress bar and Cancel
 * while kdat works.  An archive comes from the command line, from File >
 * Open, or from a file dropped on the window; Explorer's verbs start it
 * with --extract-here or --test before the archive.
 *
 * The archive is read by kdat's reader (FileSource, LoadDirectory), its
 * shape made by folders.cpp, and the filter is kdat's patterns
 * (MatchesPattern).  Every change and every file written -- extract, test,
 * update, delete, an entry opened with its program or dragged out
 * (drag.cpp) -- is kdat's own command, run as kdat runs it: this file holds
 * only the window.  Names are shown as the archive holds them, in the ANSI
 * code page, as unpacker.exe writes them: every control is driven through
 * its "A" messages.
 */
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "drag.h"
#include "folders.h"
#include "image.h"
#include "paths.h"
#include "pattern.h"
#include "reader.h"
#include "resource.h"
#include "run_progress.h"
#include "sizes.h"

namespace {

const char kWindowClass[] = "LumivaneArchiveBrowser";
const char kProduct[] = "Lumivane Archive Browser";
/* posted by the worker when its command is done: wParam its status */
const UINT kWorkDone = WM_APP + 1;
/* the timer that shows how far the worker's command is, and how often */
const UINT_PTR kProgressTimer = 1;
const UINT kProgressEveryMs = 100;
/* the progress bar's range: thousandths of the run's bytes */
const int kProgressSteps = 1000;

enum Column { kName, kSize, kPacked, kRatio, kMethod, kColumns };
const char *const kColumnTitles[kColumns] = {"Name", "Size", "Packed", "Ratio", "Method"};
const int kColumnWidths[kColumns] = {260, 90, 90, 60, 90};

/* kdat's commands that the window runs on a worker thread */
enum class Work { kExtract, kTest, kUpdate, kDelete, kOpen };

/* One line of the list: a subfolder of the folder shown, or an entry. */
struct Row {
    const ArchiveFolder *folder = nullptr;  /* set for a subfolder */
    size_t entry = 0;                /* the entry's index otherwise */
    std::string name;                /* as the list shows it */
    uint64_t size = 0, packed = 0;
};

struct Browser {
    HWND window = NULL, tree = NULL, list = NULL, filter = NULL, filter_label = NULL, status = NULL;
    HFONT font = NULL;
    std::string path;                       /* the archive as it was given */
    Archive archive;
    std::unique_ptr<ArchiveFolder> top;
    const ArchiveFolder *shown = nullptr;          /* the folder the list shows */
    std::vector<Row> rows;                  /* the list's lines, in its order */
    int sort_column = kName;
    bool sort_down = false;
    int dpi = 96;                           /* the scale the columns were last sized for */
    HWND progress = NULL, cancel = NULL;   /* the worker's progress, and its Cancel (Esc) */
    HWND preview = NULL;                    /* the chosen entry's first bytes, as text or hex */
    HWND image = NULL;                      /* or its picture, in the preview's place */
    HBITMAP bitmap = NULL;                  /* the picture the image control shows */
    std::string image_bytes;                /* its entry's bytes, fitted again as the window's size changes */
    HFONT fixed = NULL;
    std::thread worker;                     /* kdat's command under way */
    bool working = false;
    /* how far the command is, counted by kdat's own progress on the
     * worker's thread, and its stop (Cancel) */
    RunWatch watch;
    bool cancelled = false, close_when_done = false;
    std::string doing;                      /* what the status bar says the worker does */
    Work work_kind = Work::kExtract;
    std::string work_folder, work_log;      /* its output folder, and where its messages go */
    std::string said;                       /* the last action's outcome, shown while nothing is selected */
    /* entries opened with their programs: each extracted into a folder of
     * its own (1, 2, ...) beneath this run's temporary folder */
    std::string temp_root;
    int opened = 0;
    std::string open_entry, open_file;      /* the entry being opened, and its copy */
    /* started by Explorer's "Extract here" or "Test archive": the outcome
     * is said in a message whatever it is */
    bool announce = false;
};

Browser g;

int Scaled(int pixels);
void HideImage();
void OpenFolderRow(const ArchiveFolder *want);
bool OpenCopy(std::string *why);
bool MakeTempRoot(std::string *why);
void RemoveTree(const std::string &folder);

std::string BaseName(const std::string &path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string MethodText(const DirectoryEntry &e)
{
    return e.packed_size ? "compressed" : "stored";
}

void ShowError(const std::string &text)
{
    MessageBoxA(g.window, text.c_str(), kProduct, MB_OK | MB_ICONERROR);
}

/* ---- the status bar ------------------------------------------------------ */

void UpdateStatus()
{
    if (g.working)
        return;  /* the extraction's own text stays until it is done */
    std::string all;
    if (g.top) {
        size_t n = g.archive.entries.size();
        all = Counted(n) + (n == 1 ? " entry, " : " entries, ") + Counted(g.top->size) + " bytes, " +
              Counted(g.top->packed) + " packed";
    } else {
        all = "No archive open";
    }
    size_t chosen = 0;
    uint64_t bytes = 0;
    for (int i = -1; (i = ListView_GetNextItem(g.list, i, LVNI_SELECTED)) != -1;) {
        if ((size_t)i >= g.rows.size())
            break;
        chosen++;
        bytes += g.rows[i].size;
    }
    std::string selection = chosen ? Counted(chosen) + " selected, " + Counted(bytes) + " bytes" : g.said;
    SendMessageA(g.status, SB_SETTEXTA, 0, (LPARAM)all.c_str());
    SendMessageA(g.status, SB_SETTEXTA, 1, (LPARAM)selection.c_str());
}

/* ---- the list -------------------------------------------------------------- */

std::string CellText(const Row &r, int column)
{
    switch (column) {
    case kName:
        return r.name;
    case kSize:
        return Counted(r.size);
    case kPacked:
        return Counted(r.packed);
    case kRatio:
        return Ratio(r.size, r.packed);
    case kMethod:
        return r.folder ? "folder" : MethodText(g.archive.entries[r.entry]);
    }
    return "";
}

/* Folders before entries, whichever column sorts; then by the column,
 * names compared as Windows compares file names. */
void SortRows()
{
    int column = g.sort_column;
    bool down = g.sort_down;
    std::stable_sort(g.rows.begin(), g.rows.end(), [column, down](const Row &a, const Row &b) {
        if ((a.folder != nullptr) != (b.folder != nullptr))
            return a.folder != nullptr;
        int c = 0;
        switch (column) {
        case kSize:
            c = a.size < b.size ? -1 : a.size > b.size;
            break;
        case kPacked:
            c = a.packed < b.packed ? -1 : a.packed > b.packed;
            break;
        case kRatio: {
            /* by the share saved, the ratio column's own measure */
            double ra = a.size ? 1.0 - (double)a.packed / (double)a.size : -1;
            double rb = b.size ? 1.0 - (double)b.packed / (double)b.size : -1;
            c = ra < rb ? -1 : ra > rb;
            break;
        }
        case kMethod:
            c = CellText(a, kMethod).compare(CellText(b, kMethod));
            break;
        }
        if (c == 0)
            c = FoldedCase(a.name).compare(FoldedCase(b.name));
        return down ? c > 0 : c < 0;
    });
}

void FillList()
{
    SendMessageA(g.list, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(g.list);
    SetWindowTextW(g.preview, L"");
    HideImage();
    g.rows.clear();
    char text[256];
    GetWindowTextA(g.filter, text, sizeof text);
    std::string filter = text;
    if (g.top && !filter.empty()) {
        /* kdat's patterns, several split by ';', over the whole archive:
         * "*.ks" is every script at any depth, as on kdat's command line */
        std::vector<std::string> patterns;
        size_t start = 0;
        while (start <= filter.size()) {
            size_t end = filter.find(';', start);
            if (end == std::string::npos)
                end = filter.size();
            if (end > start)
                patterns.push_back(filter.substr(start, end - start));
            start = end + 1;
        }
        for (size_t i = 0; i < g.archive.entries.size(); i++) {
            std::string name = EntryName(g.archive.entries[i]);
            for (const std::string &p : patterns)
                if (MatchesPattern(p, name)) {
                    Row r;
                    r.entry = i;
                    r.name = name;
                    r.size = g.archive.entries[i].size;
                    r.packed = PackedBytes(g.archive.entries[i]);
                    g.rows.push_back(r);
                    break;
                }
        }
    } else if (g.shown) {
        for (const auto &f : g.shown->folders) {
            Row r;
            r.folder = f.get();
            r.name = f->name;
            r.size = f->size;
            r.packed = f->packed;
            g.rows.push_back(r);
        }
        for (size_t i : g.shown->entries) {
            Row r;
            r.entry = i;
            r.name = LeafName(EntryName(g.archive.entries[i]));
            r.size = g.archive.entries[i].size;
            r.packed = PackedBytes(g.archive.entries[i]);
            g.rows.push_back(r);
        }
    }
    SortRows();
    for (size_t k = 0; k < g.rows.size(); k++) {
        std::string name = CellText(g.rows[k], kName);
        LVITEMA item = {};
        item.mask = LVIF_TEXT;
        item.iItem = (int)k;
        item.pszText = (char *)name.c_str();
        int at = (int)SendMessageA(g.list, LVM_INSERTITEMA, 0, (LPARAM)&item);
        for (int c = 1; c < kColumns; c++) {
            std::string cell = CellText(g.rows[k], c);
            LVITEMA sub = {};
            sub.iSubItem = c;
            sub.pszText = (char *)cell.c_str();
            SendMessageA(g.list, LVM_SETITEMTEXTA, at, (LPARAM)&sub);
        }
    }
    SendMessageA(g.list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(g.list, NULL, TRUE);
    UpdateStatus();
}


/* ---- the preview ------------------------------------------------------------------ */

const size_t kPreviewBytes = 64 * 1024;

/* Whether the bytes read as text: no NUL, and few control bytes besides
 * tabs and line ends. */
bool LooksLikeText(const std::string &data)
{
    size_t odd = 0;
    for (unsigned char ch : data) {
        if (ch == 0)
            return false;
        if (ch < 32 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f')
            odd++;
    }
    return odd * 100 <= data.size();
}

/* The text with each line ended by CR LF, as the edit control shows it. */
std::wstring WithWindowsLineEnds(const std::wstring &text)
{
    std::wstring out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

/* Text in UTF-8 where it is valid UTF-8, else in the ANSI code page. */
std::wstring Decoded(const std::string &data)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data.data(), (int)data.size(), NULL, 0);
    UINT page = n > 0 ? CP_UTF8 : CP_ACP;
    n = MultiByteToWideChar(page, 0, data.data(), (int)data.size(), NULL, 0);
    std::wstring text(n > 0 ? n : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(page, 0, data.data(), (int)data.size(), &text[0], n);
    return text;
}

/* Sixteen bytes a line: the offset, the bytes in hex, and those that are
 * printable ASCII as themselves. */
std::wstring HexDump(const std::string &data)
{
    std::wstring out;
    char line[96];
    for (size_t at = 0; at < data.size(); at += 16) {
        int n = snprintf(line, sizeof line, "%08zx ", at);
        for (size_t k = 0; k < 16; k++) {
            if (at + k < data.size())
                n += snprintf(line + n, sizeof line - n, " %02x", (unsigned char)data[at + k]);
            else
                n += snprintf(line + n, sizeof line - n, "   ");
        }
        n += snprintf(line + n, sizeof line - n, "  |");
        for (size_t k = 0; k < 16 && at + k < data.size(); k++) {
            unsigned char ch = (unsigned char)data[at + k];
            line[n++] = ch >= 32 && ch < 127 ? (char)ch : '.';
        }
        line[n++] = '|';
        line[n] = '\0';
        for (int k = 0; k < n; k++)
            out += (wchar_t)(unsigned char)line[k];
        out += L"\r\n";
    }
    return out;
}

/* Up to limit bytes of the entry, read through kdat's reader (its place
 * checked, a compressed stream inflated and checked on the way). */
Fault ReadEntry(const DirectoryEntry &e, size_t limit, std::string *data)
{
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(g.path, &why);
    Fault f;
    if (!source) {
        f.text = why;
        return f;
    }
    if ((f = CheckEntryPlace(g.archive, e)))
        return f;
    f = StreamEntry(*source, e, [data, limit](const unsigned char *piece, size_t n) {
        data->append((const char *)piece, std::min(n, limit - data->size()));
        return data->size() < limit;
    });
    if (f.text == "sink")  /* stopped on purpose: the preview is full */
        f.text.clear();
    return f;
}

/* The text preview again, the picture put away. */
void HideImage()
{
    ShowWindow(g.image, SW_HIDE);
    ShowWindow(g.preview, SW_SHOW);
    HBITMAP previous = (HBITMAP)SendMessageA(g.image, STM_SETIMAGE, IMAGE_BITMAP, 0);
    if (previous && previous != g.bitmap)
        DeleteObject(previous);  /* the control's own copy */
    if (g.bitmap)
        DeleteObject(g.bitmap);
    g.bitmap = NULL;
    g.image_bytes.clear();
}

/* The picture of g.image_bytes, fitted into the preview's place and
 * centred there; false, with why, where Windows cannot decode it. */
bool ShowImage(std::string *why)
{
    RECT pane;
    GetWindowRect(g.preview, &pane);
    MapWindowPoints(NULL, g.window, (POINT *)&pane, 2);
    int margin = Scaled(4);
    int box_w = pane.right - pane.left - 2 * margin, box_h = pane.bottom - pane.top - 2 * margin;
    if (box_w < 1 || box_h < 1) {
        /* no room (the window minimized): shown again once there is */
        ShowWindow(g.image, SW_HIDE);
        return true;
    }
    int w, h, full_w, full_h;
    HBITMAP bitmap = DecodeImage(g.image_bytes, box_w, box_h, GetSysColor(COLOR_BTNFACE), &w, &h, &full_w, &full_h,
                                 why);
    if (!bitmap)
        return false;
    HBITMAP previous = (HBITMAP)SendMessageA(g.image, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bitmap);
    if (previous && previous != g.bitmap)
        DeleteObject(previous);
    if (g.bitmap)
        DeleteObject(g.bitmap);
    g.bitmap = bitmap;
    MoveWindow(g.image, pane.left + margin + (box_w - w) / 2, pane.top + margin + (box_h - h) / 2, w, h, TRUE);
    ShowWindow(g.preview, SW_HIDE);
    ShowWindow(g.image, SW_SHOW);
    return true;
}

/* Shows the one chosen entry: a picture where its bytes are one that
 * Windows decodes, else its first bytes as text or hex; nothing for a
 * folder or several lines. */
void ShowPreview()
{
    std::wstring shown;
    HideImage();
    int i = ListView_GetSelectedCount(g.list) == 1 ? ListView_GetNextItem(g.list, -1, LVNI_SELECTED) : -1;
    if (i >= 0 && (size_t)i < g.rows.size() && !g.rows[i].folder) {
        const DirectoryEntry &e = g.archive.entries[g.rows[i].entry];
        std::string data;
        Fault f = ReadEntry(e, kPreviewBytes, &data);
        std::string not_image;
        if (!f && LooksLikeImage(data)) {
            if (e.size > kImageBytes) {
                not_image = "is too large to be decoded as an image";
            } else {
                if (data.size() < e.size)
                    f = ReadEntry(e, (size_t)e.size, &g.image_bytes);
                else
                    g.image_bytes = data;
                if (!f && ShowImage(&not_image)) {
                    SetWindowTextW(g.preview, L"");
                    return;
                }
                g.image_bytes.clear();
            }
        }
        if (f)
            shown = Decoded(EntryName(e) + " " + f.text);
        else if (LooksLikeText(data))
            shown = WithWindowsLineEnds(Decoded(data));
        else if (!not_image.empty())
            shown = Decoded(EntryName(e) + " " + not_image + "\r\n\r\n") + HexDump(data);
        else
            shown = HexDump(data);
    }
    SetWindowTextW(g.preview, shown.c_str());
}

/* ---- the tree -------------------------------------------------------------- */

HTREEITEM AddFolder(const ArchiveFolder &f, HTREEITEM parent, const std::string &text)
{
    TVINSERTSTRUCTA ins = {};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = (char *)text.c_str();
    ins.item.lParam = (LPARAM)&f;
    HTREEITEM item = (HTREEITEM)SendMessageA(g.tree, TVM_INSERTITEMA, 0, (LPARAM)&ins);
    for (const auto &child : f.folders)
        AddFolder(*child, item, child->name);
    SendMessageA(g.tree, TVM_EXPAND, TVE_EXPAND, (LPARAM)item);
    return item;
}

void FillTree()
{
    SendMessageA(g.tree, WM_SETREDRAW, FALSE, 0);
    TreeView_DeleteAllItems(g.tree);
    g.shown = nullptr;
    if (g.top) {
        HTREEITEM root = AddFolder(*g.top, TVI_ROOT, BaseName(g.path));
        SendMessageA(g.tree, WM_SETREDRAW, TRUE, 0);
        TreeView_SelectItem(g.tree, root);  /* fills the list (TVN_SELCHANGED) */
        g.shown = g.top.get();
    } else {
        SendMessageA(g.tree, WM_SETREDRAW, TRUE, 0);
    }
    FillList();
}

/* ---- opening an archive ------------------------------------------------------ */

/* Reads the archive's directory; on a failure says why, naming the file,
 * and keeps what was open before. */
bool OpenArchiveFile(const std::string &path)
{
    std::string why;
    std::unique_ptr<FileSource> source = FileSource::Open(path, &why);
    if (!source) {
        ShowError(path + " " + why);
        return false;
    }
    Archive archive;
    Fault f = LoadDirectory(*source, &archive);
    if (f) {
        ShowError(path + " " + f.text);
        return false;
    }
    if (path != g.path)
        g.said.clear();
    g.path = path;
    /* the file is closed again at once: kdat's update and delete must be
     * free to put a new archive in its place */
    source.reset();
    g.archive = std::move(archive);
    g.top = BuildFolders(g.archive);
    std::string title = BaseName(path) + " - " + kProduct;
    SetWindowTextA(g.window, title.c_str());
    FillTree();
    return true;
}

void ChooseArchive()
{
    char file[MAX_PATH] = "";
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = g.window;
    ofn.lpstrFilter = "KDAT archives (*.dat)\0*.dat\0All files (*.*)\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrTitle = "Open an archive";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (GetOpenFileNameA(&ofn))
        OpenArchiveFile(file);
}

void Reload()
{
    if (!g.path.empty() && !g.working)
        OpenArchiveFile(g.path);
}

/* ---- copying names ------------------------------------------------------------- */

/* The chosen entries' full names, one a line, on the clipboard as text. */
void CopyNames()
{
    std::string text;
    for (int i = -1; (i = ListView_GetNextItem(g.list, i, LVNI_SELECTED)) != -1;) {
        if ((size_t)i >= g.rows.size())
            break;
        const Row &r = g.rows[i];
        text += (r.folder ? r.folder->path : EntryName(g.archive.entries[r.entry])) + "\r\n";
    }
    if (text.empty() || !OpenClipboard(g.window))
        return;
    EmptyClipboard();
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (mem) {
        memcpy(GlobalLock(mem), text.c_str(), text.size() + 1);
        GlobalUnlock(mem);
        if (!SetClipboardData(CF_TEXT, mem))
            GlobalFree(mem);
    }
    CloseClipboard();
}


/* ---- extracting ------------------------------------------------------------------ */

/* The folder chosen in the system's folder dialog, which opens on the
 * archive's own folder, or "" when none was. */
std::string ChooseFolder(const char *title)
{
    std::string chosen;
    IFileOpenDialog *dialog = NULL;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, NULL, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                (void **)&dialog)))
        return chosen;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, title, -1, wide, MAX_PATH))
        dialog->SetTitle(wide);
    char start[MAX_PATH];
    char *name = NULL;
    DWORD n = GetFullPathNameA(g.path.c_str(), sizeof start, start, &name);
    if (n > 0 && n < sizeof start && name) {
        *name = '\0';
        IShellItem *folder = NULL;
        if (MultiByteToWideChar(CP_ACP, 0, start, -1, wide, MAX_PATH) &&
            SUCCEEDED(SHCreateItemFromParsingName(wide, NULL, IID_IShellItem, (void **)&folder))) {
            dialog->SetFolder(folder);
            folder->Release();
        }
    }
    IShellItem *result = NULL;
    if (SUCCEEDED(dialog->Show(g.window)) && SUCCEEDED(dialog->GetResult(&result))) {
        wchar_t *path = NULL;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            char ansi[MAX_PATH];
            BOOL lost = FALSE;
            /* a folder whose name the ANSI code page cannot spell is one
             * kdat could not write into: none chosen */
            if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, ansi, sizeof ansi, NULL, &lost) && !lost)
                chosen = ansi;
            else
                ShowError("The folder's name cannot be written in this system's code page: choose another");
            CoTaskMemFree(path);
        }
        result->Release();
    }
    dialog->Release();
    return chosen;
}

/* The chosen rows as kdat extract's patterns: an entry's whole name, a
 * folder's path (which chooses everything beneath it). */
std::vector<std::string> SelectionPatterns()
{
    std::vector<std::string> patterns;
    for (int i = -1; (i = ListView_GetNextItem(g.list, i, LVNI_SELECTED)) != -1;) {
        if ((size_t)i >= g.rows.size())
            break;
        const Row &r = g.rows[i];
        patterns.push_back(r.folder ? r.folder->path : EntryName(g.archive.entries[r.entry]));
    }
    return patterns;
}

/* ---- work on a worker thread: extract, test, update ------------------------------ */

/* Runs one of kdat's commands on the calling thread, its messages (on
 * standard error) into the file log and its results (test's findings, on
 * standard output) into log + ".out"; returns its status. */
int RunCommand(Work kind, const Options &o, const std::string &log)
{
    int status = kExitFailed;
    if (freopen(log.c_str(), "w", stderr) && freopen((log + ".out").c_str(), "w", stdout)) {
        status = kind == Work::kExtract || kind == Work::kOpen ? ExtractCommand(o)
                 : kind == Work::kTest                          ? TestCommand(o)
                 : kind == Work::kUpdate                        ? UpdateCommand(o)
                                                                : DeleteCommand(o);
        fflush(stdout);
        fflush(stderr);
    }
    freopen("NUL", "w", stdout);
    freopen("NUL", "w", stderr);
    return status;
}

/* What RunCommand's command said, its results first; the files removed. */
std::string ReadLogs(const std::string &log)
{
    std::string said;
    for (const std::string &path : {log + ".out", log}) {
        if (FILE *f = fopen(path.c_str(), "rb")) {
            char piece[4096];
            size_t n;
            while ((n = fread(piece, 1, sizeof piece, f)) > 0 && said.size() < 65536)
                said.append(piece, n);
            fclose(f);
        }
        DeleteFileA(path.c_str());
    }
    return said;
}

/* A new file of the temporary folder for a command's messages, or "". */
std::string NewLog()
{
    char temp[MAX_PATH], log[MAX_PATH];
    if (!GetTempPathA(sizeof temp, temp) || !GetTempFileNameA(temp, "kdv", 0, log))
        return "";
    return log;
}

/* Runs one of kdat's commands on a worker thread, exactly as kdat runs it
 * (the same code and the same guarantees: extract overwrites nothing,
 * update replaces the archive only once the new one is whole), its
 * messages -- each naming the entry or file and the reason -- kept in a
 * file of the temporary folder and shown at the end.  The window stays
 * responsive meanwhile; a second job waits for the first.
 *
 * How far it is comes from kdat's own progress, which counts into g.watch
 * on the worker's thread (run_progress.h); a timer shows it in the
 * progress bar and the status bar.  Cancel (Esc) asks the command to stop
 * before its next entry: an extraction then leaves the files it made
 * whole, as kdat extract leaves them when interrupted, and an update or a
 * delete leaves the archive as it was. */
void StartWork(Work kind, const Options &o, const std::string &doing)
{
    std::string log = NewLog();
    if (log.empty()) {
        ShowError("No file can be made in the temporary folder for kdat's messages");
        return;
    }
    g.work_kind = kind;
    g.work_folder = kind == Work::kExtract || kind == Work::kOpen ? o.dir : o.folder;
    g.work_log = log;
    g.working = true;
    g.cancelled = false;
    g.doing = doing;
    g.watch.stop = false;
    g.watch.entries = g.watch.bytes = g.watch.entries_done = g.watch.bytes_done = 0;
    SendMessageA(g.status, SB_SETTEXTA, 0, (LPARAM)(doing + "...").c_str());
    SendMessageA(g.status, SB_SETTEXTA, 1, (LPARAM)"");
    SendMessageA(g.progress, PBM_SETRANGE32, 0, kProgressSteps);
    SendMessageA(g.progress, PBM_SETPOS, 0, 0);
    ShowWindow(g.progress, SW_SHOW);
    EnableWindow(g.cancel, TRUE);
    ShowWindow(g.cancel, SW_SHOW);
    SetTimer(g.window, kProgressTimer, kProgressEveryMs, NULL);
    HWND window = g.window;
    std::string work_log = log;
    g.worker = std::thread([kind, o, window, work_log]() {
        RunProgress::WatchThisThread(&g.watch);
        int status = RunCommand(kind, o, work_log);
        PostMessageA(window, kWorkDone, (WPARAM)status, 0);
    });
}

/* Removes a folder and all beneath it: the update's staging folder. */
void RemoveTree(const std::string &folder)
{
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    RemoveDirectoryA(folder.c_str());
}

/* The worker's count, on the progress bar (by bytes, or by entries where
 * the run has no bytes) and after what the status bar says it does. */
void ShowProgress()
{
    uint64_t entries = g.watch.entries, done = g.watch.entries_done;
    uint64_t bytes = g.watch.bytes, bytes_done = g.watch.bytes_done;
    uint64_t whole = bytes ? bytes : entries, part = bytes ? bytes_done : done;
    int pos = whole ? (int)(std::min(part, whole) * kProgressSteps / whole) : 0;
    SendMessageA(g.progress, PBM_SETPOS, pos, 0);
    std::string text = g.doing;
    if (g.cancelled)
        text += ": cancelling...";
    else if (entries)
        text += ": " + Counted(std::min(done, entries)) + " of " + Counted(entries) +
                (entries == 1 ? " entry" : " entries");
    else
        text += "...";
    SendMessageA(g.status, SB_SETTEXTA, 0, (LPARAM)text.c_str());
}

/* Asks the worker's command to stop before its next entry. */
void CancelWork()
{
    if (!g.working || g.cancelled)
        return;
    g.cancelled = true;
    g.watch.stop = true;
    EnableWindow(g.cancel, FALSE);
    ShowProgress();
}

void WorkDone(int status)
{
    g.worker.join();
    g.working = false;
    KillTimer(g.window, kProgressTimer);
    ShowWindow(g.progress, SW_HIDE);
    ShowWindow(g.cancel, SW_HIDE);
    /* stopped part of the way: a command that had already ended (its last
     * entry taken, its archive in place) is done, not cancelled */
    uint64_t entries = g.watch.entries, done = g.watch.entries_done;
    bool stopped = g.cancelled && (g.work_kind == Work::kExtract || g.work_kind == Work::kTest ? done < entries
                                                                                              : status != kExitOk);
    std::string of = Counted(done) + " of " + Counted(entries) + (entries == 1 ? " entry" : " entries");
    std::string said = ReadLogs(g.work_log);
    std::string outcome, open_failed;
    switch (g.work_kind) {
    case Work::kExtract:
        outcome = stopped             ? "Extraction into " + g.work_folder + " cancelled after " + of
                  : status == kExitOk ? "Extracted into " + g.work_folder
                                      : "Extraction into " + g.work_folder + " failed";
        break;
    case Work::kOpen:
        if (!stopped && status == kExitOk) {
            if (OpenCopy(&open_failed))
                outcome = "Opened " + g.open_entry;
            else
                open_failed = g.open_entry + " cannot be opened: " + open_failed;
        }
        if (outcome.empty())
            outcome = stopped ? "Opening " + g.open_entry + " cancelled" : "Opening " + g.open_entry + " failed";
        break;
    case Work::kTest:
        outcome = stopped                 ? "Test cancelled after " + of
                  : status == kExitOk     ? "Tested: no damage found"
                  : status == kExitDamaged ? "Tested: damage found"
                                          : "Test failed";
        break;
    case Work::kDelete:
        outcome = stopped             ? "Delete cancelled: the archive is as it was"
                  : status == kExitOk ? "Deleted from " + BaseName(g.path)
                                      : "Delete failed: the archive is as it was";
        if (status == kExitOk)
            Reload();
        break;
    case Work::kUpdate:
        RemoveTree(g.work_folder);
        outcome = stopped             ? "Update cancelled: the archive is as it was"
                  : status == kExitOk ? "Updated " + BaseName(g.path)
                                      : "Update failed: the archive is as it was";
        if (status == kExitOk)
            Reload();
        break;
    }
    g.said = outcome;
    UpdateStatus();
    if (g.close_when_done) {
        DestroyWindow(g.window);
        return;
    }
    /* a cancelled update or delete has nothing to say but that; a cancelled
     * extraction or test, what it met before */
    bool quiet = stopped && (said.empty() || g.work_kind == Work::kUpdate || g.work_kind == Work::kDelete ||
                             g.work_kind == Work::kOpen);
    bool announce = g.announce && (g.work_kind == Work::kExtract || g.work_kind == Work::kTest);
    g.announce = false;
    if (status != kExitOk && !quiet)
        ShowError(said.empty() ? outcome : said + "\n" + outcome);
    else if (announce)
        MessageBoxA(g.window, (outcome + ".").c_str(), kProduct, MB_OK | MB_ICONINFORMATION);
    else if (!open_failed.empty())
        ShowError(open_failed);
}

/* The name's type: its last dot and what follows, in its last level. */
std::string TypeOf(const std::string &name)
{
    size_t dot = name.find_last_of(".\\");
    return dot != std::string::npos && name[dot] == '.' ? name.substr(dot) : "";
}

/* Why ShellExecuteEx failed, in words. */
std::string OpenFailure(DWORD error, const std::string &file)
{
    if (error == ERROR_NO_ASSOCIATION) {
        std::string type = TypeOf(file);
        return type.empty() ? "Windows has no program for files without a type"
                            : "Windows has no program for " + type + " files";
    }
    char *text = NULL;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   error, 0, (char *)&text, 0, NULL);
    std::string why = text ? text : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == '.' || why.back() == ' '))
        why.pop_back();
    return why;
}

/* Whether Windows runs a file of this type as a program when it is
 * opened: such an entry is opened only once the user says so. */
bool RunsAsProgram(const std::string &type)
{
    static const char *const kRun[] = {".exe", ".com", ".bat", ".cmd", ".scr", ".pif", ".cpl", ".msi", ".msp",
                                       ".lnk", ".url", ".hta", ".js",  ".jse", ".vbs", ".vbe", ".wsf", ".wsh",
                                       ".ps1", ".reg", ".jar", ".appref-ms"};
    for (const char *run : kRun)
        if (lstrcmpiA(type.c_str(), run) == 0)
            return true;
    return false;
}

/* Hands the entry's temporary copy to the program Windows has for its
 * type ("open"), or, where there is none, asks Windows to let the user
 * choose one ("openas").  False, with why, when neither runs. */
bool OpenCopy(std::string *why)
{
    if (GetFileAttributesA(g.open_file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        *why = OpenFailure(GetLastError(), g.open_file);
        return false;
    }
    /* asked first: where no program has the type, ShellExecute would try
     * to run the file itself */
    std::string type = TypeOf(g.open_file);
    char program[MAX_PATH];
    DWORD n = sizeof program;
    bool has_program = !type.empty() &&
                       SUCCEEDED(AssocQueryStringA(ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND, type.c_str(), "open",
                                                   program, &n));
    SHELLEXECUTEINFOA run = {};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    run.hwnd = g.window;
    run.lpVerb = has_program ? "open" : "openas";
    run.lpFile = g.open_file.c_str();
    run.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExA(&run))
        return true;
    *why = has_program ? OpenFailure(GetLastError(), g.open_file) : OpenFailure(ERROR_NO_ASSOCIATION, g.open_file);
    return false;
}

/* This run's temporary folder, made on first use (g.temp_root); false,
 * with why, where none can be made. */
bool MakeTempRoot(std::string *why)
{
    if (!g.temp_root.empty())
        return true;
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) {
        *why = "No temporary folder";
        return false;
    }
    for (int k = 0; k < 100 && g.temp_root.empty(); k++) {
        std::string root = std::string(temp) + "kdatview-" + std::to_string(GetCurrentProcessId()) +
                           (k ? "-" + std::to_string(k) : "");
        if (CreateDirectoryA(root.c_str(), NULL))
            g.temp_root = root;
    }
    if (g.temp_root.empty()) {
        *why = std::string("No folder can be made in the temporary folder ") + temp;
        return false;
    }
    return true;
}

/* The chosen entry extracted, as kdat extract writes it, into a folder of
 * its own beneath this run's temporary folder (so that a second opening
 * meets no earlier copy), then opened with its program (OpenCopy). */
void StartOpen(size_t entry)
{
    if (g.working || !g.top)
        return;
    std::string failure;
    if (!MakeTempRoot(&failure)) {
        ShowError(failure + " to open the entry from");
        return;
    }
    const std::string name = EntryName(g.archive.entries[entry]);
    if (RunsAsProgram(TypeOf(name))) {
        std::string question = name + " is a program or a script: opening it runs it, with your rights. Run it?";
        if (MessageBoxA(g.window, question.c_str(), kProduct, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
    }
    Options o;
    o.archive = g.path;
    o.quiet = true;
    o.patterns = {name};
    o.dir = g.temp_root + "\\" + std::to_string(++g.opened);
    g.open_entry = name;
    g.open_file = o.dir + "\\" + LevelsKey(name);
    StartWork(Work::kOpen, o, "Opening " + name);
}

/* The chosen lines dragged out of the list.  At the drop -- when the
 * target first asks for the files -- kdat extract writes them into a
 * folder of their own beneath the run's temporary folder, their levels
 * kept beneath it as it writes them, and the target is handed each chosen
 * line's file or folder there, to copy.  What kdat could not extract is
 * said once the drag is over; the rest is dropped. */
void DragOut()
{
    if (g.working || !g.top)
        return;
    std::vector<std::string> patterns = SelectionPatterns();
    if (patterns.empty())
        return;
    /* a target may keep the data object past the drag: what the files are
     * made with is the lambda's own */
    auto failure = std::make_shared<std::string>();
    std::string archive = g.path;
    MakeFiles make = [failure, archive, patterns]() {
        std::vector<std::string> paths;
        std::string log = NewLog();
        if (!MakeTempRoot(failure.get()) || log.empty()) {
            *failure = (failure->empty() ? std::string("No file can be made in the temporary folder") : *failure) +
                       " to drop the entries from";
            return paths;
        }
        Options o;
        o.archive = archive;
        o.quiet = true;
        o.patterns = patterns;
        o.dir = g.temp_root + "\\" + std::to_string(++g.opened);
        HCURSOR was = SetCursor(LoadCursorA(NULL, (LPCSTR)IDC_WAIT));
        int status = RunCommand(Work::kExtract, o, log);
        SetCursor(was);
        std::string said = ReadLogs(log);
        for (const std::string &p : patterns) {
            std::string path = o.dir + "\\" + LevelsKey(p);
            if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                paths.push_back(path);
        }
        if (status != kExitOk)
            *failure = said + (paths.empty() ? "Nothing was dropped" : "The rest was dropped");
        return paths;
    };
    DragFilesOut(make);
    if (!failure->empty())
        ShowError(*failure);
}

/* The one chosen entry opened with its program. */
void OpenChosen()
{
    int i = ListView_GetNextItem(g.list, -1, LVNI_FOCUSED);
    if (i < 0 || (size_t)i >= g.rows.size() ||
        !(ListView_GetItemState(g.list, i, LVIS_SELECTED) & LVIS_SELECTED))
        i = ListView_GetNextItem(g.list, -1, LVNI_SELECTED);
    if (i < 0 || (size_t)i >= g.rows.size())
        return;
    if (g.rows[i].folder)
        OpenFolderRow(g.rows[i].folder);
    else
        StartOpen(g.rows[i].entry);
}

void StartExtraction(bool selection)
{
    if (g.working || !g.top)
        return;
    Options o;
    o.archive = g.path;
    o.quiet = true;
    if (selection) {
        o.patterns = SelectionPatterns();
        if (o.patterns.empty()) {
            MessageBoxA(g.window, "Nothing is selected.", kProduct, MB_OK | MB_ICONINFORMATION);
            return;
        }
    }
    o.dir = ChooseFolder(selection ? "Extract the selection into:" : "Extract everything into:");
    if (o.dir.empty())
        return;
    StartWork(Work::kExtract, o, "Extracting into " + o.dir);
}

/* Explorer's "Extract here": everything into the folder kdat extract
 * makes without -C, beside the archive and named after it, the outcome
 * said in a message. */
void ExtractHere()
{
    char full[kLongPathSize], folder[kLongPathSize];
    if (PlatformAbsolutePath(g.path.c_str(), full, sizeof full) != 0 ||
        DefaultOutputFolder(full, folder, sizeof folder) != 0) {
        ShowError(g.path + ": its file name gives no name for a folder to extract into");
        return;
    }
    Options o;
    o.archive = g.path;
    o.quiet = true;
    o.dir = folder;
    g.announce = true;
    StartWork(Work::kExtract, o, "Extracting into " + o.dir);
}

void StartTest()
{
    if (g.working || !g.top)
        return;
    Options o;
    o.archive = g.path;
    o.quiet = true;
    StartWork(Work::kTest, o, "Testing " + BaseName(g.path));
}

/* The selection removed from the archive, after a confirmation, as kdat
 * delete removes it: the rest kept as it is, the archive replaced only
 * once the new one is whole. */
void StartDelete()
{
    if (g.working || !g.top)
        return;
    Options o;
    o.archive = g.path;
    o.quiet = true;
    o.patterns = SelectionPatterns();
    if (o.patterns.empty())
        return;
    std::string question = o.patterns.size() == 1 ? "Delete " + o.patterns[0] : "Delete these " +
                                                                                   Counted(o.patterns.size()) + " items";
    question += " from " + BaseName(g.path) + "? A folder goes with everything in it.";
    if (MessageBoxA(g.window, question.c_str(), kProduct, MB_YESNO | MB_ICONWARNING) != IDYES)
        return;
    StartWork(Work::kDelete, o, "Deleting from " + BaseName(g.path));
}

/* The list's menu of actions, at the mouse or, from the keyboard, at the
 * focused line. */
void ShowListMenu(LPARAM at)
{
    POINT pt = {(short)LOWORD(at), (short)HIWORD(at)};
    if (at == (LPARAM)-1) {
        RECT rc = {};
        int i = ListView_GetNextItem(g.list, -1, LVNI_FOCUSED);
        if (i < 0 || !ListView_GetItemRect(g.list, i, &rc, LVIR_LABEL))
            GetClientRect(g.list, &rc);
        pt.x = rc.left;
        pt.y = rc.bottom;
        ClientToScreen(g.list, &pt);
    }
    HMENU menu = CreatePopupMenu();
    bool chosen = ListView_GetSelectedCount(g.list) > 0;
    UINT when = chosen && !g.working ? MF_ENABLED : MF_GRAYED;
    AppendMenuA(menu, MF_STRING | (ListView_GetSelectedCount(g.list) == 1 && !g.working ? MF_ENABLED : MF_GRAYED),
                IDM_OPEN_ENTRY, "&Open\tEnter");
    SetMenuDefaultItem(menu, IDM_OPEN_ENTRY, FALSE);
    AppendMenuA(menu, MF_STRING | when, IDM_EXTRACT_SELECTION, "Extract &selection...\tCtrl+Shift+E");
    AppendMenuA(menu, MF_STRING | (g.working ? MF_GRAYED : MF_ENABLED), IDM_EXTRACT_ALL, "&Extract all...\tCtrl+E");
    AppendMenuA(menu, MF_STRING | (chosen ? MF_ENABLED : MF_GRAYED), IDM_COPY_NAMES, "&Copy names\tCtrl+C");
    AppendMenuA(menu, MF_SEPARATOR, 0, NULL);
    AppendMenuA(menu, MF_STRING | when, IDM_DELETE, "&Delete\tDel");
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, pt.x, pt.y, 0, g.window, NULL);
    DestroyMenu(menu);
}

/* Copies a file or a folder's whole tree to target. */
bool CopyInto(const std::string &from, const std::string &target)
{
    DWORD attributes = GetFileAttributesA(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return CopyFileA(from.c_str(), target.c_str(), TRUE) != FALSE;
    if (!CreateDirectoryA(target.c_str(), NULL))
        return false;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((from + "\\*").c_str(), &found);
    bool ok = true;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name != "." && name != "..")
                ok = CopyInto(from + "\\" + name, target + "\\" + name) && ok;
        } while (ok && FindNextFileA(h, &found));
        FindClose(h);
    }
    return ok;
}

/* Files and folders dropped on a folder of the tree: an update of the
 * archive, as kdat update makes it, from a staging folder of the
 * temporary folder that holds them under that folder's levels. */
void StartUpdate(const ArchiveFolder &into, const std::vector<std::string> &dropped)
{
    if (g.working || !g.top)
        return;
    char temp[MAX_PATH], stage[MAX_PATH];
    if (!GetTempPathA(sizeof temp, temp) || !GetTempFileNameA(temp, "kdu", 0, stage)) {
        ShowError("No folder can be made in the temporary folder for the update");
        return;
    }
    DeleteFileA(stage);
    std::string base = stage;
    bool ok = CreateDirectoryA(base.c_str(), NULL) != FALSE;
    std::string at = base;
    size_t start = 0;
    while (ok && start < into.path.size()) {
        size_t end = into.path.find('\\', start);
        if (end == std::string::npos)
            end = into.path.size();
        at += "\\" + into.path.substr(start, end - start);
        ok = CreateDirectoryA(at.c_str(), NULL) != FALSE;
        start = end + 1;
    }
    std::string failed;
    for (const std::string &from : dropped) {
        if (!ok)
            break;
        if (!CopyInto(from, at + "\\" + BaseName(from))) {
            ok = false;
            failed = from;
        }
    }
    if (!ok) {
        RemoveTree(base);
        ShowError((failed.empty() ? std::string("The update's staging folder") : failed) +
                  " could not be copied for the update; the archive is as it was");
        return;
    }
    Options o;
    o.archive = g.path;
    o.folder = base;
    o.quiet = true;
    StartWork(Work::kUpdate, o, "Updating " + BaseName(g.path));
}

/* ---- the window --------------------------------------------------------------- */

/* Pixels at 96 dots an inch, scaled to the window's monitor: the manifest
 * makes the program aware of each monitor's scale (GetDpiForWindow, Windows
 * 10 on), or of the system's where Windows is older. */
int Scaled(int pixels)
{
    typedef UINT(WINAPI * DpiForWindow)(HWND);
    static DpiForWindow for_window =
        (DpiForWindow)(void *)GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow");
    UINT dpi = g.window && for_window ? for_window(g.window) : 0;
    if (dpi == 0) {
        HDC screen = GetDC(NULL);
        dpi = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(NULL, screen);
    }
    return MulDiv(pixels, (int)dpi, 96);
}

void Layout()
{
    RECT rc;
    GetClientRect(g.window, &rc);
    SendMessageA(g.status, WM_SIZE, 0, 0);
    RECT sb;
    GetWindowRect(g.status, &sb);
    int status_h = sb.bottom - sb.top;
    int pad = Scaled(4), row = Scaled(22), label = Scaled(44);
    int width = rc.right, height = rc.bottom - status_h;
    MoveWindow(g.filter_label, pad, pad + Scaled(3), label, row, TRUE);
    MoveWindow(g.filter, pad + label, pad, std::max(0, width - 2 * pad - label), row, TRUE);
    int top = 2 * pad + row;
    int tree_w = width * 3 / 10;
    MoveWindow(g.tree, 0, top, tree_w, std::max(0, height - top), TRUE);
    int below = std::max(0, height - top);
    int preview_h = below * 35 / 100;
    MoveWindow(g.list, tree_w, top, std::max(0, width - tree_w), below - preview_h, TRUE);
    MoveWindow(g.preview, tree_w, top + below - preview_h, std::max(0, width - tree_w), preview_h, TRUE);
    std::string why;
    if (!g.image_bytes.empty() && !ShowImage(&why))
        ShowPreview();
    int parts[2] = {width * 6 / 10, -1};
    SendMessageA(g.status, SB_SETPARTS, 2, (LPARAM)parts);
    RECT part;
    SendMessageA(g.status, SB_GETRECT, 1, (LPARAM)&part);
    int bar_w = std::max(0, (int)(part.right - part.left) / 2);
    MoveWindow(g.progress, part.left + pad, part.top + 2, bar_w, std::max(0, (int)(part.bottom - part.top) - 4), TRUE);
    RECT bar;
    GetWindowRect(g.status, &bar);
    MapWindowPoints(NULL, g.window, (POINT *)&bar, 2);
    SetWindowPos(g.cancel, HWND_TOP, part.left + 2 * pad + bar_w, bar.top + part.top + 1, Scaled(70),
                 std::max(0, (int)(part.bottom - part.top) - 2), 0);
}

void CreateControls(HWND w)
{
    HINSTANCE inst = GetModuleHandleA(NULL);
    NONCLIENTMETRICSA metrics = {};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        g.font = CreateFontIndirectA(&metrics.lfMessageFont);
    g.filter_label = CreateWindowExA(0, "STATIC", "&Filter:", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, w,
                                     (HMENU)IDC_FILTER_LABEL, inst, NULL);
    g.filter = CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0, 0, 0, w,
                               (HMENU)IDC_FILTER, inst, NULL);
    g.tree = CreateWindowExA(WS_EX_CLIENTEDGE, WC_TREEVIEWA, "",
                             WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES |
                                 TVS_LINESATROOT | TVS_SHOWSELALWAYS,
                             0, 0, 0, 0, w, (HMENU)IDC_TREE, inst, NULL);
    g.list = CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                             WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS,
                             0, 0, 0, 0, w, (HMENU)IDC_LIST, inst, NULL);
    ListView_SetExtendedListViewStyle(g.list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (int c = 0; c < kColumns; c++) {
        LVCOLUMNA col = {};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        col.fmt = c == kName ? LVCFMT_LEFT : LVCFMT_RIGHT;
        col.cx = Scaled(kColumnWidths[c]);
        col.pszText = (char *)kColumnTitles[c];
        SendMessageA(g.list, LVM_INSERTCOLUMNA, c, (LPARAM)&col);
    }
    g.preview = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                    ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                                0, 0, 0, 0, w, (HMENU)IDC_PREVIEW, inst, NULL);
    SendMessageW(g.preview, EM_SETLIMITTEXT, 0, 0);
    g.image = CreateWindowExA(0, "STATIC", "", WS_CHILD | SS_BITMAP, 0, 0, 0, 0, w, (HMENU)IDC_IMAGE, inst, NULL);
    LOGFONTA fixed = {};
    fixed.lfHeight = -MulDiv(9, Scaled(96), 72);
    fixed.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    lstrcpynA(fixed.lfFaceName, "Consolas", LF_FACESIZE);
    g.fixed = CreateFontIndirectA(&fixed);
    /* clipped by its siblings: the Cancel button lies over it */
    g.status = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | SBARS_SIZEGRIP,
                               0, 0, 0, 0, w, (HMENU)IDC_STATUS, inst, NULL);
    g.progress = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | PBS_SMOOTH, 0, 0, 0, 0, g.status,
                                 (HMENU)IDC_PROGRESS, inst, NULL);
    /* the window's own child, over the status bar, so that its click
     * comes here */
    g.cancel = CreateWindowExA(0, "BUTTON", "Cancel", WS_CHILD | BS_PUSHBUTTON, 0, 0, 0, 0, w,
                               (HMENU)IDC_CANCEL, inst, NULL);
    if (g.font)
        for (HWND c : {g.filter_label, g.filter, g.tree, g.list, g.status, g.cancel})
            SendMessageA(c, WM_SETFONT, (WPARAM)g.font, FALSE);
    if (g.fixed)
        SendMessageW(g.preview, WM_SETFONT, (WPARAM)g.fixed, FALSE);
    DragAcceptFiles(w, TRUE);
}

/* A subfolder of the folder shown, chosen in the tree. */
void OpenFolderRow(const ArchiveFolder *want)
{
    HTREEITEM item = TreeView_GetSelection(g.tree);
    for (HTREEITEM c = TreeView_GetChild(g.tree, item); c; c = TreeView_GetNextSibling(g.tree, c)) {
        TVITEMA ti = {};
        ti.mask = TVIF_PARAM;
        ti.hItem = c;
        SendMessageA(g.tree, TVM_GETITEMA, 0, (LPARAM)&ti);
        if ((const ArchiveFolder *)ti.lParam == want) {
            TreeView_SelectItem(g.tree, c);
            break;
        }
    }
}

/* Dropped on a folder of the tree, with an archive open: files and folders
 * to add or replace there.  Anywhere else: the first is an archive to
 * open. */
void OnDrop(HDROP drop)
{
    std::vector<std::string> dropped;
    char file[MAX_PATH];
    UINT n = DragQueryFileA(drop, 0xFFFFFFFF, NULL, 0);
    for (UINT i = 0; i < n; i++)
        if (DragQueryFileA(drop, i, file, sizeof file))
            dropped.push_back(file);
    POINT at = {};
    BOOL in_client = DragQueryPoint(drop, &at);
    DragFinish(drop);
    if (dropped.empty())
        return;
    const ArchiveFolder *into = nullptr;
    if (g.top && in_client) {
        MapWindowPoints(g.window, g.tree, &at, 1);
        TVHITTESTINFO hit = {};
        hit.pt = at;
        HTREEITEM item = TreeView_HitTest(g.tree, &hit);
        if (item && (hit.flags & TVHT_ONITEM)) {
            TVITEMA ti = {};
            ti.mask = TVIF_PARAM;
            ti.hItem = item;
            SendMessageA(g.tree, TVM_GETITEMA, 0, (LPARAM)&ti);
            into = (const ArchiveFolder *)ti.lParam;
        }
    }
    if (into)
        StartUpdate(*into, dropped);
    else
        OpenArchiveFile(dropped[0]);
}

LRESULT OnNotify(NMHDR *n)
{
    if (n->hwndFrom == g.tree && n->code == TVN_SELCHANGEDA) {
        NMTREEVIEWA *tv = (NMTREEVIEWA *)n;
        g.shown = (const ArchiveFolder *)tv->itemNew.lParam;
        if (GetWindowTextLengthA(g.filter) == 0)
            FillList();
    } else if (n->hwndFrom == g.list && n->code == LVN_COLUMNCLICK) {
        NMLISTVIEW *lv = (NMLISTVIEW *)n;
        if (lv->iSubItem == g.sort_column)
            g.sort_down = !g.sort_down;
        else
            g.sort_column = lv->iSubItem, g.sort_down = false;
        FillList();
    } else if (n->hwndFrom == g.list && n->code == LVN_ITEMCHANGED) {
        NMLISTVIEW *lv = (NMLISTVIEW *)n;
        UpdateStatus();
        if ((lv->uChanged & LVIF_STATE) && ((lv->uOldState ^ lv->uNewState) & LVIS_SELECTED))
            ShowPreview();
    } else if (n->hwndFrom == g.list && n->code == LVN_BEGINDRAG) {
        DragOut();
    } else if (n->hwndFrom == g.list && (n->code == NM_DBLCLK || n->code == NM_RETURN)) {
        /* a folder opens in the tree, a file with its program */
        OpenChosen();
    }
    return 0;
}


/* ---- the window's size and columns, kept between runs ---------------------------- */

/* The user's own settings of the browser; nothing of the archives. */
const char kSettingsKey[] = "Software\\Lumivane\\Archive Browser";

/* "left top right bottom maximized" and the columns' widths "w,w,w,w,w",
 * both at 96 dots an inch, so that they mean the same on any monitor. */
void SaveSettings()
{
    WINDOWPLACEMENT place = {};
    place.length = sizeof place;
    if (!GetWindowPlacement(g.window, &place))
        return;
    int dpi = std::max(1, g.dpi);
    const RECT &r = place.rcNormalPosition;
    char window[96], columns[96];
    snprintf(window, sizeof window, "%d %d %d %d %d", MulDiv(r.left, 96, dpi), MulDiv(r.top, 96, dpi),
             MulDiv(r.right, 96, dpi), MulDiv(r.bottom, 96, dpi), place.showCmd == SW_SHOWMAXIMIZED ? 1 : 0);
    int n = 0;
    columns[0] = '\0';
    for (int c = 0; c < kColumns; c++)
        n += snprintf(columns + n, sizeof columns - n, "%s%d", c ? "," : "",
                      MulDiv(ListView_GetColumnWidth(g.list, c), 96, dpi));
    HKEY key = NULL;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, NULL, 0, KEY_SET_VALUE, NULL, &key, NULL) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "Window", 0, REG_SZ, (const BYTE *)window, (DWORD)strlen(window) + 1);
    RegSetValueExA(key, "Columns", 0, REG_SZ, (const BYTE *)columns, (DWORD)strlen(columns) + 1);
    RegCloseKey(key);
}

std::string ReadSetting(const char *name)
{
    char value[96] = "";
    DWORD len = sizeof value - 1, type = 0;
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "";
    LONG r = RegQueryValueExA(key, name, NULL, &type, (BYTE *)value, &len);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return "";
    value[std::min<DWORD>(len, sizeof value - 1)] = '\0';
    return value;
}

/* Puts the window where it was, when that is still on a monitor, and the
 * columns as wide as they were; anything unreadable is left as it is. */
void RestoreSettings(int *show)
{
    int l, t, r, b, max;
    std::string window = ReadSetting("Window");
    if (sscanf(window.c_str(), "%d %d %d %d %d", &l, &t, &r, &b, &max) == 5 && r - l >= 200 && b - t >= 150) {
        RECT rc = {Scaled(l), Scaled(t), Scaled(r), Scaled(b)};
        if (MonitorFromRect(&rc, MONITOR_DEFAULTTONULL)) {
            WINDOWPLACEMENT place = {};
            place.length = sizeof place;
            GetWindowPlacement(g.window, &place);
            place.rcNormalPosition = rc;
            place.showCmd = SW_SHOWNORMAL;
            SetWindowPlacement(g.window, &place);
            if (max && (*show == SW_SHOWNORMAL || *show == SW_SHOWDEFAULT))
                *show = SW_SHOWMAXIMIZED;
        }
    }
    std::string columns = ReadSetting("Columns");
    const char *at = columns.c_str();
    for (int c = 0; c < kColumns && *at; c++) {
        char *end = NULL;
        long width = strtol(at, &end, 10);
        if (end == at || width < 0 || width > 4000)
            break;
        ListView_SetColumnWidth(g.list, c, Scaled((int)width));
        at = *end == ',' ? end + 1 : end;
    }
}

LRESULT CALLBACK WindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        g.window = w;
        g.dpi = Scaled(96);
        CreateControls(w);
        return 0;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_DPICHANGED: {
        const RECT *r = (const RECT *)lp;
        SetWindowPos(w, NULL, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        for (int c = 0; c < kColumns; c++)
            ListView_SetColumnWidth(g.list, c, MulDiv(ListView_GetColumnWidth(g.list, c), HIWORD(wp),
                                                      std::max(1, g.dpi)));
        g.dpi = HIWORD(wp);
        Layout();
        return 0;
    }
    case WM_SETFOCUS:
        SetFocus(g.list);
        return 0;
    case WM_DROPFILES:
        OnDrop((HDROP)wp);
        return 0;
    case WM_NOTIFY:
        return OnNotify((NMHDR *)lp);
    case WM_CONTEXTMENU:
        if ((HWND)wp == g.list) {
            ShowListMenu(lp);
            return 0;
        }
        break;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_FILTER && HIWORD(wp) == EN_CHANGE) {
            FillList();
            return 0;
        }
        switch (LOWORD(wp)) {
        case IDM_OPEN:
            ChooseArchive();
            return 0;
        case IDM_REFRESH:
            Reload();
            return 0;
        case IDM_COPY_NAMES:
            CopyNames();
            return 0;
        case IDM_SELECT_ALL:
            ListView_SetItemState(g.list, -1, LVIS_SELECTED, LVIS_SELECTED);
            return 0;
        case IDM_FILTER:
            SetFocus(g.filter);
            SendMessageA(g.filter, EM_SETSEL, 0, -1);
            return 0;
        case IDM_EXTRACT_ALL:
            StartExtraction(false);
            return 0;
        case IDM_EXTRACT_SELECTION:
            StartExtraction(true);
            return 0;
        case IDM_TEST:
            StartTest();
            return 0;
        case IDM_DELETE:
            StartDelete();
            return 0;
        case IDM_OPEN_ENTRY:
            OpenChosen();
            return 0;
        case IDOK:
            /* Enter, which the window's keyboard handling (IsDialogMessage)
             * turns into this: on the list, the chosen line opens */
            if (GetFocus() == g.list)
                OpenChosen();
            return 0;
        case IDM_CANCEL:
        case IDC_CANCEL:
            CancelWork();
            return 0;
        case IDM_EXIT:
            SendMessageA(w, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case kWorkDone:
        WorkDone((int)wp);
        return 0;
    case WM_TIMER:
        if (wp == kProgressTimer && g.working)
            ShowProgress();
        return 0;
    case WM_INITMENUPOPUP:
        EnableMenuItem((HMENU)wp, IDM_CANCEL, MF_BYCOMMAND | (g.working && !g.cancelled ? MF_ENABLED : MF_GRAYED));
        return 0;
    case WM_CLOSE:
        if (g.working) {
            /* the command is asked to stop, and the window closes once it
             * has: what it leaves is what Cancel leaves */
            g.close_when_done = true;
            CancelWork();
            return 0;
        }
        break;
    case WM_DESTROY:
        SaveSettings();
        /* the copies opened: what their programs still hold stays */
        if (!g.temp_root.empty())
            RemoveTree(g.temp_root);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

}  // namespace

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int show)
{
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_TREEVIEW_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES |
                                                ICC_PROGRESS_CLASS};
    OleInitialize(NULL);  /* the folder dialog, the pictures, dragging out */
    InitCommonControlsEx(&icc);

    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconA(inst, MAKEINTRESOURCEA(IDI_APP));
    wc.hIconSm = (HICON)LoadImageA(inst, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                   GetSystemMetrics(SM_CYSMICON), 0);
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszMenuName = MAKEINTRESOURCEA(IDR_MENU);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExA(&wc))
        return 1;
    HWND w = CreateWindowExA(0, kWindowClass, kProduct, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             Scaled(900), Scaled(600), NULL, NULL, inst, NULL);
    if (!w)
        return 1;
    RestoreSettings(&show);
    ShowWindow(w, show);
    UpdateWindow(w);
    /* kdatview ARCHIVE, or, from Explorer's verbs, --extract-here ARCHIVE
     * and --test ARCHIVE: the archive shown, and the work started */
    std::string verb = __argc > 2 ? __argv[1] : "";
    if (verb == "--extract-here" || verb == "--test") {
        if (OpenArchiveFile(__argv[2])) {
            if (verb == "--test") {
                g.announce = true;
                StartTest();
            } else {
                ExtractHere();
            }
        }
    } else if (__argc > 1) {
        OpenArchiveFile(__argv[1]);
    } else {
        FillTree();
    }

    HACCEL keys = LoadAcceleratorsA(inst, MAKEINTRESOURCEA(IDR_KEYS));
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        /* in the filter box, Delete, Ctrl+C and Ctrl+A are the box's own */
        bool box_key = GetFocus() == g.filter && msg.message == WM_KEYDOWN &&
                       (msg.wParam == VK_DELETE ||
                        ((msg.wParam == 'C' || msg.wParam == 'A') && GetKeyState(VK_CONTROL) < 0));
        if (!box_key && TranslateAcceleratorA(w, keys, &msg))
            continue;
        if (IsDialogMessageA(w, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return (int)msg.wParam;
}
