#!/usr/bin/python3
"""How much of a single stain the cleaning network removes, by the stain's size.

    stain_sizes.py --lib ../../build/lib/libtessaline.so            # the built module
    stain_sizes.py --weights /work/runs/clean/weights.pt --sizes 128 256 --photos 3

Stains carry most of the dirt's error, and the larger ones most of that. Each photograph
here is an 832 x 832 backdrop of one material with one stain of the given size in the
middle and the generator's grain on both versions, so the only thing that changes from row
to row is the stain's size. Removed is evaluate.py's dirt figure; damage is the mean change
(1/255) of the backdrop more than 3 pixels from the stain.
"""
import argparse
import sys

import numpy as np
import torch
from scipy import ndimage

import metrics
from dirt_kinds import FACTORS, add_cleaner_options, cleaner
from synth.backdrop import MATERIALS, make_backdrop
from synth.dirt import DirtLayer, stain
from synth.photo import sensor_noise

SIDE = 832
FIRST_SEED = 8_500_000


def stained_backdrop(seed, size, material):
    """(dirty, clean) of one stain of `size` pixels on a backdrop of `material` ("any" for any)."""
    rng = np.random.default_rng(seed)
    while True:
        backdrop, drawn = make_backdrop(rng, SIDE, SIDE)
        if material in ("any", drawn):
            break
    layer = DirtLayer(backdrop)
    cover, rule = stain(rng, float(backdrop.mean()), size)
    corner = (SIDE - cover.shape[0]) // 2
    layer.apply(corner, corner, cover, rule)
    noise = sensor_noise(rng, backdrop.shape, backdrop)
    return np.clip(layer.img + noise, 0, 1), np.clip(backdrop + noise, 0, 1)


def size_figures(clean_at, size, material, count):
    """Dirt removed and damage per factor for `count` photographs with one stain of `size`."""
    before, after = 0.0, dict.fromkeys(FACTORS, 0.0)
    damage = dict.fromkeys(FACTORS, 0.0)
    for i in range(count):
        dirty, clean = stained_backdrop(FIRST_SEED + 1000 * size + i, size, material)
        dirt = np.abs(dirty - clean).max(-1) > metrics.DIRT_VISIBLE
        away = ~ndimage.binary_dilation(dirt, iterations=3)
        before += float(np.abs(dirty - clean)[dirt].sum())
        for k in FACTORS:
            change = np.abs(clean_at(dirty.astype(np.float32), k) - clean)
            after[k] += float(change[dirt].sum())
            damage[k] += float(change[away].mean()) * 255 / count
    removed = {k: 1 - after[k] / max(before, 1e-12) for k in FACTORS}
    return removed, damage


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    add_cleaner_options(ap)
    ap.add_argument("--sizes", type=int, nargs="+", default=[32, 64, 128, 256],
                    help="stain sizes in pixels (the generator draws 16 to 260)")
    ap.add_argument("--material", choices=MATERIALS + ("any",), default="paper")
    ap.add_argument("--photos", type=int, default=5, help="photographs per size")
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    if any(not 4 <= size <= SIDE // 2 for size in args.sizes):
        ap.error(f"stain sizes must lie between 4 and {SIDE // 2} pixels")
    torch.set_num_threads(args.threads)
    clean_at = cleaner(args)

    print("size | removed Coarse  Medium    Fine | damage Coarse  Medium    Fine")
    for size in args.sizes:
        removed, damage = size_figures(clean_at, size, args.material, args.photos)
        print(f"{size:4d} |        " + "  ".join(f"{removed[k]:7.3f}" for k in FACTORS)
              + " |        " + "  ".join(f"{damage[k]:7.3f}" for k in FACTORS), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
