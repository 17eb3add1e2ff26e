# Draws the console's images (the splash, its loading animation and the pointer overlays' images) into this folder.
# They are kept in the source tree; run again only to change them: /usr/bin/python3 make_images.py
import os

from PIL import Image, ImageDraw

here = os.path.dirname(os.path.abspath(__file__))


def save(image, name):
    image.save(os.path.join(here, name), optimize=True)


# The splash: a plain backdrop, a round logo, a branding bar and the word under the animation.
save(Image.new("RGB", (64, 36), (16, 32, 64)), "LoadingBackground.png")
logo = Image.new("RGBA", (96, 96), (0, 0, 0, 0))
ImageDraw.Draw(logo).ellipse((4, 4, 91, 91), fill=(240, 240, 240, 255))
ImageDraw.Draw(logo).ellipse((28, 28, 67, 67), fill=(16, 32, 64, 255))
save(logo, "Logo.png")
branding = Image.new("RGBA", (128, 16), (0, 0, 0, 0))
ImageDraw.Draw(branding).rounded_rectangle((0, 2, 127, 13), 5, fill=(200, 160, 40, 255))
save(branding, "LoadingBranding.png")
text = Image.new("RGBA", (96, 24), (0, 0, 0, 0))
ImageDraw.Draw(text).text((20, 6), "Loading", fill=(255, 255, 255, 255))
save(text, "LoadingText.png")

# The animation: eight frames of a bar with one lit segment moving right.
frames = []
for lit in range(8):
    frame = Image.new("RGB", (128, 16), (16, 32, 64))
    draw = ImageDraw.Draw(frame)
    for segment in range(8):
        colour = (255, 255, 255) if segment == lit else (64, 80, 112)
        draw.rectangle((segment * 16 + 2, 3, segment * 16 + 13, 12), fill=colour)
    frames.append(frame)
frames[0].save(os.path.join(here, "LoadingProgress.gif"), save_all=True, append_images=frames[1:], duration=33,
               loop=0)

# The pointers: a ring with a white middle, filled while clicked; one colour per slot.
colours = [(255, 0, 255), (0, 255, 255), (255, 255, 0), (255, 128, 0)]
for slot, colour in enumerate(colours):
    for kind in ("Primary", "Secondary"):
        image = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
        draw = ImageDraw.Draw(image)
        draw.ellipse((1, 1, 22, 22), fill=colour + (255,))
        if kind == "Primary":
            draw.ellipse((7, 7, 16, 16), fill=(255, 255, 255, 255))
        save(image, "Cursor_%d_%s.png" % (slot, kind))
