#!/usr/bin/env python3
"""Draws the program's mark into extension/files/icons: a dark open ring with a white downward
arrow on an orange square with soft corners (and the same in grey for the disconnected toolbar).
Plain Python, so the pictures can be redrawn anywhere: python3 extension/draw_icons.py"""
import math, os, struct, zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files", "icons")

def rounded_square(x, y, r):
    # Inside a unit square with corner radius r.
    if x < 0 or y < 0 or x > 1 or y > 1:
        return False
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def ring(x, y):
    d = math.hypot(x - 0.5, y - 0.54)
    if abs(d - 0.29) > 0.055:
        return False
    # Open at the top, where the arrow comes in.
    ang = math.degrees(math.atan2(x - 0.5, 0.54 - y))
    return abs(ang) > 38

def arrow(x, y):
    if abs(x - 0.5) <= 0.055 and 0.16 <= y <= 0.56:
        return True
    # The head: a triangle pointing down, tip at y = 0.74.
    if 0.46 <= y <= 0.74:
        half = 0.19 * (0.74 - y) / 0.28
        return abs(x - 0.5) <= half
    return False

def draw(size, bg, fg, arrow_col):
    n = 4  # samples per pixel side
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if not rounded_square(x, y, 0.22):
                        continue
                    col = bg
                    if ring(x, y):
                        col = fg
                    if arrow(x, y):
                        col = arrow_col
                    for i in range(3):
                        acc[i] += col[i]
                    acc[3] += 1
            a = acc[3] / (n * n)
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")

ORANGE, DARK, WHITE = (0xFF, 0x5A, 0x1F), (0x0E, 0x1A, 0x2E), (0xFF, 0xFF, 0xFF)
GREY, GREY_DARK = (0x9A, 0xA0, 0xA6), (0x3C, 0x40, 0x43)

os.makedirs(HERE, exist_ok=True)
for s in (16, 32, 48, 128):
    open(os.path.join(HERE, f"icon-{s}.png"), "wb").write(draw(s, ORANGE, DARK, WHITE))
for s in (16, 32):
    open(os.path.join(HERE, f"off-{s}.png"), "wb").write(draw(s, GREY, GREY_DARK, WHITE))
