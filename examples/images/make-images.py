#!/usr/bin/env python3
"""Makes the sample images in this folder (run it here to make them again).

They are drawn by this script and written with Python's zlib alone, so they
are free to copy, change and redistribute for any purpose.
"""
import math
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(path, width, height, depth, colour_type, rows, palette=None, dpi=None):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if palette:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if dpi:
        ppm = round(dpi / 0.0254)
        out += chunk(b"pHYs", struct.pack(">IIB", ppm, ppm, 1))
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def pack(samples, depth):
    """Packs samples of `depth` bits into bytes, first sample in the top bits."""
    out, acc, n = [], 0, 0
    for s in samples:
        acc = (acc << depth) | s
        n += depth
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return out


def photo():
    # A sunset: sky gradient, a sun, hills.
    w, h = 120, 80
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = y / h
            r, g, b = int(255 * (0.9 - 0.3 * t)), int(160 * (1 - t) + 40), int(90 + 120 * t)
            if (x - 84) ** 2 + (y - 30) ** 2 < 14 ** 2:
                r, g, b = 255, 220, 90
            hill = 58 + 8 * math.sin(x / 11.0) + 4 * math.sin(x / 4.3)
            if y > hill:
                shade = int(30 * math.sin((x + y) / 6.0))
                r, g, b = 40 + shade // 2, 110 + shade, 50
            row += [max(0, min(255, v)) for v in (r, g, b)]
        rows.append(row)
    png("photo.png", w, h, 8, 2, rows, dpi=72)


def gray():
    w, h = 64, 48
    rows = [[(x * 4 + int(20 * math.sin(y / 5.0))) & 0xFF for x in range(w)] for y in range(h)]
    png("gray.png", w, h, 8, 0, rows, dpi=300)


def bilevel():
    # A checker of 4-pixel squares with a diagonal line, 1 bit per pixel.
    w, h = 70, 30
    rows = []
    for y in range(h):
        px = [0 if ((x // 4 + y // 4) % 2 == 0) != (abs(x - 2 * y) < 2) else 1 for x in range(w)]
        rows.append(pack(px, 1))
    png("bilevel.png", w, h, 1, 0, rows, dpi=200)


def palette():
    # 4-bit palette: concentric rings in 12 colours.
    w, h = 50, 50
    colours = [(int(127 + 127 * math.cos(i)), int(127 + 127 * math.cos(i + 2)), int(127 + 127 * math.cos(i + 4)))
               for i in range(12)]
    rows = []
    for y in range(h):
        idx = [int(math.hypot(x - 25, y - 25) / 2.5) % 12 for x in range(w)]
        rows.append(pack(idx, 4))
    png("palette.png", w, h, 4, 3, rows, palette=colours)


def alpha():
    # RGBA: the tool reads it as RGB with the alpha dropped.
    w, h = 32, 32
    rows = [[v for x in range(w) for v in (x * 8, y * 8, 128, (x + y) * 4)] for y in range(h)]
    png("alpha.png", w, h, 8, 6, rows)


if __name__ == "__main__":
    photo()
    gray()
    bilevel()
    palette()
    alpha()
