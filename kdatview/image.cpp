/* image.cpp -- an entry's bytes decoded by WIC for the preview (see
 * image.h).  The picture is converted to 32-bit BGRA with its alpha
 * premultiplied, shrunk by WIC's scaler where it is larger than the box,
 * and laid over the background into a bitmap of its shown size: a static
 * control draws that as it is. */
#include "image.h"

#include <wincodec.h>

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

/* Releases a COM object at the end of the scope. */
template <class T>
struct Held {
    T *p = nullptr;
    ~Held()
    {
        if (p)
            p->Release();
    }
    T **out() { return &p; }
    T *operator->() { return p; }
};

std::string Why(const char *what, HRESULT hr)
{
    char text[96];
    snprintf(text, sizeof text, "%s (0x%08lx)", what, (unsigned long)hr);
    return text;
}

}  // namespace

bool LooksLikeImage(const std::string &head)
{
    static const char *const kMagics[] = {"BM", "\x89PNG\r\n\x1a\n", "\xff\xd8\xff", "GIF87a", "GIF89a"};
    for (const char *magic : kMagics)
        if (head.compare(0, strlen(magic), magic) == 0)
            return true;
    return false;
}

HBITMAP DecodeImage(const std::string &bytes, int box_w, int box_h, COLORREF background, int *shown_w,
                    int *shown_h, int *full_w, int *full_h, std::string *why)
{
    *shown_w = *shown_h = *full_w = *full_h = 0;
    Held<IWICImagingFactory> factory;
    Held<IWICStream> stream;
    Held<IWICBitmapDecoder> decoder;
    Held<IWICBitmapFrameDecode> frame;
    Held<IWICFormatConverter> converter;
    Held<IWICBitmapScaler> scaler;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  (void **)factory.out());
    if (FAILED(hr)) {
        *why = Why("cannot be decoded: Windows' imaging component is not available", hr);
        return NULL;
    }
    if (bytes.empty() || bytes.size() > kImageBytes) {
        *why = "is too large to be decoded as an image";
        return NULL;
    }
    UINT w = 0, h = 0;
    if (FAILED(hr = factory->CreateStream(stream.out())) ||
        FAILED(hr = stream->InitializeFromMemory((BYTE *)bytes.data(), (DWORD)bytes.size())) ||
        FAILED(hr = factory->CreateDecoderFromStream(stream.p, NULL, WICDecodeMetadataCacheOnDemand,
                                                     decoder.out())) ||
        FAILED(hr = decoder->GetFrame(0, frame.out())) || FAILED(hr = frame->GetSize(&w, &h))) {
        *why = Why("cannot be decoded as an image", hr);
        return NULL;
    }
    *full_w = (int)w;
    *full_h = (int)h;
    if (w == 0 || h == 0 || (uint64_t)w * h > kImagePixels) {
        char text[96];
        snprintf(text, sizeof text, "is an image of %u x %u pixels, too large to be previewed", w, h);
        *why = text;
        return NULL;
    }
    /* its own size where it fits; otherwise the box's width or height,
     * whichever binds, the other side in proportion */
    uint64_t sw = w, sh = h;
    if (box_w < 1 || box_h < 1) {
        *why = "has no room to be shown";
        return NULL;
    }
    if (sw > (uint64_t)box_w || sh > (uint64_t)box_h) {
        if (sw * box_h > sh * box_w) {
            sh = sh * box_w / sw;
            sw = box_w;
        } else {
            sw = sw * box_h / sh;
            sh = box_h;
        }
        if (sw == 0)
            sw = 1;
        if (sh == 0)
            sh = 1;
    }
    IWICBitmapSource *source = NULL;
    if (FAILED(hr = factory->CreateFormatConverter(converter.out())) ||
        FAILED(hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, NULL,
                                          0.0, WICBitmapPaletteTypeCustom))) {
        *why = Why("cannot be converted for the screen", hr);
        return NULL;
    }
    source = converter.p;
    if (sw != w || sh != h) {
        if (FAILED(hr = factory->CreateBitmapScaler(scaler.out())) ||
            FAILED(hr = scaler->Initialize(converter.p, (UINT)sw, (UINT)sh, WICBitmapInterpolationModeFant))) {
            *why = Why("cannot be scaled to the preview", hr);
            return NULL;
        }
        source = scaler.p;
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = (LONG)sw;
    info.bmiHeader.biHeight = -(LONG)sh;  /* top row first, as WIC gives them */
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    HBITMAP bitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (!bitmap || !bits) {
        *why = "cannot be shown: no memory for its bitmap";
        return NULL;
    }
    UINT stride = (UINT)sw * 4;
    if (FAILED(hr = source->CopyPixels(NULL, stride, stride * (UINT)sh, (BYTE *)bits))) {
        DeleteObject(bitmap);
        *why = Why("cannot be decoded as an image", hr);
        return NULL;
    }
    /* over the background: premultiplied, so each channel gains the
     * background's share that the pixel's alpha leaves */
    BYTE back[3] = {GetBValue(background), GetGValue(background), GetRValue(background)};
    BYTE *px = (BYTE *)bits;
    for (uint64_t i = 0; i < sw * sh; i++, px += 4) {
        unsigned left = 255u - px[3];
        for (int c = 0; c < 3; c++)
            px[c] = (BYTE)(px[c] + (back[c] * left + 127) / 255);
        px[3] = 255;
    }
    *shown_w = (int)sw;
    *shown_h = (int)sh;
    return bitmap;
}
