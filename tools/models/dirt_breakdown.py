#!/usr/bin/python3
"""Where the dirt left behind lies: removal by contrast, by the size of the dirt, by distance from people.

    dirt_breakdown.py --lib ../../build/lib/libtessaline.so --photos /work/data/val --limit 12
    dirt_breakdown.py --weights /work/runs/clean/weights.pt --photos /work/data/val --factors 1

evaluate.py gives one figure per strength; this splits its dirt error (the same pixels, the
same error) three ways, so that a change can be aimed at what is actually left:
  - contrast: how far the dirt moved the pixel (largest channel, 1/255);
  - area: the pixel count of the connected piece of dirt the pixel belongs to (a speck is
    a few pixels, a stain tens of thousands);
  - subject: the pixel's distance from the nearest person, in pixels (cast shadows lie close).
"share" is a row's part of the dirt error before cleaning; "removed" is 1 - after / before
within the row, per strength.
"""
import argparse

import numpy as np
import torch
from scipy import ndimage

import metrics
from dirt_kinds import FACTORS, add_cleaner_options, cleaner
from evaluate import load
from synth.dataset import PhotoCache

# Lower edges of each table's rows; the last row is open-ended.
EDGES = {
    "contrast (1/255)": (1, 2, 4, 8, 16, 32),
    "area (pixels)": (0, 64, 1024, 4096, 16384),
    "from people (px)": (0, 16, 64, 256),
}
NO_PEOPLE = 1e9  # distance assigned when a photograph has nobody in it


def pixel_measures(dirty, clean, subject, dirt):
    """{table: value per dirt pixel} for the pixels of the boolean map `dirt`."""
    contrast = 255 * np.abs(dirty - clean).max(-1)
    pieces, _ = ndimage.label(dirt)
    area = np.bincount(pieces.ravel())[pieces]
    people = subject > metrics.SUBJECT_MIN
    distance = ndimage.distance_transform_edt(~people) if people.any() else np.full(dirt.shape, NO_PEOPLE)
    return {"contrast (1/255)": contrast[dirt], "area (pixels)": area[dirt], "from people (px)": distance[dirt]}


def breakdown(result, dirty, clean, subject):
    """{table: (error before, error after) per row} for one cleaned picture, H x W x 3 arrays."""
    dirt, _, _ = metrics.regions(dirty, clean, subject)
    before = np.abs(dirty - clean)[dirt].sum(-1)
    after = np.abs(result - clean)[dirt].sum(-1)
    sums = {}
    for table, values in pixel_measures(dirty, clean, subject, dirt).items():
        row = np.digitize(values, EDGES[table]) - 1  # values below the first edge are not dirt
        keep = row >= 0
        count = len(EDGES[table])
        sums[table] = (np.bincount(row[keep], before[keep], count), np.bincount(row[keep], after[keep], count))
    return sums


def add_up(total, sums):
    for table, (before, after) in sums.items():
        b, a = total.setdefault(table, (np.zeros(len(before)), np.zeros(len(after))))
        b += before
        a += after


def row_names(edges):
    return [f"{lo:g}-{hi:g}" for lo, hi in zip(edges, edges[1:])] + [f"{edges[-1]:g}+"]


def print_tables(per_factor):
    """per_factor: {k: {table: (before, after)}}; one table per measure, a column per factor."""
    factors = list(per_factor)
    for table, edges in EDGES.items():
        before = per_factor[factors[0]][table][0]
        print(f"{table:18s} | share | removed " + "  ".join(f"K={k}" for k in factors))
        for i, name in enumerate(row_names(edges)):
            share = before[i] / max(before.sum(), 1e-12)
            cells = []
            for k in factors:
                b, a = per_factor[k][table]
                cells.append(f"{1 - a[i] / b[i]:6.3f}" if b[i] > 0 else "     -")
            print(f"{name:18s} | {share:5.3f} |   " + "  ".join(cells))
        print()


def add_photo_options(ap):
    """The cleaner, the photographs and the strengths to split, as `cleaned_photos` reads them."""
    add_cleaner_options(ap)
    ap.add_argument("--photos", required=True, help="folder made by make_dataset.py")
    ap.add_argument("--limit", type=int, default=12, help="first N photographs of the folder")
    ap.add_argument("--factors", type=int, nargs="+", default=list(FACTORS), choices=FACTORS,
                    help="shrink factors K (3 Coarse, 2 Medium, 1 Fine)")
    ap.add_argument("--threads", type=int, default=1)


def cleaned_photos(args):
    """(k, result, dirty, clean, subject) for each photograph of --photos at each factor k."""
    torch.set_num_threads(args.threads)
    clean = cleaner(args)
    cache = PhotoCache(args.photos, limit=args.limit)
    print(f"{len(cache)} photographs of {args.photos}", flush=True)
    for photo in cache.photos:
        dirty, clean_truth, subject = load(photo)
        for k in args.factors:
            yield k, clean(dirty, k), dirty, clean_truth, subject


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_photo_options(ap)
    args = ap.parse_args()
    per_factor = {k: {} for k in args.factors}
    for k, result, dirty, clean, subject in cleaned_photos(args):
        add_up(per_factor[k], breakdown(result, dirty, clean, subject))
    print_tables(per_factor)


if __name__ == "__main__":
    main()
