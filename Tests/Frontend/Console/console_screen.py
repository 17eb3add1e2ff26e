#!/usr/bin/env python3
"""What the user sees of the console, for its tests: screenshots of the X display and the guest's frame buffer as
ffmpeg converts it, compared through Pillow.

  console_screen.py grab PNG
      a screenshot of the whole screen of $DISPLAY (xwd)
  console_screen.py frame DUMP RGB
      the frame buffer dumped from its mapping (bus_peer.py dump): its RGB565 pixels, at the header's offset and of
      its mode's size, converted by ffmpeg (rgb565le to rgb24) into RGB; prints "W H"
  console_screen.py compare PNG X Y W H RGB RW RH TRANSFORM TOLERANCE
      the W x H area at (X, Y) of the screenshot against the RW x RH image RGB after TRANSFORM: none, rotate90,
      rotate180, rotate270 (Pillow's counter-clockwise turns, then scaled to W x H when the sizes differ) or resize
      (Pillow's bilinear scaling to W x H); prints "max M over N of P": the largest difference of a channel, the
      channels that differ by more than TOLERANCE, the channels compared. Scaled comparisons leave out a border of
      two pixels and edges inside the image, where two scalers may round differently.
  console_screen.py find PNG R G B X Y W H
      the box of the pixels of exactly that colour inside the area: "X0 Y0 X1 Y1" (exclusive), or "none"
  console_screen.py black PNG X Y W H
      "black N": the pixels of the area that are not black
  console_screen.py pixel PNG X Y
      the colour of one pixel: "R G B"
"""
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageFilter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Support"))
import screenshot  # noqa: E402


def grab(path):
    screenshot.Screen.grab().save(path)


def frame(dump, out):
    data = open(dump, "rb").read()
    offset, mode = struct.unpack("<II", data[8:16])
    width, height = mode >> 19, (mode >> 6) & 0x1FFF
    with tempfile.NamedTemporaryFile(suffix=".raw") as raw:
        raw.write(data[offset:offset + width * height * 2])
        raw.flush()
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb565le", "-s",
                        f"{width}x{height}", "-i", raw.name, "-f", "rawvideo", "-pix_fmt", "rgb24", out], check=True)
    print(width, height)


def compare(shot, x, y, w, h, rgb, rw, rh, transform, tolerance):
    actual = Image.open(shot).convert("RGB").crop((x, y, x + w, y + h))
    expected = Image.frombytes("RGB", (rw, rh), open(rgb, "rb").read())
    scaled = False
    if transform.startswith("rotate"):
        expected = expected.rotate(int(transform[6:]), expand=True)
    if expected.size != (w, h):
        expected = expected.resize((w, h), Image.Resampling.BILINEAR)
        scaled = True
    difference = ImageChops.difference(actual, expected)
    if scaled:
        # Where the image has edges, two bilinear scalers differ by where they put the edge: those pixels and the
        # outer border are left out, the smooth rest must agree.
        edges = expected.convert("L").filter(ImageFilter.FIND_EDGES).filter(ImageFilter.MaxFilter(5))
        mask = edges.point(lambda v: 0 if v > 8 else 255)
        border = Image.new("L", (w, h), 0)
        border.paste(255, (2, 2, w - 2, h - 2))
        mask = ImageChops.multiply(mask, border)
        difference = Image.composite(difference, Image.new("RGB", (w, h)), mask)
    values = difference.tobytes()
    over = sum(1 for v in values if v > tolerance)
    print(f"max {max(values) if values else 0} over {over} of {len(values)}")


def find(shot, colour, x, y, w, h):
    image = Image.open(shot).convert("RGB").crop((x, y, x + w, y + h))
    mask = Image.new("L", image.size, 0)
    mask.putdata([255 if p == colour else 0 for p in image.getdata()])
    box = mask.getbbox()
    print("none" if box is None else f"{box[0] + x} {box[1] + y} {box[2] + x} {box[3] + y}")


def black(shot, x, y, w, h):
    image = Image.open(shot).convert("RGB").crop((x, y, x + w, y + h))
    print("black", sum(1 for p in image.getdata() if p != (0, 0, 0)))


def main(args):
    if args[0] == "grab":
        grab(args[1])
    elif args[0] == "frame":
        frame(args[1], args[2])
    elif args[0] == "compare":
        shot, x, y, w, h, rgb, rw, rh, transform, tolerance = args[1:11]
        compare(shot, int(x), int(y), int(w), int(h), rgb, int(rw), int(rh), transform, int(tolerance))
    elif args[0] == "find":
        find(args[1], tuple(map(int, args[2:5])), *map(int, args[5:9]))
    elif args[0] == "black":
        black(args[1], *map(int, args[2:6]))
    elif args[0] == "pixel":
        print(*Image.open(args[1]).convert("RGB").getpixel((int(args[2]), int(args[3]))))
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
