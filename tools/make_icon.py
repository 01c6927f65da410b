#!/usr/bin/env python3
"""Draws preflight's application icon and writes it as a .ico file.

    make_icon.py OUT.ico [--png-dir DIR]

The emblem is a compass rose in gold on a navy disk with a lighter rim: a
vane, and a light.  It is drawn from its geometry at every size, so that
each image is sharp at its own size rather than shrunk from a larger one:
16, 32 and 48 pixels, each in 16 colours (4 bits a pixel, the standard VGA
palette, no blending) and in 256 colours (8 bits a pixel, with blended
edges).  Outside the disk the images are transparent (the AND mask).

The output is the same, byte for byte, on every run; the tests compare the
icon read back out of preflight.exe with it.  --png-dir also writes each
image as a PNG, for looking at.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48)
SUPERSAMPLE = 8

NAVY = (27, 58, 107)
RIM = (79, 134, 198)
GOLD = (247, 197, 49)

VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
# what each layer becomes in 16 colours
VGA_OF = {NAVY: 4, RIM: 12, GOLD: 11}

DISK_R = 0.48
RIM_R = 0.40


def star_polygon():
    """The rose: four long points on the axes, four short ones between."""
    pts = []
    for i in range(16):
        a = math.pi / 2 - i * math.pi / 8
        if i % 4 == 0:
            r = 0.43          # north, east, south, west
        elif i % 4 == 2:
            r = 0.25          # the diagonals
        else:
            r = 0.13          # the waist between points
        pts.append((0.5 + r * math.cos(a), 0.5 - r * math.sin(a)))
    return pts


STAR = star_polygon()


def inside_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def layer_at(x, y):
    """The layer colour at a point of the unit square, or None outside."""
    d = math.hypot(x - 0.5, y - 0.5)
    if d > DISK_R:
        return None
    if inside_polygon(x, y, STAR):
        return GOLD
    if d > RIM_R:
        return RIM
    return NAVY


def render(size):
    """Per pixel: (coverage of the disk, {layer colour: share of the disk})."""
    pixels = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            counts = {}
            inside = 0
            for sy in range(n):
                for sx in range(n):
                    c = layer_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        inside += 1
                        counts[c] = counts.get(c, 0) + 1
            row.append((inside / (n * n), counts))
        pixels.append(row)
    return pixels


def palette_256():
    """Black for the masked pixels, then ramps between every pair of layer
    colours, so that any two-colour edge blends smoothly."""
    pal = [(0, 0, 0), NAVY, RIM, GOLD]
    for a, b in ((NAVY, GOLD), (RIM, GOLD), (NAVY, RIM)):
        for i in range(1, 64):
            t = i / 64
            pal.append(tuple(round(a[k] + (b[k] - a[k]) * t) for k in range(3)))
    while len(pal) < 256:
        pal.append((0, 0, 0))
    return pal


def nearest(pal, rgb):
    return min(range(len(pal)), key=lambda i: sum((pal[i][k] - rgb[k]) ** 2 for k in range(3)))


def image(size, bpp):
    """One icon image: BITMAPINFOHEADER, palette, XOR bitmap, AND mask."""
    pixels = render(size)
    pal = VGA if bpp == 4 else palette_256()
    indices = []
    mask = []
    for row in pixels:
        irow, mrow = [], []
        for coverage, counts in row:
            if coverage < 0.5:
                irow.append(0)
                mrow.append(1)
                continue
            mrow.append(0)
            total = sum(counts.values())
            if bpp == 4:
                # the rose wins a pixel it half fills, or its thin points
                # would vanish at 16 pixels
                if counts.get(GOLD, 0) >= 0.4 * total:
                    major = GOLD
                else:
                    major = max(counts, key=lambda c: (counts[c], c))
                irow.append(VGA_OF[major])
            else:
                rgb = tuple(sum(c[k] * w for c, w in counts.items()) / total for k in range(3))
                irow.append(nearest(pal, rgb))
        indices.append(irow)
        mask.append(mrow)

    def rows_bytes(rows, bits):
        out = b""
        for r in reversed(rows):             # bottom-up
            bits_str = "".join(format(v, "0%db" % bits) for v in r)
            bits_str += "0" * (-len(bits_str) % 32)   # rows padded to 4 bytes
            out += int(bits_str, 2).to_bytes(len(bits_str) // 8, "big")
        return out

    xor = rows_bytes(indices, bpp)
    andm = rows_bytes(mask, 1)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0,
                         len(xor) + len(andm), 0, 0, 0, 0)
    palbytes = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in pal)
    return header + palbytes + xor + andm, indices, mask, pal


def png(path, indices, mask, pal):
    size = len(indices)
    raw = b""
    for y in range(size):
        raw += b"\0"
        for x in range(size):
            r, g, b = pal[indices[y][x]]
            raw += bytes((r, g, b, 0 if mask[y][x] else 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--png-dir"):
        sys.stderr.write(__doc__)
        return 2
    images = []
    for size in SIZES:
        for bpp in (4, 8):
            data, indices, mask, pal = image(size, bpp)
            images.append((size, bpp, data))
            if len(argv) == 4:
                png("%s/icon-%d-%dbit.png" % (argv[3], size, bpp), indices, mask, pal)
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bpp, data in images:
        colours = 16 if bpp == 4 else 0
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bpp, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    with open(argv[1], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
