#!/usr/bin/python3
"""How much of each kind of dirt the cleaning network removes, and each kind's share of the dirt.

    dirt_kinds.py --lib ../../build/lib/libtessaline.so       # the built module, as shipped
    dirt_kinds.py --weights runs/N7/weights.pt --gate-floor 0.3 --photos 6

evaluate.py pools all dirt, so a kind that is never removed hides behind kinds that are.
Here every photograph is made with one kind of dirt only (seeds 8000000 onwards, which no
other set uses), run through the built module (or the PyTorch tile path) at each strength,
and judged with evaluate.py's dirt figure. "share" is the kind's part of the dirt error
summed over the kinds: with the generator's mix, how much of the overall figure that kind
can move.
"""
import argparse
import sys

import numpy as np
import torch

import metrics
from evaluate import STRENGTHS, EngineBackend
from import_stream import load_stream_weights
from nets import add_clean_options, clean_architecture, clean_net, clean_options
from pipeline import predict_by_tiles, torch_runner
from synth import make_photo
from synth.dataset import photo_size
from synth.dirt import KINDS
from training import load_weights

FACTORS = (3, 2, 1)
FIRST_SEED = 8_000_000


def add_cleaner_options(ap):
    """Where the cleaning network comes from, as `cleaner` reads it."""
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--lib", help="the built module, with its networks beside it")
    source.add_argument("--stream", help="a cleaning model stream (.cnn), run in PyTorch")
    source.add_argument("--weights", help="weights.pt of a training run")
    add_clean_options(ap)


def cleaner(args):
    """clean(image, k) -> the picture cleaned at shrink factor k."""
    if args.lib:
        engine = EngineBackend(args.lib)
        scale_of = {k: scale for _, scale, k in STRENGTHS}
        return lambda image, k: engine.cleaned(image, scale_of[k])
    run = torch_runner(load_network(args))
    return lambda image, k: np.clip(predict_by_tiles(run, image, k=k), 0, 1)


def load_network(args):
    net = clean_net(**clean_options(args)).eval()
    if args.stream:
        with open(args.stream, "rb") as f:
            load_stream_weights(net, f.read())
    else:
        net.load_state_dict(load_weights(args.weights, clean_architecture(clean_options(args))))
    return net


def kind_photo(seed, kind, size):
    """The photograph of `seed` with only `kind` of dirt, its long side about `size`."""
    h, w = photo_size(np.random.default_rng(seed + 7_000_000), size)
    return make_photo(seed, h, w, dirt_kinds=(kind,))


def dirt_errors(clean, kind, first_seed, count, size):
    """{material: (dirt error before, {factor: after})} summed over `count` photographs."""
    sums = {}
    for seed in range(first_seed, first_seed + count):
        photo = kind_photo(seed, kind, size)
        dirt, _, _ = metrics.regions(photo.dirty, photo.clean, photo.subject_mask)
        entry = sums.setdefault(photo.material, [0.0, dict.fromkeys(FACTORS, 0.0)])
        entry[0] += float(np.abs(photo.dirty - photo.clean)[dirt].sum())
        for k in FACTORS:
            result = clean(photo.dirty, k)
            entry[1][k] += float(np.abs(result - photo.clean)[dirt].sum())
    return {material: tuple(pair) for material, pair in sums.items()}


def pooled(by_material):
    """The errors of all materials together."""
    before = sum(b for b, _ in by_material.values())
    after = {k: sum(a[k] for _, a in by_material.values()) for k in FACTORS}
    return before, after


def print_table(rows, total, by_material):
    """One line per kind (and per material of the backdrop with `by_material`)."""
    print("kind       " + ("| material " if by_material else "") + "| share | removed Coarse  Medium    Fine")
    for name, per_material in rows.items():
        lines = sorted(per_material.items()) if by_material else [("", pooled(per_material))]
        for material, (before, after) in lines:
            removed = "  ".join(f"{1 - after[k] / before:7.3f}" if before > 0 else "      -" for k in FACTORS)
            column = f"| {material:8s} " if by_material else ""
            print(f"{name:10s} {column}| {before / total:5.3f} |        {removed}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    add_cleaner_options(ap)
    ap.add_argument("--photos", type=int, default=4, help="photographs per kind")
    ap.add_argument("--first-seed", type=int, default=FIRST_SEED,
                    help="seed of the first photograph (another set's seeds measure how well it was learnt)")
    ap.add_argument("--size", type=int, default=800, help="long side in pixels, +-20%%")
    ap.add_argument("--kinds", nargs="+", choices=[name for name, _, _ in KINDS],
                    help="only these kinds (shares are then among them)")
    ap.add_argument("--by-material", action="store_true",
                    help="a line per backdrop material (paper, canvas, muslin) under each kind")
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    clean = cleaner(args)

    rows = {}
    for name, _, _ in KINDS:
        if args.kinds is None or name in args.kinds:
            rows[name] = dirt_errors(clean, name, args.first_seed, args.photos, args.size)
    total = max(sum(pooled(per_material)[0] for per_material in rows.values()), 1e-12)
    print_table(rows, total, args.by_material)
    return 0


if __name__ == "__main__":
    sys.exit(main())
