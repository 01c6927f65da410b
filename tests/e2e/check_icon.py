#!/usr/bin/env python3
"""Reads preflight's icon back out of the built .exe and checks it.

    check_icon.py preflight.exe drawn.ico

The .exe must hold exactly one icon, and it must be the one drawn by
tools/make_icon.py, image for image and byte for byte: six images, 16, 32 and 48 pixels, each
in 16 colours (4 bits a pixel) and in 256 colours (8 bits).  Each image is
then looked at: transparent corners, and the gold of the emblem in its
middle.
"""

import os
import struct
import subprocess
import sys
import tempfile

WANT = [(16, 4), (16, 8), (32, 4), (32, 8), (48, 4), (48, 8)]


def images(ico):
    reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    out = []
    for i in range(count):
        w, h, colours, _, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        out.append((w or 256, h or 256, bpp, ico[offset:offset + size]))
    return out


def pixel(data, size, bpp, x, y):
    """(r, g, b) and whether the AND mask makes the pixel transparent."""
    header_size, width, height, _, bits = struct.unpack_from("<IiiHH", data, 0)
    assert (width, height, bits) == (size, 2 * size, bpp)
    palette = header_size
    xor = palette + 4 * (1 << bpp)
    row = ((size * bpp + 31) // 32) * 4
    mask = xor + row * size
    mrow = ((size + 31) // 32) * 4
    r = size - 1 - y                       # rows are stored bottom-up
    bit = x * bpp
    byte = data[xor + r * row + bit // 8]
    index = (byte >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1)
    b, g, red, _ = data[palette + 4 * index: palette + 4 * index + 4]
    transparent = (data[mask + r * mrow + x // 8] >> (7 - x % 8)) & 1
    return (red, g, b), transparent


def main(argv):
    exe, drawn = argv[1], argv[2]
    problems = []
    listing = subprocess.run(["wrestool", "-l", exe], capture_output=True, text=True, check=True).stdout
    groups = [line for line in listing.splitlines() if "--type=14" in line]
    if len(groups) != 1:
        problems.append("want one icon in the .exe, found %d:\n%s" % (len(groups), listing))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "read-back.ico")
        subprocess.run(["wrestool", "-x", "-t", "14", "-o", out, exe], check=True)
        with open(out, "rb") as f:
            got = f.read()
        listed = subprocess.run(["icotool", "-l", out], capture_output=True, text=True, check=True).stdout
    with open(drawn, "rb") as f:
        want = f.read()
    # wrestool pads the file it rebuilds with zeros: compare the directory
    # and the images it lists, not the file's length
    count = struct.unpack_from("<H", want, 4)[0]
    if got[:6 + 16 * count] != want[:6 + 16 * count] or images(got) != images(want):
        problems.append("the icon in the .exe is not the one drawn")

    found = [(w, bpp) for w, h, bpp, _ in images(got)]
    if found != WANT:
        problems.append("images %r, want %r\n%s" % (found, WANT, listed))
    for w, h, bpp, data in images(got):
        corner, corner_clear = pixel(data, w, bpp, 0, 0)
        middle, middle_clear = pixel(data, w, bpp, w // 2, w // 2)
        if not corner_clear:
            problems.append("%dx%d %d-bit: the corner is not transparent" % (w, w, bpp))
        gold = middle[0] > 200 and middle[1] > 150 and middle[2] < 100
        if middle_clear or not gold:
            problems.append("%dx%d %d-bit: the middle is %r, not the emblem's gold" % (w, w, bpp, middle))
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
