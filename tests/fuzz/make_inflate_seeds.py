#!/usr/bin/env python3
"""Writes the seeds of the inflaters' differential fuzzing into a folder:
one file per input, in the form inflate_check.h describes (a flags byte,
two bytes choosing the room, the stream).

Streams of several levels and strategies, whole and cut, with a bad or a
missing trailer, with bytes after them, with a preset dictionary's flag,
in rooms of 0, 1, a byte short, exact and ample; and hand-made fixed and
dynamic blocks of the kinds where libdeflate and zlib part.

Command line:  make_inflate_seeds.py OUTPUT_FOLDER
"""

import os
import random
import shutil
import struct
import sys
import zlib

FIX_BY_LIBDEFLATE, FIX_BY_ZLIB = 1, 2


def exact(delta=0):
    """The room selector for the stream's own length plus delta."""
    return 0xF800 + delta


def payloads():
    rng = random.Random(5)
    words = b"gate harbor spawn tower guard fade wait say ".split()
    text = b" ".join(rng.choice(words) for _ in range(900))
    noise = bytes(rng.getrandbits(8) for _ in range(3000))
    return {
        "empty": b"",
        "byte": b"x",
        "text": text,
        "noise": noise,
        "runs": b"a" * 700 + b"b" * 300 + b"ab" * 200,
        "mixed": text[:1500] + noise[:800] + text[1500:3000],
    }


def compressed(data, level, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
    return c.compress(data) + c.flush()


class Bits:
    """A deflate bit stream: fields low bit first, Huffman codes high bit first."""

    def __init__(self):
        self.bits = []

    def field(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n)]
        return self

    def code(self, c, n):
        self.bits += [(c >> i) & 1 for i in reversed(range(n))]
        return self

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + j] << j for j in range(8)) for i in range(0, len(b), 8))


def fixed_symbol(bits, sym):
    if sym < 144:
        bits.code(0x30 + sym, 8)
    elif sym < 256:
        bits.code(0x190 + sym - 144, 9)
    elif sym < 280:
        bits.code(sym - 256, 7)
    else:
        bits.code(0xC0 + sym - 280, 8)


def fixed_block(*matches):
    """A fixed block: 'a', the matches (length code, distance code, extra
    value, extra bits), then the end of the block."""
    b = Bits().field(1, 1).field(1, 2)
    fixed_symbol(b, ord("a"))
    for length_code, distance_code, extra, n in matches:
        fixed_symbol(b, length_code)
        b.code(distance_code, 5).field(extra, n)
    fixed_symbol(b, 256)
    return b"\x78\x01" + b.bytes()


def dynamic_block(hlit, hdist, precode, lengths, symbols):
    """A dynamic block.  precode: the code-length code's lengths by symbol
    (all 19); lengths: (symbol of the code-length code, extra value, extra
    bits) in order; symbols: (code, length) pairs of the data."""
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    b = Bits().field(1, 1).field(2, 2).field(hlit, 5).field(hdist, 5).field(15, 4)
    for s in order:
        b.field(precode[s], 3)
    codes = canonical(precode)
    for sym, extra, n in lengths:
        b.code(*codes[sym])
        b.field(extra, n)
    for c, n in symbols:
        b.code(c, n)
    return b"\x78\x01" + b.bytes()


def canonical(lengths):
    """Canonical Huffman codes {symbol: (code, length)} for the lengths."""
    codes, code = {}, 0
    for n in range(1, 16):
        for s, l in enumerate(lengths):
            if l == n:
                codes[s] = (code, n)
                code += 1
        code <<= 1
    return codes


