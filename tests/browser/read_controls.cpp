/* read_controls.cpp -- what another program's window shows, read from its
 * controls, for the browser's tests under Wine.
 *
 *     read_controls.exe TITLE OUT [SECONDS]
 *     read_controls.exe TITLE --click-column N
 *     read_controls.exe TITLE --drop FOLDER FILE...
 *     read_controls.exe TITLE --message OUT
 *     read_controls.exe TITLE --preview OUT
 *     read_controls.exe TITLE --geometry OUT
 *     read_controls.exe TITLE --progress OUT
 *     read_controls.exe TITLE --image OUT
 *     read_controls.exe TITLE --item-point OUT
 *     read_controls.exe TITLE --drop-target OUT [SECONDS]
 *     read_controls.exe TITLE --close
 *
 * Waits up to SECONDS (30) for a top-level window titled TITLE, then writes
 * to OUT, one line each, fields split by tabs:
 *     title   TITLE
 *     folder  PATH        for each item of its tree view, depth first: the
 *                         item's text and its parents' (the top item's
 *                         own, then each level, split by backslashes)
 *     row     CELLS...    the list view's lines once that item is chosen
 *     status  PARTS...    the status bar's parts, after the last folder
 * The second form clicks the list's column header N (from 0) as the mouse
 * does, a press and a release over its middle.
 * The third drops the files on the tree's item FOLDER (a path as the
 * dump writes it) as Explorer does: WM_DROPFILES to the window, the
 * point over the item, the DROPFILES record in the window's process (a
 * fixed block, which is its own handle).
 * The fourth writes the texts of a message box titled TITLE to OUT; the
 * fifth, the text of the window's preview (its child 206), as the ANSI
 * code page spells it; the sixth, "window W H" (its outer size) and
 * "columns W,W,..." (the list's widths); the seventh asks the window to
 * close (WM_CLOSE) and waits until it has gone.  --progress writes
 * "progress POS MAX" of the window's progress bar, or "progress hidden",
 * then "status PARTS..." as above.  --image writes "image W H" (the
 * window's picture control, its child 208, when it shows a bitmap: its
 * size, which a static control of a bitmap takes from it) or "image
 * none", "pane W H" (the preview's place, its child 206) and "pixel
 * RRGGBB", the colour at the picture's middle as it is on the screen.
 * --item-point writes "point X Y", the middle of the label of the list's
 * focused line on the screen.  --drop-target shows a window titled "Drop
 * target" at 950,200 (250 pixels square) that takes files dropped on it
 * (OLE's drag and drop): on the drop it asks the data object for its drop
 * list (CF_HDROP) and writes "file PATH" for each file, or "failed
 * HRESULT", then ends; after SECONDS (60) without a drop it writes
 * "nothing" and ends.
 * Choosing each tree item is what a user's click does (TVM_SELECTITEM); the
 * top item is chosen again at the end.  Messages whose answer is written
 * through a pointer are given a buffer inside the window's own process.
 * Exit status: 0 done, 1 no such window, 2 a usage or system failure.
 */
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>
#include <shlobj.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

/* The drop target of --drop-target: the files of the drop list written
 * to out, and the loop ended. */
