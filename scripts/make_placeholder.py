#!/usr/bin/env python3
"""Draws the "no thumbnail" placeholder served when a thumbnail cannot be made.

Writes src/app/web/assets/no-thumbnail.png (205 x 205, 8-bit indexed, 17 grey tones, gAMA and
sRGB chunks) and src/app/web/assets/no_thumbnail_png.inc, the same bytes as a C++ array that
assets.cpp compiles into the binary. Standard library only; the output is deterministic, so
running it again without changes leaves both files byte for byte as they were.

    python3 scripts/make_placeholder.py
"""

import math
import pathlib
import struct
import zlib

SIZE = 205
SUPERSAMPLE = 4  # 4 x 4 samples per pixel: coverage 0..16, hence 17 tones
BACKGROUND = 0xCC
FOREGROUND = 0xFF

# 5 x 7 capitals, one string per row, "#" for a set pixel.
FONT = {
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}

CAPTION = "NO THUMBNAIL"
GLYPH_SCALE = 2  # each font pixel is 2 x 2 image pixels
GLYPH_ADVANCE = 6 * GLYPH_SCALE  # 5 columns and one blank
CAPTION_TOP = 140

# The picture symbol: frame, sun, two mountains, all as white strokes.
FRAME = (50.0, 32.0, 155.0, 118.0)  # left, top, right, bottom (outer edge)
FRAME_STROKE = 5.0
SUN = (126.0, 60.0, 10.0)  # centre x, centre y, radius of the stroke's middle
SUN_STROKE = 4.0
MOUNTAIN_STROKE = 4.0
MOUNTAINS = [
    [(55.0, 113.0), (90.0, 66.0), (125.0, 113.0)],
    [(106.0, 88.0), (124.0, 80.0), (150.0, 113.0)],
]


def caption_pixels():
    """Set of (x, y) image pixels covered by the caption, centred horizontally."""
    width = len(CAPTION) * GLYPH_ADVANCE - GLYPH_SCALE
    left = (SIZE - width) // 2
    pixels = set()
    for index, char in enumerate(CAPTION):
        for row, bits in enumerate(FONT[char]):
            for column, bit in enumerate(bits):
                if bit != "#":
                    continue
                for dy in range(GLYPH_SCALE):
                    for dx in range(GLYPH_SCALE):
                        x = left + index * GLYPH_ADVANCE + column * GLYPH_SCALE + dx
                        y = CAPTION_TOP + row * GLYPH_SCALE + dy
                        pixels.add((x, y))
    return pixels


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_symbol(x, y):
    """True when the point (x, y), in pixel units, lies on a stroke of the picture symbol."""
    left, top, right, bottom = FRAME
    inside_outer = left <= x < right and top <= y < bottom
    inside_inner = (left + FRAME_STROKE <= x < right - FRAME_STROKE
                    and top + FRAME_STROKE <= y < bottom - FRAME_STROKE)
    if inside_outer and not inside_inner:
        return True
    if not inside_inner:
        return False
    cx, cy, radius = SUN
    if abs(math.hypot(x - cx, y - cy) - radius) <= SUN_STROKE / 2:
        return True
    for outline in MOUNTAINS:
        for a, b in zip(outline, outline[1:]):
            if segment_distance(x, y, a, b) <= MOUNTAIN_STROKE / 2:
                return True
    return False


def coverage_rows():
    """Rows of palette indices: the number of samples (0..16) of each pixel that are white."""
    text = caption_pixels()
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            if (x, y) in text:
                row.append(SUPERSAMPLE * SUPERSAMPLE)
                continue
            covered = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    if in_symbol(x + (sx + 0.5) / SUPERSAMPLE, y + (sy + 0.5) / SUPERSAMPLE):
                        covered += 1
            row.append(covered)
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(rows):
    levels = SUPERSAMPLE * SUPERSAMPLE
    palette = bytearray()
    for level in range(levels + 1):
        grey = BACKGROUND + round((FOREGROUND - BACKGROUND) * level / levels)
        palette += bytes((grey, grey, grey))
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return b"".join([
        b"\x89PNG\r\n\x1a\n",
        chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)),
        chunk(b"gAMA", struct.pack(">I", 45455)),
        chunk(b"sRGB", b"\x00"),
        chunk(b"PLTE", bytes(palette)),
        chunk(b"IDAT", zlib.compress(raw, 9)),
        chunk(b"IEND", b""),
    ])


def cpp_array(data):
    lines = [
        "// Generated by scripts/make_placeholder.py from no-thumbnail.png; do not edit.",
        f"// {len(data)} bytes.",
        "inline constexpr unsigned char kNoThumbnailPng[] = {",
    ]
    for start in range(0, len(data), 12):
        piece = data[start:start + 12]
        lines.append("    " + " ".join(f"0x{b:02x}," for b in piece))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    assets = root / "src" / "app" / "web" / "assets"
    assets.mkdir(parents=True, exist_ok=True)
    data = png_bytes(coverage_rows())
    (assets / "no-thumbnail.png").write_bytes(data)
    (assets / "no_thumbnail_png.inc").write_text(cpp_array(data))
    print(f"no-thumbnail.png: {len(data)} bytes")


if __name__ == "__main__":
    main()
