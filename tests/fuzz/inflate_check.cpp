// inflate_check.cpp -- the differential checks of the inflaters (see
// inflate_check.h).
#include "inflate_check.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "inflate.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Streams inflate into at most this much, whatever room the input asks.
const size_t kAmple = 1 << 20;

libdeflate_decompressor *Decompressor()
{
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    return d;
}

// What zlib's inflate makes of a stream with ample room: the bytes, the
// input used and, when it fails, its message.  raw: deflate data alone.
bool ZlibInflate(const Bytes &in, size_t from, bool raw, Bytes *out, size_t *used, std::string *why)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, raw ? -15 : 15) != Z_OK)
        return false;
    out->assign(kAmple, 0);
    z.next_in = (Bytef *)in.data() + from;
    z.avail_in = (uInt)(in.size() - from);
    z.next_out = out->data();
    z.avail_out = (uInt)out->size();
    int r = inflate(&z, Z_FINISH);
    out->resize(z.total_out);
    *used = z.total_in;
    if (why)
        *why = z.msg ? z.msg : "";
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// Writes the Adler-32 of out at the end of the deflate data, extending the
// stream where it is too short to hold it.
void FixTrailer(Bytes *stream, size_t deflate_end, const Bytes &out)
{
    uLong a = adler32(1, out.data(), (uInt)out.size());
    if (stream->size() < deflate_end + 4)
        stream->resize(deflate_end + 4);
    for (int i = 0; i < 4; i++)
        (*stream)[deflate_end + i] = (unsigned char)(a >> (24 - 8 * i));
}

// zlib's reasons for refusing a stream that libdeflate 1.14 inflates: the
// exception that inflate.h states.
bool KnownException(const std::string &why)
{
    static const char *known[] = {
        "invalid literal/length code",          // codes 286, 287, or none where one was read
        "invalid distance code",                // codes 30, 31, or none where one was read
        "too many length or distance symbols",  // more than 286 or 30 declared
        "invalid bit length repeat",            // repeated past the count declared
    };
    for (const char *k : known)
        if (why == k)
            return true;
    return false;
}

std::string Number(long n)
{
    char b[24];
    snprintf(b, sizeof b, "%ld", n);
    return b;
}

}  // namespace

std::string CheckInflateInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return "";
    const int flags = data[0];
    const unsigned room_choice = data[1] | data[2] << 8;
    Bytes stream(data + 3, data + size);
    stream.reserve(stream.size() + 4);  // never a null buffer, even when empty

    Bytes out;
    size_t used;
    if ((flags & 1) && stream.size() >= 2) {
        out.assign(kAmple, 0);
        size_t n;
        if (libdeflate_deflate_decompress_ex(Decompressor(), stream.data() + 2, stream.size() - 2, out.data(),
                                             out.size(), &used, &n) == LIBDEFLATE_SUCCESS) {
            out.resize(n);
            FixTrailer(&stream, 2 + used, out);
        }
    }
    if ((flags & 2) && stream.size() >= 2 && ZlibInflate(stream, 2, true, &out, &used, NULL))
        FixTrailer(&stream, 2 + used, out);

    // With ample room: what zlib makes of it, and why it fails.
    Bytes zlib_ample;
    std::string why;
    bool zlib_whole = ZlibInflate(stream, 0, false, &zlib_ample, &used, &why);
    size_t room = room_choice;
    if (room_choice >= 0xF000) {
        size_t reference = zlib_ample.size();
        if (!zlib_whole) {
            Bytes ld(kAmple);
            size_t n;
            if (libdeflate_zlib_decompress_ex(Decompressor(), stream.data(), stream.size(), ld.data(), ld.size(),
                                              &used, &n) == LIBDEFLATE_SUCCESS)
                reference = n;
        }
        long r = (long)reference + (long)room_choice - 0xF800;
        room = r < 0 ? 0 : (size_t)r;
    }
    if (room > kAmple)
        room = kAmple;

    // The three, each into a buffer of its own filled alike.
    Bytes want(room + 1, 0x5A), got(room + 1, 0x5A), ld(room + 1, 0x5A);
    uLongf want_len = room, got_len = room;
    int want_result = uncompress(want.data(), &want_len, stream.data(), stream.size());
    size_t ld_used, ld_len;
    libdeflate_result ld_result = libdeflate_zlib_decompress_ex(Decompressor(), stream.data(), stream.size(),
                                                                ld.data(), room, &ld_used, &ld_len);
    int got_result = FastUncompress(got.data(), &got_len, stream.data(), stream.size());

    bool exception = false;
    if (ld_result == LIBDEFLATE_SUCCESS) {
        if (want_result == Z_OK) {
            if (want_len != ld_len || memcmp(want.data(), ld.data(), ld_len) != 0)
                return "libdeflate and zlib both inflate the stream, to different bytes";
        } else if (!zlib_whole && KnownException(why)) {
            exception = true;
        } else {
            return "libdeflate inflates a stream for which uncompress says " + Number(want_result) +
                   " (zlib: \"" + why + "\")";
        }
    }
    // There FastUncompress gives libdeflate's answer, or zlib's where it
    // leaves the stream to zlib (no room, a short stream).
    if (exception && got_result == Z_OK) {
        if (got_len != ld_len || memcmp(got.data(), ld.data(), ld_len) != 0)
            return "FastUncompress's bytes are neither libdeflate's nor zlib's in the known exception";
        return "";
    }
    if (got_result != want_result)
        return "FastUncompress says " + Number(got_result) + ", uncompress " + Number(want_result);
    if (got_len != want_len)
        return "FastUncompress gives " + Number((long)got_len) + " bytes, uncompress " + Number((long)want_len);
    if (memcmp(got.data(), want.data(), got_len) != 0)
        return "FastUncompress's bytes differ from uncompress's";
    return "";
}