class FileTarget final : public IDropTarget {
public:
    explicit FileTarget(FILE *out) : out_(out) {}
    STDMETHODIMP QueryInterface(REFIID iid, void **out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDropTarget) {
            *out = static_cast<IDropTarget *>(this);
            AddRef();
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs_); }
    STDMETHODIMP DragEnter(IDataObject *, DWORD, POINTL, DWORD *effect) override
    {
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    STDMETHODIMP DragOver(DWORD, POINTL, DWORD *effect) override
    {
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    STDMETHODIMP DragLeave() override { return S_OK; }
    STDMETHODIMP Drop(IDataObject *data, DWORD, POINTL, DWORD *effect) override
    {
        FORMATETC want = {CF_HDROP, NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        HRESULT hr = data->GetData(&want, &medium);
        if (SUCCEEDED(hr)) {
            HDROP drop = (HDROP)medium.hGlobal;
            UINT n = DragQueryFileA(drop, 0xFFFFFFFF, NULL, 0);
            for (UINT i = 0; i < n; i++) {
                char path[MAX_PATH];
                if (DragQueryFileA(drop, i, path, sizeof path))
                    fprintf(out_, "file\t%s\n", path);
            }
            ReleaseStgMedium(&medium);
        } else {
            fprintf(out_, "failed\t%08lx\n", (unsigned long)hr);
        }
        dropped = true;
        *effect = DROPEFFECT_COPY;
        PostQuitMessage(0);
        return S_OK;
    }
    bool dropped = false;

private:
    LONG refs_ = 1;
    FILE *out_;
};

int DropTarget(const char *path, int seconds)
{
    FILE *out = fopen(path, "wb");
    if (!out || FAILED(OleInitialize(NULL)))
        return 2;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = "LumivaneTestDropTarget";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(WS_EX_TOPMOST, wc.lpszClassName, "Drop target", WS_POPUP | WS_BORDER | WS_VISIBLE,
                             950, 200, 250, 250, NULL, NULL, wc.hInstance, NULL);
    FileTarget target(out);
    if (!w || FAILED(RegisterDragDrop(w, &target)))
        return 2;
    SetTimer(w, 1, (UINT)seconds * 1000, NULL);
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == w)
            break;
        DispatchMessageA(&msg);
    }
    if (!target.dropped)
        fprintf(out, "nothing\n");
    RevokeDragDrop(w);
    DestroyWindow(w);
    fclose(out);
    OleUninitialize();
    return 0;
}

const char *g_title;
HWND g_found;

BOOL CALLBACK FindTop(HWND w, LPARAM)
{
    char text[512];
    if (GetWindowTextA(w, text, sizeof text) && strcmp(text, g_title) == 0) {
        g_found = w;
        return FALSE;
    }
    return TRUE;
}

struct Children {
    HWND tree = NULL, list = NULL, status = NULL;
};

BOOL CALLBACK FindChild(HWND w, LPARAM lp)
{
    Children *c = (Children *)lp;
    char cls[64];
    GetClassNameA(w, cls, sizeof cls);
    if (strcmp(cls, WC_TREEVIEWA) == 0)
        c->tree = w;
    else if (strcmp(cls, WC_LISTVIEWA) == 0)
        c->list = w;
    else if (strcmp(cls, STATUSCLASSNAMEA) == 0)
        c->status = w;
    return TRUE;
}

/* A piece of the window's process's memory: a record at its start, the
 * text after it. */
struct Remote {
    HANDLE process = NULL;
    char *base = NULL;
    static const size_t kSize = 65536, kText = 4096;
    bool Open(HWND w)
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (!process)
            return false;
        base = (char *)VirtualAllocEx(process, NULL, kSize, MEM_COMMIT, PAGE_READWRITE);
        return base != NULL;
    }
    void Put(const void *record, size_t n) { WriteProcessMemory(process, base, record, n, NULL); }
    std::string Text()
    {
        char text[kSize - kText];
        memset(text, 0, sizeof text);
        ReadProcessMemory(process, base + kText, text, sizeof text - 1, NULL);
        return text;
    }
    void ClearText()
    {
        char zero[16] = {0};
        WriteProcessMemory(process, base + kText, zero, sizeof zero, NULL);
    }
};

std::string TreeText(Remote &r, HWND tree, HTREEITEM item)
{
    TVITEMA ti = {};
    ti.mask = TVIF_TEXT | TVIF_HANDLE;
    ti.hItem = item;
    ti.pszText = r.base + Remote::kText;
    ti.cchTextMax = Remote::kSize - Remote::kText - 1;
    r.ClearText();
    r.Put(&ti, sizeof ti);
    SendMessageA(tree, TVM_GETITEMA, 0, (LPARAM)r.base);
    return r.Text();
}

