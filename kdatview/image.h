/* image.h -- an entry's bytes as a picture, for the preview: decoded by
 * Windows' own imaging component (WIC: BMP, PNG, JPEG, GIF, and what else
 * the system reads), never by code of this program, and shrunk to fit a
 * box, never enlarged.  The bytes come from kdat's reader; nothing here
 * knows the archive.
 */
#ifndef KDATVIEW_IMAGE_H
#define KDATVIEW_IMAGE_H

#include <windows.h>

#include <stdint.h>

#include <string>

/* The most an entry may hold to be decoded for the preview, and the most
 * pixels its picture may have: past either it is shown in hex. */
const uint64_t kImageBytes = 64ull << 20;
const uint64_t kImagePixels = 64ull << 20;

/* Whether the first bytes are those of a BMP, PNG, JPEG or GIF file. */
bool LooksLikeImage(const std::string &head);

/* The picture of bytes, its first frame, as a bitmap of at most box_w by
 * box_h pixels (its own size where it fits; otherwise shrunk, its shape
 * kept), drawn over background where it is transparent.  NULL where
 * Windows cannot decode it, with why ("... cannot be decoded as an image
 * (0x...)"); full_w and full_h are then 0 or the size it claims.  COM
 * must be set up on the calling thread. */
HBITMAP DecodeImage(const std::string &bytes, int box_w, int box_h, COLORREF background, int *shown_w,
                    int *shown_h, int *full_w, int *full_h, std::string *why);

#endif
