#!/usr/bin/python3
"""Train the backdrop-cleaning network through the engine's shrink-and-restore tile path.

Each step takes full-resolution crops, picks a shrink factor K of 1, 2 or 3 per batch (the
three dirt strengths), runs the network on the K-fold reduced crop and judges the restored
full-size picture against the clean ground truth. Changes outside the dirt cost as much per
pixel as dirt left behind, and dirt pixels are weighted up because they are rare. The gate
and the background estimate also get direct targets (dirt mask, shrunk clean picture).

Runs last --minutes of wall-clock time (see training.py); checkpoints and logs go to --run,
outside the repository.
"""
import argparse
import os

import numpy as np
import torch
import torch.nn.functional as F

import dirt_breakdown
import metrics
import training
from nets import (add_clean_options, background_node, clean_architecture, clean_net, clean_options, correction_node,
                  gate_node)
from pipeline import box_down, run_tile
from synth.dataset import PhotoCache

FACTORS = (1, 2, 3)
HUBER_BETA = 0.05  # 13/255: most stains change the backdrop by less


def to_tensor(arrays):
    """List of H x W (x C) arrays -> N x C x H x W tensor."""
    t = torch.from_numpy(np.stack(arrays))
    return t.permute(0, 3, 1, 2).contiguous() if t.dim() == 4 else t[:, None]


def extra_share(shares, fraction):
    """Share of crops taken from the --extra photographs at this point of the run: the first
    value at the start, the last at the end, straight in between."""
    start, end = shares[0], shares[-1]
    return start + (end - start) * min(max(fraction, 0.0), 1.0)


def per_factor(values):
    """One value for every factor K, or one each."""
    return dict(zip(FACTORS, values * len(FACTORS) if len(values) == 1 else values))


def batch(cache, rng, net_size, k, n, focus=0.0, stains=0.0, border=0.0):
    crops = [cache.crop(rng, net_size * k, focus, stains, border) for _ in range(n)]
    return [to_tensor([c[i] for c in crops]) for i in range(4)]


def distance(a, b, huber):
    """Per-pixel error: L1, or Huber's (quadratic below HUBER_BETA, then L1).

    Where a stain may or may not be there, L1's best guess is the more likely of the two,
    so an unsure network leaves every stain alone; the quadratic part makes the best guess
    the expected clean value, a partial correction that grows with the network's certainty.
    """
    if not huber:
        return torch.abs(a - b)
    return F.smooth_l1_loss(a, b, reduction="none", beta=HUBER_BETA)


def loss_terms(net, dirty, clean, k, margin, weights):
    """Total loss and its parts (picture, gate, background) for one batch at factor k."""
    result, values = run_tile(net, dirty, k)
    visible = (torch.abs(dirty - clean).amax(1, keepdim=True) > metrics.DIRT_VISIBLE).float()
    m = margin * k
    picture = (torch.abs(result - clean) * (1 + weights.dirt * visible))[..., m:-m, m:-m].mean()
    # the gate should open wherever any pixel of its K x K block holds dirt
    near_dirt = F.max_pool2d(visible, k) if k > 1 else visible
    near_dirt = F.max_pool2d(near_dirt, 3, 1, 1)
    gate = values[gate_node(net)].clamp(1e-6, 1 - 1e-6)
    gate_loss = F.binary_cross_entropy(gate, near_dirt)
    # the background estimate is taught directly, so that it is right before the gate opens,
    # and everywhere, because a gate never closes completely: off the dirt it must copy the input
    background = values[background_node(net)]
    bg_loss = (distance(background, box_down(clean, k), weights.huber) * (1 + 3 * near_dirt)).mean()
    total = picture + weights.gate * gate_loss + weights.background * bg_loss
    correction = correction_node(net)
    if correction is not None:
        # the smooth correction at a quarter of the network's resolution is taught the
        # difference the dirt made there, four times as strongly near dirt
        target = F.avg_pool2d(box_down(clean, k) - values[0], 4)  # values[0]: the shrunk input
        near = F.max_pool2d(near_dirt, 4)
        error = distance(values[correction], target, weights.huber)
        total = total + weights.correction * (error * (1 + 3 * near)).mean()
    return total, picture, gate_loss, bg_loss, result


@torch.no_grad()
def validate(net, cache, seed, net_size, count):
    """Figures per factor K on `count` crops of `net_size` network pixels (one edge for every
    K, or a dict by K)."""
    net.eval()
    table = {}
    for k in FACTORS:
        rng = np.random.default_rng(seed + k)
        rows, by_area = [], {}
        size = net_size[k] if isinstance(net_size, dict) else net_size
        for _ in range(count):
            dirty, clean, dirt, subject = batch(cache, rng, size, k, 1)
            result, _ = run_tile(net, dirty, k)
            arr = lambda t: t[0].permute(1, 2, 0).numpy()
            pictures = arr(result.clamp(0, 1)), arr(dirty), arr(clean), subject[0, 0].numpy()
            rows.append(metrics.figures(*pictures))
            dirt_breakdown.add_up(by_area, dirt_breakdown.breakdown(*pictures))
        table[k] = metrics.summarise(rows)
        table[k]["large_removed"] = large_dirt_removed(by_area)
    net.train()
    return table


