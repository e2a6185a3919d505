#!/usr/bin/env python3
"""Writes the system's own desktop background: a plain 1920x1080 RGB PNG with a
diagonal gradient from deep blue to slate.

Usage: background.py <out.png>"""
import os
import struct
import sys
import zlib

W, H = 1920, 1080
TOP_LEFT = (16, 32, 64)
BOTTOM_RIGHT = (52, 72, 96)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def main(out):
    rows = bytearray()
    for y in range(H):
        rows.append(0)  # filter: none
        line = bytearray(W * 3)
        for x in range(0, W, 8):
            t = (x / (W - 1) + y / (H - 1)) / 2
            px = bytes(round(a + (b - a) * t) for a, b in zip(TOP_LEFT, BOTTOM_RIGHT))
            line[x * 3:(x + 8) * 3] = px * 8
        rows += line
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(png)
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1])
