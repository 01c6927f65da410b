/* inflate.cpp -- FastUncompress: libdeflate first, zlib for all but a plain
 * success (see inflate.h). */
#include "inflate.h"

#include <libdeflate.h>

#include <atomic>

namespace {

/* Decompressors kept between calls.  A call takes any one that is there
 * (or makes one) and puts it back into an empty place, or frees it when
 * there is none: more threads than places cost an allocation each, never
 * a wait.  Each place is taken and filled by one atomic exchange, so no
 * lock is held and no decompressor is ever in two hands. */
const int kKept = 16;

/* Below this many bytes of stream, zlib's whole inflation costs less than
 * libdeflate's setup for a block (its tables are four times larger):
 * measured on streams of 10 to 200 bytes of text, it takes 20% longer
 * there, and 1.7 times less time from about 150 bytes of stream on. */
const uLong kSmall = 128;
std::atomic<libdeflate_decompressor *> kept[kKept];

libdeflate_decompressor *TakeDecompressor()
{
    for (std::atomic<libdeflate_decompressor *> &k : kept) {
        if (k.load(std::memory_order_relaxed) != nullptr) {
            libdeflate_decompressor *d = k.exchange(nullptr, std::memory_order_acquire);
            if (d != nullptr)
                return d;
        }
    }
    return libdeflate_alloc_decompressor();
}

void GiveBack(libdeflate_decompressor *d)
{
    for (std::atomic<libdeflate_decompressor *> &k : kept) {
        libdeflate_decompressor *empty = nullptr;
        if (k.compare_exchange_strong(empty, d, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    libdeflate_free_decompressor(d);
}

}  // namespace

int FastUncompress(Bytef *dest, uLongf *dest_len, const Bytef *source, uLong source_len)
{
    /* With no room, zlib inflates into a byte of its own and says Z_OK for
     * a stream of one byte: its answers there are its alone.  A stream of
     * fewer than kSmall bytes goes to zlib too (no bytes at all among
     * them, where the buffer may be no buffer). */
    if (*dest_len > 0 && source_len >= kSmall) {
        libdeflate_decompressor *d = TakeDecompressor();
        if (d != nullptr) {
            size_t used, out;
            /* The input used is asked for so that bytes after the stream
             * are let be, as zlib lets them. */
            libdeflate_result r = libdeflate_zlib_decompress_ex(d, source, source_len, dest, *dest_len,
                                                                &used, &out);
            GiveBack(d);
            if (r == LIBDEFLATE_SUCCESS) {
                *dest_len = (uLongf)out;
                return Z_OK;
            }
        }
    }
    return uncompress(dest, dest_len, source, source_len);
}

void PrepareFastUncompress(void)
{
    if (libdeflate_decompressor *d = libdeflate_alloc_decompressor())
        GiveBack(d);
}

void ReleaseFastUncompress(void)
{
    for (std::atomic<libdeflate_decompressor *> &k : kept) {
        libdeflate_decompressor *d = k.exchange(nullptr, std::memory_order_acquire);
        if (d != nullptr)
            libdeflate_free_decompressor(d);
    }
}
