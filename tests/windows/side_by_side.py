#!/usr/bin/env python3
"""Puts each step's pictures of the Qt and the Win32 window side by side.

side_by_side.py DIR: for every NN-qt.bmp and NN-win32.bmp in DIR (24-bit BMP, as the window
dumps write them) writes NN.png with the Qt window on the left and the Win32 window on the
right. Fails when a step lacks one of the two or their sizes differ; prints how far the two
differ per step (the mean difference of a colour channel, 0 to 255), which fonts and themes
keep above zero.
"""
import glob
import os
import struct
import sys
import zlib


def read_bmp(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError(f"{path}: not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    if bits not in (24, 32):
        raise ValueError(f"{path}: {bits} bits per pixel")
    step = bits // 8
    row_bytes = (width * step + 3) & ~3
    rows = []
    for y in range(abs(height)):
        source = abs(height) - 1 - y if height > 0 else y
        row = data[offset + source * row_bytes:offset + source * row_bytes + width * step]
        rows.append(bytes(c for x in range(width) for c in (row[x * step + 2], row[x * step + 1],
                                                             row[x * step])))
    return width, abs(height), rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main(folder):
    steps = sorted({os.path.basename(p).split("-")[0] for p in glob.glob(f"{folder}/*.bmp")})
    if not steps:
        print(f"no pictures in {folder}")
        return 1
    failed = False
    gap = 8
    for step in steps:
        paths = [f"{folder}/{step}-{kit}.bmp" for kit in ("qt", "win32")]
        missing = [p for p in paths if not os.path.exists(p)]
        if missing:
            print(f"step {step}: no {', '.join(missing)}")
            failed = True
            continue
        (qw, qh, qrows), (ww, wh, wrows) = read_bmp(paths[0]), read_bmp(paths[1])
        if (qw, qh) != (ww, wh):
            print(f"step {step}: the Qt window is {qw}x{qh}, the Win32 window {ww}x{wh}")
            failed = True
        height = max(qh, wh)
        white = b"\xff" * 3
        rows = []
        for y in range(height):
            left = qrows[y] if y < qh else white * qw
            right = wrows[y] if y < wh else white * ww
            rows.append(left + white * gap + right)
        write_png(f"{folder}/{step}.png", qw + gap + ww, height, rows)
        if (qw, qh) == (ww, wh):
            total = sum(abs(a - b) for q, w in zip(qrows, wrows) for a, b in zip(q, w))
            print(f"step {step}: {qw}x{qh}, mean difference {total / (qw * qh * 3):.1f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
