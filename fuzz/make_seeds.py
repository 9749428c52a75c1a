#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small and deterministic: PngSuite images and hand-made documents
for the reader, zlib streams for inflate, data for the round trip, tag sets
for the writer.  Each file is an input as the target reads it, steering
bytes included.  Run it again after changing a target's input layout (and
drop the min-* files, the minimised corpus of earlier long runs, which
follow the old layout).
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, '..', 'tests', 'data', 'pngsuite')
SIG = b'\x89PNG\r\n\x1a\n'


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, bits, ctype, rows, extra=b'', split=None, level=6):
    ihdr = struct.pack('>IIBBBBB', width, height, bits, ctype, 0, 0, 0)
    z = zlib.compress(rows, level)
    idat = b''
    if split:
        for i in range(0, len(z), split):
            idat += chunk(b'IDAT', z[i:i + split]) + chunk(b'IDAT', b'')
    else:
        idat = chunk(b'IDAT', z)
    return SIG + chunk(b'IHDR', ihdr) + extra + idat + chunk(b'IEND', b'')


def read_trailer(a, b, flags=0, fault_at=0, fault=0):
    return struct.pack('<HHBHB', a, b, flags, fault_at, fault)


def write_seeds(target, seeds):
    out = os.path.join(HERE, 'corpus', target)
    os.makedirs(out, exist_ok=True)
    # Files named min-* are the minimised set kept from long runs: not ours.
    for old in os.listdir(out):
        if not old.startswith('min-'):
            os.remove(os.path.join(out, old))
    for name, data in seeds:
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


def read_seeds():
    seeds = []
    for name in sorted(os.listdir(SUITE)):
        path = os.path.join(SUITE, name)
        if not name.endswith('.png') or os.path.getsize(path) > 2600:
            continue
        with open(path, 'rb') as f:
            doc = f.read()
        seeds.append((name[:-4], doc + read_trailer(0x1FFF, 0x1FFF)))
    filters = bytes([0, 1, 2, 3, 4, 9, 0, 0])
    grey = b''.join(bytes([i % 5]) + bytes((i * 7 + x) & 255 for x in range(9)) for i in range(8))
    seeds += [
        ('split-idat', png(9, 8, 8, 0, grey, split=1) + read_trailer(3, 17)),
        ('bw-palette', png(16, 2, 1, 3, b'\0\xA5\x5A\0\xFF\x00', chunk(b'PLTE', b'\0\0\0\xFF\xFF\xFF'))
         + read_trailer(1, 2)),
        ('wb-palette', png(16, 2, 1, 3, b'\0\xA5\x5A\0\xFF\x00', chunk(b'PLTE', b'\xFF\xFF\xFF\0\0\0'))
         + read_trailer(5, 1, 2)),
        ('rgba-phys', png(3, 3, 8, 6, bytes(range(39)), chunk(b'pHYs', struct.pack('>IIB', 11811, 2835, 1)))
         + read_trailer(7, 2, 1)),
        ('ga-reopen', png(5, 4, 8, 4, bytes(range(44))) + read_trailer(3, 3, 4)),
        ('bad-filter', png(4, 2, 8, 0, bytes([5, 1, 2, 3, 4, 0, 1, 2, 3, 4]))
         + read_trailer(100, 100)),
        ('wide', (SIG + chunk(b'IHDR', struct.pack('>IIBBBBB', 1 << 30, 1, 8, 2, 0, 0, 0))
                  + chunk(b'IDAT', zlib.compress(b'\0' * 40))) + read_trailer(64, 64)),
        ('fault-read', png(9, 8, 8, 0, grey) + read_trailer(4, 4, 0, 6, 1)),
        ('fault-seek', png(9, 8, 8, 0, grey) + read_trailer(4, 4, 0, 3, 4 | 3 << 3)),
        ('two-pages', png(9, 8, 8, 0, grey, split=7) + read_trailer(5, 9, 1)),
        ('filters', png(8, 8, 8, 2, b''.join(bytes([filters[i % 5]]) + bytes((i * 31 + x * 3) & 255 for x in range(24))
                                            for i in range(8))) + read_trailer(11, 13)),
    ]
    return seeds


def zip_config(a, b, window):
    return bytes([a, b]) + struct.pack('<H', window)


def inflate_seeds():
    text = b''.join(b'line %d of some text that repeats, more or less\n' % (i % 17) for i in range(400))
    noise = bytes((i * 2654435761 >> 13) & 255 for i in range(3000))
    seeds = [
        ('stored', zip_config(0, 5, 100) + zlib.compress(noise[:700], 0)),
        ('fixed', zip_config(3, 1, 7) + zlib.compress(b'abcabcabcabcabc' * 3, 9)),
        ('dynamic', zip_config(200, 2, 4095) + zlib.compress(text, 9)),
        ('dynamic-small-windows', zip_config(0, 0, 0) + zlib.compress(text[:2000], 6)),
        ('noise', zip_config(150, 9, 300) + zlib.compress(noise, 1)),
        ('empty-stored-final', zip_config(1, 1, 1) + b'\x78\x01\x01\x00\x00\xff\xff'),
        ('zeros-long-matches', zip_config(255, 255, 65535) + zlib.compress(b'\0' * 60000, 9)),
        ('truncated', zip_config(4, 4, 64) + zlib.compress(text, 9)[:300]),
        ('bad-header', zip_config(4, 4, 64) + b'\x78\x9d' + zlib.compress(text, 9)[2:]),
    ]
    # Several blocks: a full flush ends a block and starts the next.
    c = zlib.compressobj(6)
    multi = c.compress(text[:5000]) + c.flush(zlib.Z_FULL_FLUSH) + c.compress(noise[:500]) + c.flush()
    seeds.append(('flushed-blocks', zip_config(17, 129, 1000) + multi))
    return seeds


