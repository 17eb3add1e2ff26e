# Takes a screenshot of the whole X display ($DISPLAY) with xwd, the X server's own dump, and writes it as PNG.
# Usage: screenshot.py OUTPUT.png
import struct
import subprocess
import sys

from PIL import Image

dump = subprocess.run(["xwd", "-root", "-silent"], check=True, stdout=subprocess.PIPE).stdout
# The header: 25 big-endian 32-bit fields, then the window name up to header_size, then the colour map.
fields = struct.unpack(">25I", dump[:100])
header_size, width, height = fields[0], fields[4], fields[5]
byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
if bits_per_pixel != 32:
    sys.exit("unexpected %d bits per pixel" % bits_per_pixel)
pixels = dump[header_size + 12 * ncolors:]
# 32-bit pixels of a 24-bit TrueColor visual: blue in the lowest byte.
mode = "BGRX" if byte_order == 0 else "XRGB"
image = Image.frombuffer("RGBX", (width, height), pixels, "raw", mode, bytes_per_line, 1)
image.convert("RGB").save(sys.argv[1])
