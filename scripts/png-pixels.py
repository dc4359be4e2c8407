#!/usr/bin/env python3
"""Prints a digest of a PNG's pixels (as RGB(A) rows, whatever the file's
compression, palette or metadata), so that two files of the same picture
compare equal: png-pixels.py FILE...  Takes 8-bit grey, RGB, palette and RGBA
pictures, not interlaced; says so and exits 1 for anything else.
png-pixels.py --compress IN OUT writes IN's pixels to OUT compressed, with
nothing else in the file (the same pixels always give the same bytes)."""
import hashlib
import struct
import sys
import zlib


def pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, palette = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [body[i:i + 3] for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    channels = {0: 1, 2: 3, 3: 1, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("depth %d, colour type %d, interlace %d not read here" % (depth, colour, interlace))
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if colour == 3:
            rows.append(b"".join(palette[i] for i in line))
        elif colour == 0:
            rows.append(bytes(v for g in line for v in (g, g, g)))
        else:
            rows.append(bytes(line))
    return width, height, colour == 6, rows


def digest(path):
    width, height, alpha, rows = pixels(path)
    return "%dx%d %s %s" % (width, height, "RGBA" if alpha else "RGB", hashlib.sha256(b"".join(rows)).hexdigest())


def compress(source, target):
    width, height, alpha, rows = pixels(source)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    body = zlib.compress(b"".join(b"\0" + r for r in rows), 9)
    with open(target, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b""))


if sys.argv[1:2] == ["--compress"] and len(sys.argv) == 4:
    compress(sys.argv[2], sys.argv[3])
    sys.exit(0)
status = 0
for path in sys.argv[1:]:
    try:
        print("%s  %s" % (digest(path), path))
    except (OSError, ValueError, zlib.error, struct.error) as e:
        print("png-pixels: %s: %s" % (path, e), file=sys.stderr)
        status = 1
sys.exit(status)
