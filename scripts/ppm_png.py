#!/usr/bin/env python3
"""Converts binary PPM pictures (P6, 8 bits) to PNG, standard library only.

    scripts/ppm_png.py IN.ppm OUT.png [IN.ppm OUT.png ...]

Each PNG is written beside its name with ".part" and renamed into place. A file that is not
a P6 picture with a maximum value of 255 stops the script with one line naming it.
"""

import os
import struct
import sys
import zlib

MAX_SIDE = 1 << 15  # larger sides than any picture of the project: refused


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while pos < len(data) and data[pos:pos + 1] not in (b"\n", b"\r"):
                pos += 1
            continue
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        if start == pos:
            raise ValueError("truncated header")
        fields.append(data[start:pos])
    if fields[0] != b"P6" or not all(x.isdigit() for x in fields[1:]):
        raise ValueError("not a binary PPM")
    width, height, maxval = (int(x) for x in fields[1:])
    if maxval != 255 or not (0 < width <= MAX_SIDE and 0 < height <= MAX_SIDE):
        raise ValueError("unsupported size or depth %dx%d/%d" % (width, height, maxval))
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("truncated pixels")
    return width, height, pixels


def png_bytes(width, height, pixels):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    row = width * 3
    raw = b"".join(b"\x00" + pixels[y * row:(y + 1) * row] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6)) +
            chunk(b"IEND", b""))


def main(args):
    if not args or len(args) % 2:
        sys.stderr.write("usage: ppm_png.py IN.ppm OUT.png [IN.ppm OUT.png ...]\n")
        return 2
    for src, dst in zip(args[::2], args[1::2]):
        try:
            data = png_bytes(*read_ppm(src))
        except (OSError, ValueError) as e:
            sys.stderr.write("ppm_png: %s: %s\n" % (src, e))
            return 1
        with open(dst + ".part", "wb") as f:
            f.write(data)
        os.replace(dst + ".part", dst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