std::string ListText(Remote &r, HWND list, int item, int column)
{
    LVITEMA li = {};
    li.iSubItem = column;
    li.pszText = r.base + Remote::kText;
    li.cchTextMax = Remote::kSize - Remote::kText - 1;
    r.ClearText();
    r.Put(&li, sizeof li);
    SendMessageA(list, LVM_GETITEMTEXTA, item, (LPARAM)r.base);
    return r.Text();
}

void WriteRows(FILE *out, Remote &r, HWND list)
{
    HWND header = (HWND)SendMessageA(list, LVM_GETHEADER, 0, 0);
    int columns = (int)SendMessageA(header, HDM_GETITEMCOUNT, 0, 0);
    int n = (int)SendMessageA(list, LVM_GETITEMCOUNT, 0, 0);
    for (int i = 0; i < n; i++) {
        fputs("row", out);
        for (int c = 0; c < columns; c++)
            fprintf(out, "\t%s", ListText(r, list, i, c).c_str());
        fputs("\n", out);
    }
}

void WriteFolders(FILE *out, Remote &r, const Children &c, HTREEITEM item, const std::string &above)
{
    for (; item; item = (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)item)) {
        std::string path = above.empty() ? TreeText(r, c.tree, item) : above + "\\" + TreeText(r, c.tree, item);
        SendMessageA(c.tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)item);
        fprintf(out, "folder\t%s\n", path.c_str());
        WriteRows(out, r, c.list);
        WriteFolders(out, r, c, (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item),
                     path);
    }
}

