#!/usr/bin/python3
"""What stands between the cleaning network and the stains: each head, and its ceiling.

    head_limits.py --weights runs/N7/weights.pt                       # stains on paper, at Fine
    head_limits.py --weights /work/runs/Z/weights.pt --input-means 4 --no-residual-background --material canvas

The network's result is input + gate x (background - input) + smooth correction (through
its dead zone). Each row here replaces parts of that by the truth and judges the rest with
evaluate.py's figures, so a row that gains much over "as exported" names the part that
holds the stains back:
  - "perfect gate": the gate open exactly on (and next to) the dirt, the network's own
    background estimate and correction;
  - "correction, dead zone t": the network's own correction through another dead zone;
  - "perfect correction, dead zone t": the true smooth difference (the dirt's mean over
    4 x 4 blocks) through the dead zone, the ceiling of the correction as built.
The photographs are dirt_kinds.py's (same seeds and sizes, one kind of dirt), cut to
multiples of 64 and run whole at Fine, without tiles.
"""
import argparse
import collections

import numpy as np
import torch
import torch.nn.functional as F

import dirt_kinds
import metrics
import nets
from nets import add_clean_options, clean_architecture, clean_net, clean_options
from synth.dirt import KINDS
from training import load_weights

DEAD_ZONES = (0, 2, 4, 8, 16)  # 1/255


def enlarge4(t):
    """The engine's two bilinear doublings, as the network applies its correction."""
    for _ in range(2):
        t = F.interpolate(t, scale_factor=2, mode="bilinear", align_corners=False)
    return t


def soft_threshold(t, dead_zone):
    return (t - dead_zone).clamp(0, 1) - (-t - dead_zone).clamp(0, 1)


def results(net, args, dirty, clean):
    """{row name: result} for one photograph (1 x 3 x H x W tensors)."""
    with torch.no_grad():
        values = net(dirty, return_all=True)
    gate = values[nets.gate_node(net)]
    floor = args.gate_floor
    opened = ((gate - floor) / (1 - floor)).clamp(0, 1) if floor > 0 else gate
    change = values[nets.background_node(net)] - dirty
    visible = ((dirty - clean).abs().amax(1, keepdim=True) > metrics.DIRT_VISIBLE).float()
    near = F.max_pool2d(visible, 3, 1, 1)
    correction = values[nets.correction_node(net)]
    own = enlarge4(soft_threshold(correction, args.correction_dead_zone))
    gated, perfectly_gated = dirty + change * opened, dirty + change * near
    rows = {"as exported": values[-1], "no correction": gated,
            "perfect gate, no correction": perfectly_gated, "perfect gate": perfectly_gated + own}
    truth = F.avg_pool2d(clean - dirty, 4)
    for t in DEAD_ZONES:
        rows[f"correction, dead zone {t}"] = gated + enlarge4(soft_threshold(correction, t / 255))
    for t in DEAD_ZONES:
        rows[f"perfect correction, dead zone {t}"] = dirty + enlarge4(soft_threshold(truth, t / 255))
    return rows


def as_tensor(image):
    return torch.from_numpy(np.ascontiguousarray(image)).permute(2, 0, 1)[None]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--weights", required=True, help="weights.pt, or a run's checkpoint.pt")
    add_clean_options(ap)
    ap.add_argument("--kind", default="stains", choices=[name for name, _, _ in KINDS])
    ap.add_argument("--material", default="paper", help="paper, canvas, muslin or any")
    ap.add_argument("--photos", type=int, default=40, help="photographs made; only those of the material count")
    ap.add_argument("--first-seed", type=int, default=dirt_kinds.FIRST_SEED)
    ap.add_argument("--size", type=int, default=800, help="long side in pixels, +-20%%")
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    if not args.smooth_correction:
        ap.error("the rows take the network's smooth correction apart: it needs one")
    torch.set_num_threads(args.threads)
    net = clean_net(**clean_options(args)).eval()
    net.load_state_dict(load_weights(args.weights, clean_architecture(clean_options(args))))
    figures, used = collections.defaultdict(list), 0
    for seed in range(args.first_seed, args.first_seed + args.photos):
        photo = dirt_kinds.kind_photo(seed, args.kind, args.size)
        if args.material not in ("any", photo.material):
            continue
        h, w = (side // 64 * 64 for side in photo.dirty.shape[:2])
        dirty, clean, subject = photo.dirty[:h, :w], photo.clean[:h, :w], photo.subject_mask[:h, :w]
        for name, result in results(net, args, as_tensor(dirty), as_tensor(clean)).items():
            figures[name].append(metrics.figures(result[0].permute(1, 2, 0).numpy(), dirty, clean, subject))
        used += 1
    print(f"{args.kind} on {args.material}, {used} photographs, at Fine")
    for name, rows in figures.items():
        s = metrics.summarise(rows)
        print(f"{name:34s} removed {s['dirt_removed']:.3f}  damage {s['backdrop_damage']:.3f}/255")


if __name__ == "__main__":
    main()
