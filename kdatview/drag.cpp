/* drag.cpp -- the data object and the drop source of a drag out of the
 * window (see drag.h).  The data object offers CF_HDROP on global memory
 * alone; the list is made on the first GetData that asks for it, and each
 * GetData hands over a copy of its own, which the target frees. */
#include "drag.h"

#include <ole2.h>
#include <shlobj.h>

#include <string.h>

namespace {

/* What every object here shares: COM's reference count, gone with the last
 * Release, and the one interface it offers (its id: iid) besides
 * IUnknown. */
template <class Interface, const IID *iid_offered>
class OneInterface : public Interface {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void **out) override
    {
        if (iid == IID_IUnknown || iid == *iid_offered) {
            *out = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0)
            delete this;
        return n;
    }

protected:
    virtual ~OneInterface() {}

private:
    LONG refs_ = 1;
};

class FileData final : public OneInterface<IDataObject, &IID_IDataObject> {
public:
    explicit FileData(const MakeFiles &make) : make_(make) {}
    ~FileData()
    {
        if (list_)
            GlobalFree(list_);
    }

    STDMETHODIMP GetData(FORMATETC *want, STGMEDIUM *medium) override
    {
        HRESULT hr = QueryGetData(want);
        if (FAILED(hr))
            return hr;
        if (!list_ && !failed_) {
            std::vector<std::string> paths = make_();
            list_ = paths.empty() ? NULL : DropList(paths);
            failed_ = list_ == NULL;
        }
        if (!list_)
            return E_FAIL;
        SIZE_T n = GlobalSize(list_);
        HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, n);
        if (!copy)
            return E_OUTOFMEMORY;
        memcpy(GlobalLock(copy), GlobalLock(list_), n);
        GlobalUnlock(list_);
        GlobalUnlock(copy);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = copy;
        medium->pUnkForRelease = NULL;
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC *want) override
    {
        if (want->cfFormat != CF_HDROP || want->dwAspect != DVASPECT_CONTENT)
            return DV_E_FORMATETC;
        return want->tymed & TYMED_HGLOBAL ? S_OK : DV_E_TYMED;
    }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC *, FORMATETC *out) override
    {
        out->ptd = NULL;
        return E_NOTIMPL;
    }
    /* what targets tell the source (the effect performed, ...): not kept */
    STDMETHODIMP SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC **out) override
    {
        if (direction != DATADIR_GET)
            return E_NOTIMPL;
        FORMATETC offered = {CF_HDROP, NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        return SHCreateStdEnumFmtEtc(1, &offered, out);
    }
    STDMETHODIMP DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA **) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    MakeFiles make_;
    HGLOBAL list_ = NULL;
    bool failed_ = false;  /* made once: a failure is not tried again */
};

/* The drag goes on while the left button is held; Esc cancels it. */
class Source final : public OneInterface<IDropSource, &IID_IDropSource> {
public:
    STDMETHODIMP QueryContinueDrag(BOOL escape, DWORD keys) override
    {
        if (escape)
            return DRAGDROP_S_CANCEL;
        return keys & MK_LBUTTON ? S_OK : DRAGDROP_S_DROP;
    }
    STDMETHODIMP GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

}  // namespace

HGLOBAL DropList(const std::vector<std::string> &paths)
{
    size_t n = sizeof(DROPFILES) + 1;
    for (const std::string &p : paths)
        n += p.size() + 1;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, n);
    if (!block)
        return NULL;
    char *at = (char *)GlobalLock(block);
    DROPFILES *head = (DROPFILES *)at;
    head->pFiles = sizeof(DROPFILES);
    head->fWide = FALSE;  /* the ANSI code page's names, as the window shows them */
    at += sizeof(DROPFILES);
    for (const std::string &p : paths) {
        memcpy(at, p.c_str(), p.size() + 1);
        at += p.size() + 1;
    }
    GlobalUnlock(block);
    return block;
}

DWORD DragFilesOut(const MakeFiles &make)
{
    FileData *data = new FileData(make);
    Source *source = new Source();
    DWORD effect = DROPEFFECT_NONE;
    HRESULT hr = DoDragDrop(data, source, DROPEFFECT_COPY, &effect);
    data->Release();
    source->Release();
    return hr == DRAGDROP_S_DROP ? effect : DROPEFFECT_NONE;
}
