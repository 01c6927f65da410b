// inflate_faults.cpp -- the harness's inflation faults, met by the faster
// inflater in front of zlib too.
//
// The harness fails zlib's uncompress and inflate to stand for an inflater
// out of memory (harness.h, byte 13 bits 3 and 4).  FastUncompress asks
// libdeflate first and zlib only when libdeflate fails, so a run that asks
// for those faults would never meet them.  The link sends libdeflate's call
// here: it first asks the wrapped uncompress to inflate the same input into
// no room at all, which the harness fails exactly when it would fail the
// call itself (its rules look at the thread and the input's length only),
// and a failed call is then left to zlib, where the fault lands as before.
// With no fault asked, that costs zlib a few bytes of decoding.
#include <libdeflate.h>
#include <zlib.h>

extern "C" {
libdeflate_result __real_libdeflate_zlib_decompress_ex(libdeflate_decompressor *d, const void *in,
                                                       size_t in_nbytes, void *out, size_t out_nbytes_avail,
                                                       size_t *actual_in_nbytes_ret,
                                                       size_t *actual_out_nbytes_ret);

libdeflate_result __wrap_libdeflate_zlib_decompress_ex(libdeflate_decompressor *d, const void *in,
                                                       size_t in_nbytes, void *out, size_t out_nbytes_avail,
                                                       size_t *actual_in_nbytes_ret,
                                                       size_t *actual_out_nbytes_ret)
{
    Bytef none;
    uLongf no_room = 0;
    if (uncompress(&none, &no_room, (const Bytef *)in, (uLong)in_nbytes) == Z_MEM_ERROR)
        return LIBDEFLATE_BAD_DATA;
    return __real_libdeflate_zlib_decompress_ex(d, in, in_nbytes, out, out_nbytes_avail, actual_in_nbytes_ret,
                                                actual_out_nbytes_ret);
}
}