/* The tree's item of the path (as WriteFolders spells it), or NULL. */
HTREEITEM FindFolder(Remote &r, const Children &c, HTREEITEM item, const std::string &above, const char *want)
{
    for (; item; item = (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)item)) {
        std::string path = above.empty() ? TreeText(r, c.tree, item) : above + "\\" + TreeText(r, c.tree, item);
        if (path == want)
            return item;
        HTREEITEM found = FindFolder(r, c, (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item),
                                     path, want);
        if (found)
            return found;
    }
    return NULL;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: read_controls TITLE OUT [SECONDS]\n");
        return 2;
    }
    g_title = argv[1];
    int seconds = argc > 3 && argv[2][0] != '-' ? atoi(argv[3]) : 30;
    for (int tries = 0; !g_found && tries < seconds * 10; tries++) {
        EnumWindows(FindTop, 0);
        if (!g_found)
            Sleep(100);
    }
    if (!g_found) {
        fprintf(stderr, "read_controls: no window titled %s\n", g_title);
        return 1;
    }
    if (strcmp(argv[2], "--close") == 0) {
        PostMessageA(g_found, WM_CLOSE, 0, 0);
        for (int tries = 0; IsWindow(g_found) && tries < 300; tries++)
            Sleep(100);
        return IsWindow(g_found) ? 1 : 0;
    }
    if (strcmp(argv[2], "--geometry") == 0 && argc > 3) {
        Children kids;
        EnumChildWindows(g_found, FindChild, (LPARAM)&kids);
        RECT rc;
        GetWindowRect(g_found, &rc);
        FILE *out = fopen(argv[3], "wb");
        if (!out || !kids.list)
            return 2;
        fprintf(out, "window %ld %ld\ncolumns ", rc.right - rc.left, rc.bottom - rc.top);
        HWND header = (HWND)SendMessageA(kids.list, LVM_GETHEADER, 0, 0);
        int columns = (int)SendMessageA(header, HDM_GETITEMCOUNT, 0, 0);
        for (int k = 0; k < columns; k++)
            fprintf(out, "%s%d", k ? "," : "", (int)SendMessageA(kids.list, LVM_GETCOLUMNWIDTH, k, 0));
        fprintf(out, "\n");
        fclose(out);
        return 0;
    }
    if (strcmp(argv[2], "--preview") == 0 && argc > 3) {
        HWND preview = GetDlgItem(g_found, 206);
        if (!preview)
            return 2;
        /* WM_GETTEXT itself: GetWindowText of another process's window
         * gives the caption the system keeps, not an edit control's text */
        int n = (int)SendMessageA(preview, WM_GETTEXTLENGTH, 0, 0);
        std::vector<char> text(n + 1);
        SendMessageA(preview, WM_GETTEXT, n + 1, (LPARAM)text.data());
        FILE *out = fopen(argv[3], "wb");
        if (!out)
            return 2;
        fwrite(text.data(), 1, strlen(text.data()), out);
        fclose(out);
        return 0;
    }
    if (strcmp(argv[2], "--image") == 0 && argc > 3) {
        HWND image = GetDlgItem(g_found, 208), pane = GetDlgItem(g_found, 206);
        FILE *out = fopen(argv[3], "wb");
        if (!image || !pane || !out)
            return 2;
        RECT rc;
        GetClientRect(image, &rc);
        if (IsWindowVisible(image) && SendMessageA(image, STM_GETIMAGE, IMAGE_BITMAP, 0))
            fprintf(out, "image\t%ld\t%ld\n", rc.right, rc.bottom);
        else
            fprintf(out, "image\tnone\n");
        RECT at;
        GetWindowRect(pane, &at);
        fprintf(out, "pane\t%ld\t%ld\n", at.right - at.left, at.bottom - at.top);
        POINT middle = {rc.right / 2, rc.bottom / 2};
        ClientToScreen(image, &middle);
        HDC screen = GetDC(NULL);
        COLORREF c = GetPixel(screen, middle.x, middle.y);
        ReleaseDC(NULL, screen);
        fprintf(out, "pixel\t%02x%02x%02x\n", GetRValue(c), GetGValue(c), GetBValue(c));
        fclose(out);
        return 0;
    }
    if (strcmp(argv[2], "--message") == 0 && argc > 3) {
        FILE *out = fopen(argv[3], "wb");
        if (!out)
            return 2;
        for (HWND w = GetWindow(g_found, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
            char cls[64], text[4096];
            GetClassNameA(w, cls, sizeof cls);
            if (_stricmp(cls, "Static") == 0 && GetWindowTextA(w, text, sizeof text) > 0)
                fprintf(out, "%s\n", text);
        }
        fclose(out);
        return 0;
    }
    Children c;
    EnumChildWindows(g_found, FindChild, (LPARAM)&c);
    if (strcmp(argv[2], "--drop-target") == 0 && argc > 3)
        return DropTarget(argv[3], argc > 4 ? atoi(argv[4]) : 60);
    if (strcmp(argv[2], "--item-point") == 0 && argc > 3) {
        Remote remote;
        FILE *out = fopen(argv[3], "wb");
        int i = c.list ? (int)SendMessageA(c.list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_FOCUSED) : -1;
        if (!out || i < 0 || !remote.Open(g_found)) {
            fprintf(stderr, "read_controls: no focused line (%d) or no way to read the window\n", i);
            return 2;
        }
        RECT rc = {};
        rc.left = LVIR_LABEL;
        remote.Put(&rc, sizeof rc);
        if (!SendMessageA(c.list, LVM_GETITEMRECT, i, (LPARAM)remote.base) ||
            !ReadProcessMemory(remote.process, remote.base, &rc, sizeof rc, NULL)) {
            fprintf(stderr, "read_controls: the list gives no place of line %d\n", i);
            return 2;
        }
        POINT at = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
        ClientToScreen(c.list, &at);
        fprintf(out, "point\t%ld\t%ld\n", at.x, at.y);
        fclose(out);
        VirtualFreeEx(remote.process, remote.base, 0, MEM_RELEASE);
        return 0;
    }
    if (strcmp(argv[2], "--progress") == 0 && argc > 3) {
        HWND bar = c.status ? FindWindowExA(c.status, NULL, PROGRESS_CLASSA, NULL) : NULL;
        Remote remote;
        FILE *out = fopen(argv[3], "wb");
        if (!bar || !out || !remote.Open(g_found))
            return 2;
        if (IsWindowVisible(bar))
            fprintf(out, "progress\t%d\t%d\n", (int)SendMessageA(bar, PBM_GETPOS, 0, 0),
                    (int)SendMessageA(bar, PBM_GETRANGE, FALSE, 0));
        else
            fprintf(out, "progress\thidden\n");
        int parts = (int)SendMessageA(c.status, SB_GETPARTS, 0, 0);
        fputs("status", out);
        for (int p = 0; p < parts; p++) {
            remote.ClearText();
            SendMessageA(c.status, SB_GETTEXTA, p, (LPARAM)(remote.base + Remote::kText));
            fprintf(out, "\t%s", remote.Text().c_str());
        }
        fputs("\n", out);
        fclose(out);
        VirtualFreeEx(remote.process, remote.base, 0, MEM_RELEASE);
        return 0;
    }
    Remote r;
    if (!c.tree || !c.list || !c.status || !r.Open(g_found)) {
        fprintf(stderr, "read_controls: the window lacks a tree, a list or a status bar, or cannot be read\n");
        return 2;
    }
    if (strcmp(argv[2], "--click-column") == 0 && argc > 3) {
        HWND header = (HWND)SendMessageA(c.list, LVM_GETHEADER, 0, 0);
        RECT rc;
        r.Put(&rc, sizeof rc);
        if (!SendMessageA(header, HDM_GETITEMRECT, atoi(argv[3]), (LPARAM)r.base) ||
            !ReadProcessMemory(r.process, r.base, &rc, sizeof rc, NULL))
            return 2;
        LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        SendMessageA(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageA(header, WM_LBUTTONUP, 0, at);
        return 0;
    }
    if (strcmp(argv[2], "--drop") == 0 && argc > 4) {
        HTREEITEM item = FindFolder(r, c, (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_ROOT, 0), "",
                                    argv[3]);
        if (!item) {
            fprintf(stderr, "read_controls: the tree has no item %s\n", argv[3]);
            return 1;
        }
        RECT rc;
        memcpy(&rc, &item, sizeof item);
        r.Put(&rc, sizeof rc);
        if (!SendMessageA(c.tree, TVM_GETITEMRECT, TRUE, (LPARAM)r.base) ||
            !ReadProcessMemory(r.process, r.base, &rc, sizeof rc, NULL))
            return 2;
        POINT at = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
        MapWindowPoints(c.tree, g_found, &at, 1);
        std::string files;
        for (int i = 4; i < argc; i++)
            files.append(argv[i]).push_back('\0');
        files.push_back('\0');
        DROPFILES drop = {};
        drop.pFiles = sizeof drop;
        drop.pt = at;
        drop.fNC = FALSE;
        drop.fWide = FALSE;
        std::string block((const char *)&drop, sizeof drop);
        block += files;
        if (block.size() > Remote::kSize)
            return 2;
        r.Put(block.data(), block.size());
        /* the block stays: the window frees it (DragFinish) */
        return PostMessageA(g_found, WM_DROPFILES, (WPARAM)r.base, 0) ? 0 : 2;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out)
        return 2;
    fprintf(out, "title\t%s\n", g_title);
    HTREEITEM top = (HTREEITEM)SendMessageA(c.tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
    WriteFolders(out, r, c, top, "");
    if (top)
        SendMessageA(c.tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)top);
    int parts = (int)SendMessageA(c.status, SB_GETPARTS, 0, 0);
    fputs("status", out);
    for (int p = 0; p < parts; p++) {
        r.ClearText();
        SendMessageA(c.status, SB_GETTEXTA, p, (LPARAM)(r.base + Remote::kText));
        fprintf(out, "\t%s", r.Text().c_str());
    }
    fputs("\n", out);
    fclose(out);
    VirtualFreeEx(r.process, r.base, 0, MEM_RELEASE);
    return 0;
}
