#!/usr/bin/env python3
"""Writes a rectangle of an X screen dump (XWD, as Xvfb -fbdir keeps its
screen) as a PNG file: the Wine suite's screenshot of the window.

Usage: xwd_to_png.py SCREEN.xwd OUT.png [X Y WIDTH HEIGHT]
Only the 24/32-bit true-colour dumps that Xvfb writes are read."""
import struct
import sys

try:
    import zlib
except ImportError:  # a minimal Python: stored blocks and our own checksums
    zlib = None


def crc32(data, crc=0):
    if zlib:
        return zlib.crc32(data, crc)
    table = crc32.table
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


crc32.table = [0] * 256
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    crc32.table[n] = c


def deflate(data):
    if zlib:
        return zlib.compress(data, 9)
    out = bytearray(b"\x78\x01")
    for start in range(0, len(data), 65535):
        block = data[start:start + 65535]
        final = 1 if start + 65535 >= len(data) else 0
        out += struct.pack("<BHH", final, len(block), len(block) ^ 0xFFFF) + block
    a, b = 1, 0
    for byte in data:
        a = (a + byte) % 65521
        b = (b + a) % 65521
    return bytes(out + struct.pack(">I", (b << 16) | a))


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    if version != 7:
        raise SystemExit("xwd_to_png: not an XWD version 7 file")
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        raise SystemExit("xwd_to_png: only 32 bits per pixel are read")
    start = header_size + ncolors * 12
    return data[start:], width, height, bytes_per_line, byte_order


def main():
    pixels, width, height, stride, byte_order = read_xwd(sys.argv[1])
    x, y, w, h = (int(v) for v in sys.argv[3:7]) if len(sys.argv) >= 7 else (0, 0, width, height)
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    rows = bytearray()
    for row in range(y, y + h):
        rows.append(0)  # no filter
        line = pixels[row * stride + x * 4:row * stride + (x + w) * 4]
        for i in range(0, len(line), 4):
            px = line[i:i + 4]
            # LSB first: blue, green, red, unused.
            rows += bytes((px[2], px[1], px[0])) if byte_order == 0 else bytes((px[1], px[2], px[3]))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", deflate(bytes(rows))) + chunk(b"IEND", b"")
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
