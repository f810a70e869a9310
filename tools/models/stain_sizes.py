#!/usr/bin/python3
"""How much of a single stain the cleaning network removes, by the stain's size.

    stain_sizes.py --lib ../../build/lib/libtessaline.so            # the built module
    stain_sizes.py --weights /work/runs/clean/weights.pt --sizes 128 256 --photos 3
    stain_sizes.py --weights /work/runs/clean/weights.pt --sizes 128 --profile

Stains carry most of the dirt's error, and the larger ones most of that. Each photograph
here is an 832 x 832 backdrop of one material with one stain of the given size in the
middle and the generator's grain on both versions, so the only thing that changes from row
to row is the stain's size. Removed is evaluate.py's dirt figure; damage is the mean change
(1/255) of the backdrop more than 3 pixels from the stain. `--by-look` gives grey stains
(darker by one factor on every channel, as the people's cast shadows are) rows of their own.

`--profile` shows instead what each of the network's heads makes of the stain, across its
middle, with the network run once on the whole backdrop at Fine: the stain itself, the gate
(0 closed .. 1 open), the background estimate's error, and the error left where only the
smooth correction (before its dead zone) acted; all but the gate in 1/255. A stain that
stays is one the gate does not open on, one whose background is copied from the dirty
picture, or both.
"""
import argparse
import sys

import numpy as np
import torch
from scipy import ndimage

import metrics
from dirt_kinds import FACTORS, add_cleaner_options, cleaner, load_network
from nets import background_node, correction_node, gate_node
from synth.backdrop import MATERIALS, make_backdrop
from synth.dirt import DirtLayer, stain
from synth.photo import sensor_noise

SIDE = 832
FIRST_SEED = 8_500_000


def stained_backdrop(size, index, material):
    """(dirty, clean) of photograph `index` of the stains of `size` pixels, on a backdrop of
    `material` ("any" for any); the figures and the profiles draw the same photographs."""
    rng = np.random.default_rng(FIRST_SEED + 1000 * size + index)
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


# A darkening whose factor differs between the channels by less than this looks grey, as the
# people's cast shadows (part of the clean picture) do.
GREY_SPREAD = 0.03


def stain_look(dirty, clean, dirt):
    """"grey" for a stain that darkens every channel by nearly the same factor, as a cast
    shadow does, "tinted" for any other (lighter or coloured)."""
    ratio = (dirty[dirt] / np.maximum(clean[dirt], 1e-3)).mean(0)
    return "grey" if ratio.mean() < 1 and np.ptp(ratio) < GREY_SPREAD else "tinted"


def size_figures(clean_at, size, material, count, by_look=False):
    """{look: (removed, damage, photographs)} per factor for `count` photographs with one stain
    of `size`; the only look is "all" unless `by_look`."""
    sums = {}
    for i in range(count):
        dirty, clean = stained_backdrop(size, i, material)
        dirty32 = dirty.astype(np.float32)
        error = np.abs(dirty - clean)
        dirt = error.max(-1) > metrics.DIRT_VISIBLE
        if not dirt.any():
            continue
        away = ~ndimage.binary_dilation(dirt, iterations=3)
        look = stain_look(dirty, clean, dirt) if by_look else "all"
        tally = sums.setdefault(look, {"before": 0.0, "after": dict.fromkeys(FACTORS, 0.0),
                                       "damage": dict.fromkeys(FACTORS, 0.0), "photos": 0})
        tally["before"] += float(error[dirt].sum())
        tally["photos"] += 1
        for k in FACTORS:
            change = np.abs(clean_at(dirty32, k) - clean)
            tally["after"][k] += float(change[dirt].sum())
            tally["damage"][k] += float(change[away].mean()) * 255
    return {look: ({k: 1 - t["after"][k] / max(t["before"], 1e-12) for k in FACTORS},
                   {k: t["damage"][k] / t["photos"] for k in FACTORS}, t["photos"])
            for look, t in sorted(sums.items())}


@torch.no_grad()
def head_profile(net, size, index, material, samples=17):
    """{name: values} across the middle row of stain photograph `index` of `size`: the stain,
    the gate (0..1), and the background estimate's and the smooth correction's errors (1/255)."""
    dirty, clean = stained_backdrop(size, index, material)
    values = net(torch.from_numpy(dirty.astype(np.float32)).permute(2, 0, 1)[None], return_all=True)
    middle, reach = SIDE // 2, size // 2 + 16
    columns = np.linspace(max(middle - reach, 0), min(middle + reach, SIDE - 1), samples).astype(int)
    across = lambda image: image[..., middle, columns].mean(0) * 255  # channels first
    rows = {"stain": across((dirty - clean).transpose(2, 0, 1)),
            "gate": values[gate_node(net)][0, 0, middle, columns].numpy(),
            "background": across(values[background_node(net)][0].numpy() - clean.transpose(2, 0, 1))}
    correction = correction_node(net)
    if correction is not None:  # a quarter of the resolution; its row is what it alone would leave
        shift = values[correction][0, :, middle // 4, columns // 4].mean(0).numpy() * 255
        rows["correction"] = shift + rows["stain"]
    return rows


def print_profiles(args):
    net = load_network(args)
    for size in args.sizes:
        for i in range(args.photos):
            print(f"stain of {size} px, {args.material}, photograph {i}: values across its middle")
            for name, row in head_profile(net, size, i, args.material).items():
                digits = 2 if name == "gate" else 1
                print(f"  {name:10s} " + " ".join(f"{v:6.{digits}f}" for v in row))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    add_cleaner_options(ap)
    ap.add_argument("--sizes", type=int, nargs="+", default=[32, 64, 128, 256],
                    help="stain sizes in pixels (the generator draws 16 to 260)")
    ap.add_argument("--material", choices=MATERIALS + ("any",), default="paper")
    ap.add_argument("--photos", type=int, default=5, help="photographs per size")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--profile", action="store_true", help="what each head makes of the stain (not with --lib)")
    ap.add_argument("--by-look", action="store_true",
                    help="grey stains (darker by one factor on every channel, like a cast shadow) apart from others")
    args = ap.parse_args()
    if any(not 4 <= size <= SIDE // 2 for size in args.sizes):
        ap.error(f"stain sizes must lie between 4 and {SIDE // 2} pixels")
    if args.profile and args.lib:
        ap.error("--profile looks inside the network: give --weights or --stream")
    torch.set_num_threads(args.threads)
    if args.profile:
        return print_profiles(args)
    clean_at = cleaner(args)

    print("size | " + ("look   | photos | " if args.by_look else "")
          + "removed Coarse  Medium    Fine | damage Coarse  Medium    Fine")
    for size in args.sizes:
        for look, (removed, damage, n) in size_figures(clean_at, size, args.material, args.photos,
                                                        args.by_look).items():
            group = f"{look:6s} | {n:6d} | " if args.by_look else ""
            print(f"{size:4d} | {group}       " + "  ".join(f"{removed[k]:7.3f}" for k in FACTORS)
                  + " |        " + "  ".join(f"{damage[k]:7.3f}" for k in FACTORS), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
