#!/usr/bin/env python3
"""Writes the C++ table of a 7x13 bitmap font from an X11 PCF font file.

Usage: font_table.py <font.pcf[.gz]> <out.inc>

The table holds the printable ASCII characters 0x20..0x7e, each as 13 rows of one
byte; bit 6 is the cell's leftmost column, bit 0 its rightmost. Row 0 is 11 pixels
above the baseline (the font's ascent), row 12 is 2 pixels below it."""
import gzip
import struct
import sys

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_COMPRESSED_METRICS = 0x100
CELL_W, ASCENT, DESCENT = 7, 11, 2
FIRST, LAST = 0x20, 0x7E


class Reader:
    def __init__(self, data, offset):
        self.data, self.pos = data, offset
        self.format = struct.unpack_from("<I", data, offset)[0]
        self.pos += 4
        self.big = bool(self.format & (1 << 2))

    def _u(self, fmt, size):
        v = struct.unpack_from((">" if self.big else "<") + fmt, self.data, self.pos)[0]
        self.pos += size
        return v

    def i32(self):
        return self._u("i", 4)

    def i16(self):
        return self._u("h", 2)

    def u16(self):
        return self._u("H", 2)

    def u8(self):
        v = self.data[self.pos]
        self.pos += 1
        return v


def tables(data):
    if data[:4] != b"\x01fcp":
        sys.exit("not a PCF font")
    count = struct.unpack_from("<i", data, 4)[0]
    out = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
        out[kind] = offset
    return out


def metrics(data, offset):
    r = Reader(data, offset)
    out = []
    if r.format & PCF_COMPRESSED_METRICS:
        for _ in range(r.i16()):
            left, right, width, asc, desc = (r.u8() - 0x80 for _ in range(5))
            out.append((left, right, width, asc, desc))
    else:
        for _ in range(r.i32()):
            left, right, width, asc, desc, _attr = (r.i16() for _ in range(6))
            out.append((left, right, width, asc, desc))
    return out


def bitmaps(data, offset):
    r = Reader(data, offset)
    count = r.i32()
    offsets = [r.i32() for _ in range(count)]
    sizes = [r.i32() for _ in range(4)]
    pad_index = r.format & 3
    base = r.pos
    blob = data[base:base + sizes[pad_index]]
    return r.format, offsets, blob


def encodings(data, offset):
    r = Reader(data, offset)
    min2, max2, min1, max1, _default = (r.i16() for _ in range(5))
    n = (max2 - min2 + 1) * (max1 - min1 + 1)
    idx = [r.u16() for _ in range(n)]

    def glyph(code):
        b1, b2 = code >> 8, code & 0xFF
        if not (min1 <= b1 <= max1 and min2 <= b2 <= max2):
            return None
        g = idx[(b1 - min1) * (max2 - min2 + 1) + (b2 - min2)]
        return None if g == 0xFFFF else g

    return glyph


def reverse_bits(b):
    return int("{:08b}".format(b)[::-1], 2)


def glyph_rows(fmt, offsets, blob, m, g):
    left, right, _width, asc, desc = m[g]
    pad = 1 << (fmt & 3)
    msb_bit = bool(fmt & (1 << 3))
    msb_byte = bool(fmt & (1 << 2))
    unit = 1 << ((fmt >> 4) & 3)
    bits = right - left
    stride = ((bits + 7) // 8 + pad - 1) // pad * pad
    raw = bytearray(blob[offsets[g]:offsets[g] + stride * (asc + desc)])
    if not msb_bit:
        raw = bytearray(reverse_bits(b) for b in raw)
    if msb_bit != msb_byte and unit > 1:
        for i in range(0, len(raw), unit):
            raw[i:i + unit] = raw[i:i + unit][::-1]
    cell = [0] * (ASCENT + DESCENT)
    for row in range(asc + desc):
        y = ASCENT - asc + row
        if not 0 <= y < ASCENT + DESCENT:
            continue
        line = int.from_bytes(raw[row * stride:(row + 1) * stride], "big")
        total = stride * 8
        for col in range(bits):
            if line >> (total - 1 - col) & 1:
                x = left + col
                if 0 <= x < CELL_W:
                    cell[y] |= 1 << (CELL_W - 1 - x)
    return cell


def main(argv):
    src, out = argv[1], argv[2]
    opener = gzip.open if src.endswith(".gz") else open
    with opener(src, "rb") as f:
        data = f.read()
    t = tables(data)
    for need in (PCF_METRICS, PCF_BITMAPS, PCF_BDF_ENCODINGS):
        if need not in t:
            sys.exit("font lacks table %d" % need)
    m = metrics(data, t[PCF_METRICS])
    fmt, offsets, blob = bitmaps(data, t[PCF_BITMAPS])
    glyph = encodings(data, t[PCF_BDF_ENCODINGS])
    lines = ["// Generated from %s by font_table.py; do not edit." % src.rsplit("/", 1)[-1]]
    for code in range(FIRST, LAST + 1):
        g = glyph(code)
        rows = glyph_rows(fmt, offsets, blob, m, g) if g is not None else [0] * (ASCENT + DESCENT)
        shown = chr(code) if chr(code) not in "\\'" else "\\" + chr(code)
        lines.append("{%s},  // '%s'" % (", ".join("0x%02x" % r for r in rows), shown))
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    import os
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv)