def large_dirt_removed(by_area, smallest=4096):
    """Removed share of the dirt in pieces of `smallest` pixels and more: the large stains that
    hold most of the dirt's error and that the overall figure hides behind specks."""
    before, after = by_area["area (pixels)"]
    large = np.asarray(dirt_breakdown.EDGES["area (pixels)"]) >= smallest
    return 1 - after[large].sum() / max(before[large].sum(), 1e-12)


def report(table, prefix):
    for k, fig in table.items():
        print(f"{prefix} K={k}: removed {fig['dirt_removed']:.3f} (large dirt {fig['large_removed']:.3f}) "
              f"damage {fig['backdrop_damage']:.3f}/255 subject {fig['subject_change']:.3f}/255", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    training.add_common_arguments(ap, "/work/runs/clean")
    ap.add_argument("--size", type=int, nargs="+", default=[384, 256, 192],
                    help="crop edge in network pixels; three values give it per factor K = 1, 2, 3 "
                         "(large crops at K = 1 show large stains whole)")
    ap.add_argument("--focus", type=float, nargs="+", default=[0.5],
                    help="share of crops placed around dirt; three values give it per factor K = 1, 2, 3 "
                         "(small crops around dirt show little clean backdrop)")
    ap.add_argument("--fresh-stains", type=float, default=0.0,
                    help="share of crops that get one to three newly drawn stains")
    ap.add_argument("--border", type=float, default=0.0,
                    help="share of crops that may reach past the frame, where its edge repeats as in the engine")
    ap.add_argument("--dirt-weight", type=float, default=6.0, help="extra weight of dirt pixels")
    ap.add_argument("--gate-weight", type=float, default=0.4, help="weight of the gate's cross-entropy")
    ap.add_argument("--background-weight", type=float, default=1.0, help="weight of the background term")
    add_clean_options(ap)
    ap.add_argument("--correction-weight", type=float, default=1.0, help="weight of the smooth correction's own term")
    ap.add_argument("--huber", action="store_true",
                    help="teach the background and the smooth correction with Huber's error instead of L1")
    ap.add_argument("--extra", help="a second folder of photographs (such as large dirt only) mixed into --data")
    ap.add_argument("--extra-share", type=float, nargs="+", default=[0.25],
                    help="share of crops from --extra; two values go from the first to the second over the run")
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--val-count", type=int, default=24)
    ap.set_defaults(batch=2)  # crops of 384 network pixels and more
    args = ap.parse_args()
    if len(args.size) not in (1, len(FACTORS)):
        ap.error("--size takes one crop edge, or one per factor K = 1, 2, 3")
    if len(args.focus) not in (1, len(FACTORS)) or not all(0 <= v <= 1 for v in args.focus):
        ap.error("--focus takes one share between 0 and 1, or one per factor K = 1, 2, 3")
    if args.context and any(size % 64 for size in args.size):
        ap.error("--size must be a multiple of 64 with the context branch")
    if len(args.extra_share) > 2 or not all(0 <= v <= 1 for v in args.extra_share):
        ap.error("--extra-share takes one or two values between 0 and 1")

    weights = argparse.Namespace(dirt=args.dirt_weight, gate=args.gate_weight, background=args.background_weight,
                                correction=args.correction_weight, huber=args.huber)
    cache = PhotoCache(args.data)
    extra = PhotoCache(args.extra) if args.extra else None
    val = PhotoCache(args.val) if os.path.isdir(args.val) else None
    net = clean_net(**clean_options(args))
    run = training.TimedRun(args, net, clean_architecture(clean_options(args)))
    running = []
    print(f"{len(cache) + (len(extra) if extra else 0)} photographs, {net.parameter_count()} parameters", flush=True)
    sizes = per_factor(args.size)
    focus = per_factor(args.focus)
    while run.running():
        k = FACTORS[run.step % len(FACTORS)]
        source = cache
        if extra and run.rng.random() < extra_share(args.extra_share, run.fraction()):
            source = extra
        dirty, clean, _, _ = batch(source, run.rng, sizes[k], k, args.batch, focus[k], args.fresh_stains,
                                   args.border)
        loss, err, gate_loss, bg_loss, _ = loss_terms(net, dirty, clean, k, 4, weights)
        lr = run.update(loss)
        running.append((loss.item(), err.item(), gate_loss.item(), bg_loss.item()))
        if run.step % 50 == 0:
            l, e, g, b = np.mean(running, 0)
            running = []
            print(f"step {run.step} loss {l:.5f} picture {e:.5f} gate {g:.4f} background {b:.5f} "
                  f"lr {lr:.2e} {run.elapsed():.0f} s", flush=True)
            run.record(l, e, g, b)
        if val is not None and run.step % args.val_every == 0:
            report(validate(run.average, val, 99, sizes[3], args.val_count), "  val")
        if run.step % 250 == 0:
            run.save()
    run.save(final=True)
    if val is not None:
        report(validate(run.average, val, 99, sizes[3], args.val_count), "final val")


if __name__ == "__main__":
    main()
