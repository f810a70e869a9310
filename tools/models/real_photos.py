#!/usr/bin/python3
"""How much the built module changes real photographs that hold no dirt.

The synthetic photographs measure what the network removes; these show what it does to
real texture it never saw as a backdrop: python3-skimage's data photographs, run whole at
each strength, Automask off and on. Every change is damage. Prints the mean change and
the 99th percentile of each pixel's largest channel change, in 1/255 units.

    real_photos.py --lib ../../build/lib/libtessaline.so
"""
import argparse
import os

import numpy as np
from PIL import Image

from evaluate import STRENGTHS, EngineBackend

SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ("astronaut.png", "coffee.png", "chelsea.png", "camera.png", "rocket.jpg",
          "brick.png", "grass.png", "gravel.png")


def load(name):
    """RGB in 0..1, cut to even sides."""
    image = np.asarray(Image.open(os.path.join(SKIMAGE_DATA, name)).convert("RGB"), np.float32) / 255
    h, w = image.shape[:2]
    return np.ascontiguousarray(image[:h - h % 2, :w - w % 2])


def change(after, before):
    """Per-pixel absolute change in 1/255 units."""
    return np.abs(after - before) * 255


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--lib", default="../../build/lib/libtessaline.so")
    ap.add_argument("photos", nargs="*", default=PHOTOS, help="file names in " + SKIMAGE_DATA)
    args = ap.parse_args()
    engine = EngineBackend(args.lib)
    print("photo         | size      | " + " | ".join(f"{name:6} off  p99    on" for name, _, _ in STRENGTHS))
    try:
        for name in args.photos:
            image = load(name)
            cells = []
            for _, scale, k in STRENGTHS:
                off, on = (change(result, image) for result in engine.process(image, scale, k))
                cells.append("%6.3f %5.2f %5.3f" % (off.mean(), np.percentile(off.max(-1), 99), on.mean()))
            print(f"{name:13} | {image.shape[1]:4}x{image.shape[0]:<4} | " + " | ".join(cells), flush=True)
    finally:
        engine.close()


if __name__ == "__main__":
    main()
