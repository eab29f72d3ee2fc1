#!/usr/bin/env python3
"""Draws the product logo (a ring with a bar, three lines) as the two PNGs of
the information page, at 6 times its 256 x 120 design: the page shows it 350
pixels high, so the source must be larger than that to stay sharp, also at a
scale of 2.

    scripts/draw_logo.py assets/images
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SCALE = 6
WIDTH, HEIGHT = 256 * SCALE, 120 * SCALE
# The design in its own units: the ring's centre and radii, the bar in the
# ring and the three lines (left, top, right, bottom).
CENTRE, OUTER, INNER = 60.5, 47.5, 32.5
BARS = [(80, 53, 104, 68), (120, 30, 248, 42), (120, 54, 225, 66), (120, 78, 203, 90)]


def clamp(value):
    return min(1.0, max(0.0, value))


def covered(start, end, pixel):
    """The part of the pixel [pixel, pixel + 1) inside [start, end)."""
    return clamp(min(end, pixel + 1) - max(start, pixel))


def draw(rgb):
    centre, outer, inner = CENTRE * SCALE, OUTER * SCALE, INNER * SCALE
    bars = [tuple(v * SCALE for v in bar) for bar in BARS]
    rows = []
    for y in range(HEIGHT):
        row = bytearray(WIDTH * 4)
        dy = y + 0.5 - centre
        tall = [covered(bar[1], bar[3], y) for bar in bars]
        for x in range(WIDTH):
            dx = x + 0.5 - centre
            alpha = 0.0
            if abs(dx) < outer + 1 and abs(dy) < outer + 1:
                d = math.hypot(dx, dy)
                alpha = clamp(outer - d + 0.5) * clamp(d - inner + 0.5)
            for bar, part in zip(bars, tall):
                if part and bar[0] - 1 < x < bar[2] + 1:
                    alpha = max(alpha, covered(bar[0], bar[2], x) * part)
            if alpha > 0:
                row[x * 4:x * 4 + 4] = bytes((*rgb, round(alpha * 255)))
        rows.append(row)
    return rows


def write_png(path, rows):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + bytes(row) for row in rows)
    header = struct.pack('>IIBBBBB', WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    Path(path).write_bytes(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) +
                           chunk(b'IEND', b''))


if __name__ == '__main__':
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else 'assets/images')
    write_png(folder / 'logo_name_bg_transparent_w256.png', draw((0, 112, 158)))
    write_png(folder / 'logo_name_white_bg_transparent_w256.png', draw((255, 255, 255)))
