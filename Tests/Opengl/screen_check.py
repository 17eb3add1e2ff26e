#!/usr/bin/env python3
"""What the user sees, for the console tests: screenshots of the X display (xwd, converted by ImageMagick) and
their comparison with expected pixels through Pillow.

  screen_check.py grab PNG
      a screenshot of the whole screen of $DISPLAY
  screen_check.py compare PNG X Y W H RAW RW RH TRANSFORM TOLERANCE
      the W x H area at (X, Y) of the screenshot against RAW, RW x RH RGBA bytes with the bottom row first (as
      glReadPixels gives them), after TRANSFORM: none, rotate90, rotate180, rotate270 (Pillow's counter-clockwise
      rotations), resize (Pillow's bilinear scaling to W x H) or crop:CX:CY (the W x H area at (CX, CY), top left
      origin, of the expected image). Prints "max M over N of P": the largest difference
      of a channel, the channels that differ by more than TOLERANCE, and the channels compared.
  screen_check.py shots PNG_A AX AY PNG_B BX BY W H TOLERANCE
      the W x H area at (AX, AY) of one screenshot against that at (BX, BY) of another, printed as compare does
  screen_check.py pixel PNG X Y
      the colour of one pixel: "R G B"
"""
import subprocess
import sys

from PIL import Image, ImageChops


def grab(path):
    shot = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    subprocess.run(["convert", "xwd:-", "png:" + path], input=shot, check=True)


def area(path, x, y, w, h):
    return Image.open(path).convert("RGB").crop((x, y, x + w, y + h))


def report(actual, expected, tolerance):
    difference = ImageChops.difference(actual, expected)
    values = difference.tobytes()
    over = sum(1 for v in values if v > tolerance)
    print(f"max {max(values) if values else 0} over {over} of {len(values)}")


def expected_image(raw_path, w, h, transform, size):
    with open(raw_path, "rb") as raw:
        image = Image.frombytes("RGBA", (w, h), raw.read()).transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    image = image.convert("RGB")
    if transform.startswith("rotate"):
        image = image.rotate(int(transform[6:]), expand=True)
    elif transform == "resize":
        image = image.resize(size, Image.Resampling.BILINEAR)
    elif transform.startswith("crop:"):
        cx, cy = map(int, transform[5:].split(":"))
        image = image.crop((cx, cy, cx + size[0], cy + size[1]))
    return image


def main(args):
    if args[0] == "grab":
        grab(args[1])
    elif args[0] == "compare":
        path, x, y, w, h, raw, rw, rh, transform, tolerance = args[1:11]
        x, y, w, h, rw, rh, tolerance = map(int, (x, y, w, h, rw, rh, tolerance))
        report(area(path, x, y, w, h), expected_image(raw, rw, rh, transform, (w, h)), tolerance)
    elif args[0] == "shots":
        a, ax, ay, b, bx, by, w, h, tolerance = args[1:10]
        ax, ay, bx, by, w, h, tolerance = map(int, (ax, ay, bx, by, w, h, tolerance))
        report(area(a, ax, ay, w, h), area(b, bx, by, w, h), tolerance)
    elif args[0] == "pixel":
        r, g, b = Image.open(args[1]).convert("RGB").getpixel((int(args[2]), int(args[3])))
        print(f"{r} {g} {b}")
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
