#!/usr/bin/python3
"""Cleaning networks side by side: removed (large dirt) and damage per strength, as table rows.

    compare_clean.py N7=runs/N7/weights.pt N6=/work/runs/N6/weights.pt --gate-floor 0.3 0.5 --size 384 256 192
    compare_clean.py /work/runs/F7/weights.pt /work/runs/F8/weights.pt --average --no-residual-background

Every network is measured on the same validation crops (train_clean.py's validation: 24 crops
per strength, seed 99) through the shipped correction dead zone, at each gate floor given.
Crops of 192 network pixels at Fine cut the large stains (up to 260 pixels), so their
large-dirt figure can rank networks otherwise than whole photographs do; `--size 384 256 192`
shows them whole. The floor is a constant of the stream that trades dirt removed for damage, so
a candidate has to beat the shipped network along that curve, not at one floor; a run's own
log measures through its training dead zone and does not compare. `--average` measures the
mean of the given weights as one network (sound only for runs from the same start).
"""
import argparse
import os

import torch

import training
from evaluate import STRENGTHS
from nets import add_clean_options, clean_architecture, clean_net, clean_options
from synth.dataset import PhotoCache
from train_clean import FACTORS, per_factor, validate

STRENGTH_OF_FACTOR = {k: name for name, _, k in STRENGTHS}


def named(item):
    """`name=path`, or a path named by its run folder and file."""
    if "=" in item:
        name, path = item.split("=", 1)
        return name, path
    folder, file = os.path.split(item)
    return f"{os.path.basename(folder)}/{os.path.splitext(file)[0]}", item


def average(states):
    """The element-wise mean of state dicts of one architecture (integer buffers from the first)."""
    first = states[0]
    return {key: (sum(s[key].double() for s in states) / len(states)).to(value.dtype)
            if value.is_floating_point() else value for key, value in first.items()}


def row(name, floor, table):
    cells = [f"{table[k]['dirt_removed']:.3f} ({table[k]['large_removed']:.3f}) {table[k]['backdrop_damage']:.3f}"
             for k in FACTORS]
    return f"| {name} | {floor:g} | " + " | ".join(cells) + " |"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("weights", nargs="+", help="weights.pt or checkpoint.pt, optionally as name=path")
    ap.add_argument("--average", action="store_true", help="measure the mean of the given weights")
    ap.add_argument("--val", default="/work/data/val")
    ap.add_argument("--size", type=int, nargs="+", default=[192],
                    help="crop edge in network pixels; three values give it per factor K = 1, 2, 3")
    ap.add_argument("--count", type=int, default=24, help="crops per strength")
    ap.add_argument("--threads", type=int, default=1)
    add_clean_options(ap, several_floors=True)
    args = ap.parse_args()
    if len(args.size) not in (1, len(FACTORS)):
        ap.error("--size takes one crop edge, or one per factor K = 1, 2, 3")
    torch.set_num_threads(args.threads)

    architecture = clean_architecture(clean_options(args))
    try:
        networks = [(name, training.load_weights(path, architecture)) for name, path in map(named, args.weights)]
    except ValueError as e:
        ap.error(str(e))
    if args.average:
        networks = [("mean of " + ", ".join(name for name, _ in networks), average([s for _, s in networks]))]
    cache = PhotoCache(args.val)
    print("| network | gate floor | " + " | ".join(STRENGTH_OF_FACTOR[k] for k in FACTORS) + " |")
    print("|---|---|" + "---|" * len(FACTORS))
    for name, state in networks:
        for floor in args.gate_floor:
            net = clean_net(**dict(clean_options(args), gate_floor=floor))
            net.load_state_dict(state)
            print(row(name, floor, validate(net, cache, 99, per_factor(args.size), args.count)), flush=True)


if __name__ == "__main__":
    main()