def roundtrip_seeds():
    text = b''.join(b'row %d: the quick brown fox, once more\n' % (i % 23) for i in range(900))
    noise = bytes((i * 2654435761 >> 11) & 255 for i in range(2000))
    return [
        ('text', zip_config(255, 7, 8000) + text[:3000]),
        ('one-byte', zip_config(0, 0, 0) + b'x'),
        ('zeros', zip_config(200, 3, 2) + b'\0' * 5000),
        ('noise', zip_config(1, 250, 100) + noise),
        ('two-blocks', zip_config(255, 255, 65534) + (text * 2)[:33000]),
        ('rows', zip_config(0, 30, 16) + b''.join(b'\0' + bytes(range(i, i + 31)) for i in range(60))),
    ]


def write_header(width, height, bits, samples, photometric, map_len, xres, yres, present, size_a, size_b,
                 flags=0x80, fault_at=0):
    """The writer target's 36 steering bytes; size_b is counted in steps of 97."""
    return (struct.pack('<IIBBBH', width, height, bits, samples, photometric, map_len)
            + struct.pack('<IIII', xres[0], xres[1], yres[0], yres[1])
            + struct.pack('<BHBBH', present, size_a, size_b, flags, fault_at))


ALL = 0xFF
NO_RES = 0x3F


def write_seeds_list():
    pix = bytes(range(256))
    return [
        ('binary', write_header(10, 5, 1, 1, 1, 0, (300, 1), (300, 1), ALL & ~0x20, 3, 1) + pix[:10]),
        ('gray4', write_header(7, 3, 4, 1, 1, 0, (0, 0), (0, 0), NO_RES & ~0x20, 2, 5) + pix[:12]),
        ('gray8', write_header(16, 16, 8, 1, 0, 0, (72, 1), (96, 1), ALL & ~0x20, 100, 3) + pix),
        ('palette4', write_header(5, 4, 4, 1, 3, 48, (0, 0), (0, 0), NO_RES, 1, 2) + pix[:12]),
        ('palette8', write_header(9, 9, 8, 1, 3, 768, (150, 0), (150, 2), ALL, 9, 1) + pix[:81]),
        ('palette1', write_header(17, 3, 1, 1, 3, 6, (0, 0), (0, 0), NO_RES, 3, 3) + pix[:9]),
        ('rgb', write_header(3, 2, 8, 3, 2, 0, (300, 1), (300, 1), ALL & ~0x20, 18, 1) + pix[:18]),
        ('rgb-one-call', write_header(40, 30, 8, 3, 2, 0, (0, 0), (0, 0), NO_RES & ~0x20, 4000, 0) + pix),
        ('samples4', write_header(3, 2, 8, 4, 2, 0, (0, 0), (0, 0), NO_RES & ~0x20, 24, 1) + pix[:24]),
        ('short-map', write_header(3, 2, 8, 1, 3, 30, (0, 0), (0, 0), NO_RES, 6, 1) + pix[:6]),
        ('no-tags', write_header(3, 2, 8, 1, 0, 0, (0, 0), (0, 0), 0, 6, 1) + pix[:6]),
        ('zero-width', write_header(0, 2, 8, 1, 0, 0, (0, 0), (0, 0), NO_RES & ~0x20, 6, 1, 0) + pix[:6]),
        ('huge-width', write_header(1 << 30, 1, 8, 3, 2, 0, (0, 0), (0, 0), NO_RES & ~0x20, 6, 1, 0) + pix[:6]),
        ('fault-write', write_header(8, 8, 8, 1, 1, 0, (0, 0), (0, 0), NO_RES & ~0x20, 7, 1, 0x82, 9) + pix[:64]),
        ('fault-seek', write_header(8, 8, 8, 1, 1, 0, (0, 0), (0, 0), NO_RES & ~0x20, 7, 1, 0x84 | 0x18, 2)
         + pix[:64]),
        ('big', write_header(300, 200, 8, 3, 2, 0, (0, 0), (0, 0), NO_RES & ~0x20, 65535, 200) + pix),
    ]


def main():
    write_seeds('read', read_seeds())
    write_seeds('inflate', inflate_seeds())
    write_seeds('roundtrip', roundtrip_seeds())
    write_seeds('write', write_seeds_list())
    return 0


if __name__ == '__main__':
    sys.exit(main())