def divergent():
    """Streams of the kinds libdeflate reads and zlib refuses, each beside
    its lawful neighbour; each gets its trailer from the inflater that
    reads it (flag bits 0 and 1)."""
    far = [(285, 0, 0, 0)] * 96  # 24,769 bytes of 'a', enough to reach the farthest distance
    out = {
        "fixed_length_285": fixed_block((285, 0, 0, 0)),
        "fixed_length_286": fixed_block((286, 0, 0, 0)),
        "fixed_length_287": fixed_block((287, 0, 0, 0)),
        "fixed_distance_29": fixed_block(*far, (257, 29, 0, 13)),
        "fixed_distance_30": fixed_block(*far, (257, 30, 0, 13)),
        "fixed_distance_31": fixed_block(*far, (257, 31, 0, 13)),
    }
    # Literals 0 to 254 and the end of the block, 8 bits each; no distance
    # code.  The code-length code: 8 in 1 bit, 0 and 18 (zeros) in 2.
    pre = [0] * 19
    pre[8], pre[0], pre[18] = 1, 2, 2
    eight = [(8, 0, 0)] * 255 + [(0, 0, 0), (8, 0, 0)]
    codes = canonical([8] * 255 + [0, 8])
    syms = [codes[ord("a")], codes[256]]
    out["dynamic_lawful"] = dynamic_block(0, 0, pre, eight + [(0, 0, 0)], syms)
    out["dynamic_hlit_30"] = dynamic_block(30, 0, pre, eight + [(0, 0, 0)] * 31, syms)
    out["dynamic_hdist_30"] = dynamic_block(0, 30, pre, eight + [(0, 0, 0)] * 31, syms)
    # Zeros repeated past the count declared: 138 where one was left.
    out["dynamic_repeat_past_the_end"] = dynamic_block(0, 0, pre, eight + [(18, 127, 7)], syms)
    # A code of the end of the block alone, one bit long: zlib reads only
    # its 0, libdeflate its 1 too.
    pre = [0] * 19
    pre[18], pre[0], pre[1] = 1, 2, 2
    alone = [(18, 127, 7), (18, 107, 7), (1, 0, 0), (0, 0, 0)]
    out["dynamic_end_alone_read_as_0"] = dynamic_block(0, 0, pre, alone, [(0, 1)])
    out["dynamic_end_alone_read_as_1"] = dynamic_block(0, 0, pre, alone, [(1, 1)])
    # 'a' in 1 bit, the end and length code 257 in 2: one match of 3, its
    # distance read from a code of none, or of one code of 1 bit.
    pre = [0] * 19
    pre[18], pre[0], pre[1], pre[2] = 2, 2, 2, 2
    litlen = [(18, 86, 7), (1, 0, 0), (18, 127, 7), (18, 9, 7), (2, 0, 0), (2, 0, 0)]
    codes = canonical([0] * 97 + [1] + [0] * 158 + [2, 2])
    match = [codes[ord("a")], codes[257]]
    out["dynamic_no_distance_code"] = dynamic_block(1, 0, pre, litlen + [(0, 0, 0)], match + [(0, 1), codes[256]])
    out["dynamic_one_distance_code_read_as_0"] = dynamic_block(1, 0, pre, litlen + [(1, 0, 0)],
                                                              match + [(0, 1), codes[256]])
    out["dynamic_one_distance_code_read_as_1"] = dynamic_block(1, 0, pre, litlen + [(1, 0, 0)],
                                                              match + [(1, 1), codes[256]])
    return out


def main():
    folder = sys.argv[1]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)

    def seed(name, stream, room=0xF801, flags=0):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([flags]) + struct.pack("<H", room) + stream)

    for pname, data in payloads().items():
        for level in (0, 1, 6, 9):
            z = compressed(data, level)
            seed("%s_level_%d" % (pname, level), z)
        for sname, strategy in (("fixed", zlib.Z_FIXED), ("huffman", zlib.Z_HUFFMAN_ONLY), ("rle", zlib.Z_RLE)):
            seed("%s_%s" % (pname, sname), compressed(data, 6, strategy))
        z = compressed(data, 6)
        seed(pname + "_room_exact", z, exact(0))
        seed(pname + "_room_a_byte_short", z, exact(-1))
        seed(pname + "_room_0", z, 0)
        seed(pname + "_room_1", z, 1)
        seed(pname + "_bytes_after", z + b"KDAT\x00\x01")
        seed(pname + "_bad_adler", z[:-1] + bytes([z[-1] ^ 1]))
        for cut in (1, 2, 4, 5):
            if len(z) > cut:
                seed("%s_cut_%d" % (pname, cut), z[:-cut], exact(0))
                seed("%s_cut_%d_room_to_spare" % (pname, cut), z[:-cut])
        seed(pname + "_cut_in_half", z[: len(z) // 2])
        seed(pname + "_preset_dictionary", b"\x78\xbb\x00\x01\x00\x01" + z[2:])
        seed(pname + "_window_64k", bytes([0x88, 0x1d]) + z[2:])
        seed(pname + "_not_deflate", bytes([0x79, 0xdc]) + z[2:])
    seed("zero_bytes", b"")
    seed("header_alone", b"\x78\x9c")
    for name, stream in divergent().items():
        # bytes after the trailer: long enough a stream for libdeflate to be asked
        seed(name + "_long_enough", stream + b"\x00\x00\x00\x00" + b"K" * 200, flags=FIX_BY_LIBDEFLATE)
        seed(name + "_trailer_by_libdeflate", stream, flags=FIX_BY_LIBDEFLATE)
        seed(name + "_trailer_by_zlib", stream, flags=FIX_BY_ZLIB)
        seed(name + "_room_exact", stream, exact(0), flags=FIX_BY_LIBDEFLATE)


if __name__ == "__main__":
    main()
