#!/usr/bin/env python3
"""Draws talvo's icons (ui/icons/icon.png, 512 px, and ui/icons/32x32.png):
a white microphone on an indigo rounded square. Plain Python, no image
library; run it again only to change the drawing."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "icons")
SUPER = 4  # samples per pixel edge


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def microphone(x, y):
    # Unit square coordinates (0..1).
    if inside_round_rect(x, y, 0.39, 0.20, 0.61, 0.58, 0.11):
        return True
    # The stand: a U arc around the capsule.
    d = math.hypot(x - 0.5, y - 0.47)
    if y >= 0.47 and 0.17 <= d <= 0.215:
        return True
    if 0.478 <= x <= 0.522 and 0.66 <= y <= 0.78:
        return True
    if inside_round_rect(x, y, 0.38, 0.76, 0.62, 0.80, 0.02):
        return True
    return False


def pixel(x, y):
    """RGBA of one sample in unit coordinates."""
    if not inside_round_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.2):
        return (0, 0, 0, 0)
    if microphone(x, y):
        return (255, 255, 255, 255)
    t = (x + y) / 2
    return (int(79 + (99 - 79) * t), int(70 + (102 - 70) * t), int(229 + (241 - 229) * t), 255)


def render(size):
    rows = []
    n = SUPER * SUPER
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    r, g, b, a = pixel((px + (sx + 0.5) / SUPER) / size, (py + (sy + 0.5) / SUPER) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3]
            if a == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // a, acc[1] // a, acc[2] // a, a // n])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for size, name in ((512, "icon.png"), (32, "32x32.png")):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png(size, render(size)))
