#!/usr/bin/python3
"""Where the damage to clean backdrop lies: by distance from the frame's edge, from dirt and
from people, by the backdrop's brightness, and which photographs carry most of it.

    damage_breakdown.py --lib ../../build/lib/libtessaline.so --photos /work/data/eval --limit 12
    damage_breakdown.py --stream /tmp/R.cnn --gate-floor 0.2 --correction-dead-zone 0.031373 \
        --no-residual-background --photos /work/data/eval --factors 2

evaluate.py's damage is the mean change on clean backdrop per photograph, averaged over the
photographs. Here the same pixels and the same change are split by where they lie: "share"
is a row's part of the backdrop pixels, "change" the mean change there (1/255) and "of damage"
the row's part of the summed change, per strength. Last come evaluate.py's dirt removed and
damage per strength, with the photographs (by index in the folder) whose own damage is highest,
since one photograph of twelve moves the mean by its twelfth.
"""
import argparse

import numpy as np
from scipy import ndimage

import metrics
from dirt_breakdown import add_photo_options, add_up, cleaned_photos, row_names

# Lower edges of each table's rows; the last row is open-ended.
EDGES = {
    "from edge (px)": (0, 16, 64, 128, 256),
    "from dirt (px)": (0, 4, 8, 16, 64),
    "from people (px)": (0, 16, 64, 256),
    "brightness (1/255)": (0, 64, 128, 192, 232),
}
WORST_SHOWN = 5
FAR = 1e9  # distance assigned when a photograph has no dirt, or nobody, in it


def pixel_measures(dirty, clean, subject, backdrop):
    """{table: value per clean backdrop pixel} for the pixels of the boolean map `backdrop`."""
    h, w = backdrop.shape
    rows, cols = np.ogrid[:h, :w]
    edge = np.minimum(np.minimum(rows, h - 1 - rows), np.minimum(cols, w - 1 - cols))
    changed = np.abs(dirty - clean).max(-1) > metrics.DIRT_VISIBLE
    dirt = ndimage.distance_transform_edt(~changed) if changed.any() else np.full(backdrop.shape, FAR)
    people = subject > metrics.SUBJECT_MIN
    distance = ndimage.distance_transform_edt(~people) if people.any() else np.full(backdrop.shape, FAR)
    brightness = 255 * clean.mean(-1)
    return {"from edge (px)": edge[backdrop], "from dirt (px)": dirt[backdrop],
            "from people (px)": distance[backdrop], "brightness (1/255)": brightness[backdrop]}


def breakdown(result, dirty, clean, subject):
    """{table: (pixels, summed change) per row} for one picture."""
    _, backdrop, _ = metrics.regions(dirty, clean, subject)
    change = 255 * np.abs(result - dirty)[backdrop].mean(-1)
    sums = {}
    for table, values in pixel_measures(dirty, clean, subject, backdrop).items():
        row = np.digitize(values, EDGES[table]) - 1
        count = len(EDGES[table])
        sums[table] = (np.bincount(row, minlength=count).astype(np.float64), np.bincount(row, change, count))
    return sums


def print_tables(per_factor, figures):
    """per_factor: {k: {table: (pixels, change)}}; figures: {k: [metrics.figures per photograph]}."""
    factors = list(per_factor)
    for table, edges in EDGES.items():
        print(f"{table:18s} | share | change " + "  ".join(f"  K={k}" for k in factors)
              + " | of damage " + "  ".join(f"  K={k}" for k in factors))
        pixels = per_factor[factors[0]][table][0]
        for i, name in enumerate(row_names(edges)):
            share = pixels[i] / max(pixels.sum(), 1)
            means, parts = [], []
            for k in factors:
                p, c = per_factor[k][table]
                means.append(f"{c[i] / p[i]:6.3f}" if p[i] > 0 else "     -")
                parts.append(f"{c[i] / max(c.sum(), 1e-12):6.3f}")
            print(f"{name:18s} | {share:5.3f} |        " + "  ".join(means) + " |           " + "  ".join(parts))
        print()
    for k in factors:
        pooled = metrics.summarise(figures[k])
        ranked = sorted(((row["backdrop_damage"], i) for i, row in enumerate(figures[k])), reverse=True)
        worst = ", ".join(f"#{i} {d:.3f}" for d, i in ranked[:WORST_SHOWN])
        print(f"K={k}: removed {pooled['dirt_removed']:.3f}, damage {pooled['backdrop_damage']:.3f}; "
              f"highest: {worst}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_photo_options(ap)
    args = ap.parse_args()
    per_factor = {k: {} for k in args.factors}
    figures = {k: [] for k in args.factors}
    for k, result, dirty, clean, subject in cleaned_photos(args):
        add_up(per_factor[k], breakdown(result, dirty, clean, subject))
        figures[k].append(metrics.figures(result, dirty, clean, subject))
    print_tables(per_factor, figures)


if __name__ == "__main__":
    main()
