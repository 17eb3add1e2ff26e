# Screenshots of the whole X display ($DISPLAY), taken with xwd (the X server's own dump) and kept as PNG, with the
# few measures tests take of them. Standard library only.
#   python3 screenshot.py OUTPUT.png          takes one
#   import screenshot; screen = screenshot.Screen.load(path)   reads one back (as this module writes them)
import struct
import subprocess
import sys
import zlib


class Screen:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @staticmethod
    def grab():
        dump = subprocess.run(["xwd", "-root", "-silent"], check=True, stdout=subprocess.PIPE).stdout
        # 25 big-endian 32-bit header fields, the window name up to header_size, then the colour map.
        fields = struct.unpack(">25I", dump[:100])
        header_size, width, height = fields[0], fields[4], fields[5]
        byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
        # A 24-bit TrueColor visual: 3 or 4 bytes a pixel (rows may be padded beyond), blue in the lowest byte.
        step = bits_per_pixel // 8
        if step not in (3, 4):
            sys.exit("unexpected %d bytes per pixel" % step)
        pixels = dump[header_size + 12 * ncolors:]
        order = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
        rgb = bytearray(width * height * 3)
        for y in range(height):
            row = pixels[y * bytes_per_line:y * bytes_per_line + step * width]
            for c, at in enumerate(order):
                rgb[y * width * 3 + c:(y + 1) * width * 3:3] = row[at::step]
        return Screen(width, height, bytes(rgb))

    def save(self, path):
        rows = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3] for y in range(self.height))
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                      + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

    @staticmethod
    def load(path):
        data = open(path, "rb").read()
        width, height = struct.unpack(">II", data[16:24])
        compressed, at = b"", 8
        while at < len(data):
            length, kind = struct.unpack(">I4s", data[at:at + 8])
            if kind == b"IDAT":
                compressed += data[at + 8:at + 8 + length]
            at += 12 + length
        rows = zlib.decompress(compressed)
        stride = width * 3 + 1
        return Screen(width, height, b"".join(rows[y * stride + 1:(y + 1) * stride] for y in range(height)))

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def box(self):
        """The box around everything that is not black: x0, y0, x1, y1 (exclusive); None on a black screen."""
        x0 = y0 = x1 = y1 = None
        stride = self.width * 3
        for y in range(self.height):
            row = self.rgb[y * stride:(y + 1) * stride]
            first = stride - len(row.lstrip(b"\0"))
            if first == stride:
                continue
            last = len(row.rstrip(b"\0")) - 1
            x0 = first // 3 if x0 is None else min(x0, first // 3)
            x1 = last // 3 + 1 if x1 is None else max(x1, last // 3 + 1)
            y0 = y if y0 is None else y0
            y1 = y + 1
        return None if x0 is None else (x0, y0, x1, y1)


if __name__ == "__main__":
    Screen.grab().save(sys.argv[1])
