"""The two networks, written as graphs of the inference engine's layer kinds.

Each node is one engine layer ("inpu", "co2d", "maxp", "avg2", "upsb", "conc", "mult", "add ",
"subt"), so the PyTorch forward pass, the FLOP count and the export to the model stream all
walk the same list. Only operations whose engine arithmetic PyTorch reproduces exactly are used:
  - "co2d" 3x3 stride 1: zero padding of one pixel, like Conv2d(padding=1);
  - "maxp": 2x2 max pooling with stride 2 (inputs must have even sizes);
  - "avg2": 2x2 mean with stride 2, likewise;
  - "upsb": 2x bilinear, weights 9/16, 3/16, 3/16, 1/16 with edge clamping, which is
    interpolate(scale_factor=2, mode="bilinear", align_corners=False);
  - "conc" channel concatenation, "mult" product with a one-channel gate, "add " sum,
    "subt" difference, "AX+B" a * x + b with fixed a and b, "Clip" clamping to [0, 1].
Activations fused into a convolution: "relu", "lre1" (leaky 0.1), "sigm", "line".
"""
import argparse
import inspect
from dataclasses import dataclass, field

import torch
import torch.nn.functional as F
from torch import nn

ACTIVATIONS = {
    "line": lambda t: t,
    "relu": F.relu,
    "lre1": lambda t: F.leaky_relu(t, 0.1),
    "sigm": torch.sigmoid,
}


@dataclass
class Node:
    kind: str                 # engine four-character code
    inputs: list              # indices of earlier nodes
    channels: int             # output channels
    activation: str = "line"  # for "co2d"
    conv: nn.Conv2d = field(default=None, repr=False)
    values: tuple = ()        # (a, b) of "AX+B"


class Graph(nn.Module):
    """A feed-forward network made of engine layers; node 0 is the input."""

    def __init__(self, in_channels):
        super().__init__()
        self.nodes = [Node("inpu", [], in_channels)]
        self.convs = nn.ModuleList()
        # convolutions of later additions (the cleaning network's context branch) keep
        # their own list, so the weights of networks without them load by the same names
        self.context_convs = nn.ModuleList()
        self.outputs = []
        self.decoder = {}  # the decoder's node at each scale 2^-level, set by unet()

    # -- building -----------------------------------------------------------------------
    def _add(self, node):
        self.nodes.append(node)
        return len(self.nodes) - 1

    def conv(self, src, out_ch, k=3, act="relu", bank=None):
        conv = nn.Conv2d(self.nodes[src].channels, out_ch, k, padding=k // 2)
        # He initialisation keeps the signal alive through twenty ReLU layers; PyTorch's
        # default shrinks it about sixfold per layer
        if act in ("relu", "lre1"):
            nn.init.kaiming_normal_(conv.weight, nonlinearity="relu")
        else:
            nn.init.xavier_normal_(conv.weight)
        nn.init.zeros_(conv.bias)
        (self.convs if bank is None else bank).append(conv)
        return self._add(Node("co2d", [src], out_ch, act, conv))

    def maxpool(self, src):
        return self._add(Node("maxp", [src], self.nodes[src].channels))

    def avgpool(self, src):
        return self._add(Node("avg2", [src], self.nodes[src].channels))

    def upsample(self, src):
        return self._add(Node("upsb", [src], self.nodes[src].channels))

    def concat(self, *srcs):
        assert 2 <= len(srcs) <= 3, "the engine concatenates two or three inputs"
        return self._add(Node("conc", list(srcs), sum(self.nodes[s].channels for s in srcs)))

    def mult(self, src, gate):
        assert self.nodes[gate].channels == 1
        return self._add(Node("mult", [src, gate], self.nodes[src].channels))

    def add(self, a, b):
        assert self.nodes[a].channels == self.nodes[b].channels
        return self._add(Node("add ", [a, b], self.nodes[a].channels))

    def subtract(self, a, b):
        assert self.nodes[a].channels == self.nodes[b].channels
        return self._add(Node("subt", [a, b], self.nodes[a].channels))

    def linear(self, src, a, b):
        return self._add(Node("AX+B", [src], self.nodes[src].channels, values=(float(a), float(b))))

    def clip(self, src):
        return self._add(Node("Clip", [src], self.nodes[src].channels))

    # -- running ------------------------------------------------------------------------
    def forward(self, x, return_all=False):
        values = [x]
        for node in self.nodes[1:]:
            ins = [values[i] for i in node.inputs]
            values.append(self._run(node, ins))
        return values if return_all else values[-1]

    @staticmethod
    def _run(node, ins):
        if node.kind == "co2d":
            return ACTIVATIONS[node.activation](node.conv(ins[0]))
        if node.kind == "maxp":
            return F.max_pool2d(ins[0], 2)
        if node.kind == "avg2":
            return F.avg_pool2d(ins[0], 2)
        if node.kind == "upsb":
            return F.interpolate(ins[0], scale_factor=2, mode="bilinear", align_corners=False)
        if node.kind == "conc":
            return torch.cat(ins, 1)
        if node.kind == "mult":
            return ins[0] * ins[1]
        if node.kind == "add ":
            return ins[0] + ins[1]
        if node.kind == "subt":
            return ins[0] - ins[1]
        if node.kind == "AX+B":
            return ins[0] * node.values[0] + node.values[1]
        if node.kind == "Clip":
            return ins[0].clamp(0.0, 1.0)
        raise ValueError(node.kind)

    # -- counting -----------------------------------------------------------------------
    def flops(self, height, width):
        """Floating-point operations of one run, per layer kind.

        A multiply-add counts 2, a bias add 1, an activation 1 per value (sigmoid 4),
        a 2x2 max 3 comparisons, a 2x2 mean 4, a bilinear sample 7 (4 multiplies, 3 adds),
        a sum or product 1. Border taps that the zero padding skips are counted too (an
        upper bound).
        """
        sizes = [(height, width)]
        per_kind = {}
        for node in self.nodes[1:]:
            h, w = sizes[node.inputs[0]]
            if node.kind in ("maxp", "avg2"):
                assert h % 2 == 0 and w % 2 == 0, "pooling needs even sizes"
                h, w = h // 2, w // 2
            elif node.kind == "upsb":
                h, w = h * 2, w * 2
            sizes.append((h, w))
            n = h * w * node.channels
            if node.kind == "co2d":
                k = node.conv.kernel_size[0] * node.conv.kernel_size[1]
                cost = n * (2 * k * node.conv.in_channels + 1)
                cost += {"line": 0, "sigm": 4}.get(node.activation, 1) * n
            else:
                cost = n * {"maxp": 3, "avg2": 4, "upsb": 7, "conc": 0, "mult": 1, "add ": 1, "subt": 1,
                                 "AX+B": 2, "Clip": 2}[node.kind]
            per_kind[node.kind] = per_kind.get(node.kind, 0) + cost
        return sum(per_kind.values()), per_kind

    def parameter_count(self):
        return sum(p.numel() for p in self.parameters())


def unet(g, x, enc_widths, dec_widths, first_convs, deepen=None, side_inputs=None):
    """Encoder-decoder with concatenated skips; returns the last decoder node (full size).

    enc_widths[i] is the width at scale 2^-i; first_convs[i] is how many 3x3 convolutions
    the encoder runs at that scale. dec_widths[i] is the decoder width at scale 2^-i.
    `deepen(g, node)`, if given, turns the encoder's deepest node into the decoder's start.
    `side_inputs` maps a scale to a node of that size that the encoder's first convolution
    there reads beside the pooled features (as their last channels).
    """
    skips, node = [], x
    for level, (width, convs) in enumerate(zip(enc_widths, first_convs)):
        if level:
            node = g.maxpool(node)
            if side_inputs and level in side_inputs:
                node = g.concat(node, side_inputs[level])
        for _ in range(convs):
            node = g.conv(node, width)
        skips.append(node)
    if deepen is not None:
        node = deepen(g, node)
    for level in range(len(enc_widths) - 2, -1, -1):
        node = g.concat(g.upsample(node), skips[level])
        node = g.conv(node, dec_widths[level])
        g.decoder[level] = node
    return node


def context_branch(g, node, width=48, side_input=None):
    """Two more scales below `node` (1/32 and 1/64 of the network's input), added back to it.

    A stain of a hundred network pixels is wider than what the five-scale U-Net sees around
    a pixel; these scales see most of a tile. The last convolution starts at zero, so the
    network starts out as it was without the branch. Inputs must be multiples of 64.
    `side_input`, a node of 1/32 size, is read beside the pooled features.
    """
    bank = g.context_convs
    pooled = g.maxpool(node)
    if side_input is not None:
        pooled = g.concat(pooled, side_input)
    coarse = g.conv(pooled, width, bank=bank)
    deepest = g.conv(g.conv(g.maxpool(coarse), width, bank=bank), width, bank=bank)
    merged = g.conv(g.concat(g.upsample(deepest), coarse), g.nodes[node].channels, act="line", bank=bank)
    with torch.no_grad():
        g.nodes[merged].conv.weight.zero_()
    return g.add(node, g.upsample(merged))


# The dead zone of the shipped cleaning network's gate (see clean_net) and of its smooth
# correction, chosen together through the built module on photographs of 800, 1 600 and 2 000
# pixels: of the pairs tried, the only one that keeps the damage to clean backdrop under half a
# level at every strength and size. Larger photographs show more painted canvas in a tile, whose mottling a
# lower floor or dead zone takes for stains (tools/models/README.md, "N7 through the product").
SHIPPED_GATE_FLOOR = 0.7

# Smooth corrections smaller than this are dropped (soft threshold). Below it the correction
# stirs clean backdrop: by a fraction of a level everywhere, on bright paper into broad
# blotches of several levels, and on painted canvas into its mottling.
SHIPPED_CORRECTION_DEAD_ZONE = 16.0 / 255


def clean_net(gate_floor=SHIPPED_GATE_FLOOR, smooth_correction=True, context=True,
              correction_dead_zone=SHIPPED_CORRECTION_DEAD_ZONE, input_means=0, residual_background=True):
    """Backdrop cleaning: output = input + gate x (background - input).

    `background` (three channels) is the network's estimate of the clean backdrop and
    `gate` (sigmoid, one channel) says where dirt is. Where the gate is closed the input
    passes through unchanged, so clean backdrop, texture and the subject are kept. The
    gate starts at about 3 % open, the share of dirt in the training pictures: nearly
    "change nothing", yet not so closed that the sigmoid stops passing gradient.
    Four poolings: inputs must be multiples of 16 (832 is), or of 64 with `context`.
    The defaults are the shipped network.

    With a `gate_floor` f above 0 the gate passes through a dead zone before it is used,
    clip((gate - f) / (1 - f)): a gate that is nearly closed becomes exactly closed, so
    clean backdrop is not changed by the last few per cent a sigmoid never quite reaches.
    The gate trained against the dirt mask (`gate_node`) is the sigmoid's, before it.

    With `smooth_correction`, a quarter-resolution correction (three channels, linear,
    enlarged twice by the engine's bilinear 2x) is added to the result. Stains, footprints
    and scuffs change the backdrop smoothly; the gate has to find them before its
    background estimate is taught there, while a correction taught directly against the
    shrunk difference between the clean and the dirty picture (`correction_node`) needs no
    gate, and being smooth it keeps the grain. It passes a soft threshold of
    `correction_dead_zone` (clipped ramps above and below it). Its weights start at zero, so the
    network starts out as it was without it.

    With `context`, the deepest scale gets the context branch (`context_branch`); inputs
    must then be multiples of 64 (832 is).

    With `input_means` = l (1 to 4), the input's own 2x2 means, pooled down to each scale
    from 2^-l to 1/16 (and 1/32 with `context`), are read beside the features there. They
    keep a faint blot's shift of the mean, which max pooling of noisy features may lose;
    trained from the shipped weights, the network found no use for them (README, runs Z, Z1).

    With `residual_background`, the background estimate is the input plus a head that starts at
    zero, so it copies the input exactly from the first step and its weights go to what dirt
    changes; otherwise the head has to rebuild the input's grain from the features, which a
    network trained from scratch is slow to learn and never quite does.
    """
    g = Graph(3)
    means = [0]
    for _ in range(5 if input_means and context else 4 if input_means else 0):
        means.append(g.avgpool(means[-1]))
    side_inputs = {level: means[level] for level in range(input_means, 5)} if input_means else None
    deepen = None
    if context:
        deepen = lambda g, node: context_branch(g, node, side_input=means[5] if len(means) > 5 else None)
    top = unet(g, 0, enc_widths=[8, 16, 32, 48, 64], dec_widths=[8, 12, 20, 32],
               first_convs=[1, 1, 1, 2, 2], deepen=deepen, side_inputs=side_inputs)
    if residual_background:
        change = g.conv(top, 3, act="line")
        with torch.no_grad():
            g.nodes[change].conv.weight.zero_()
        background = g.add(0, change)
    else:
        background = g.conv(top, 3, act="line")
        change = None
    gate = g.conv(top, 1, act="sigm")
    with torch.no_grad():
        g.nodes[gate].conv.bias.fill_(-3.5)
    g.outputs = [gate, background]
    used = gate
    if gate_floor > 0:
        used = g.clip(g.linear(gate, 1.0 / (1.0 - gate_floor), -gate_floor / (1.0 - gate_floor)))
    if change is None:
        change = g.subtract(background, 0)
    result = g.add(0, g.mult(change, used))
    if smooth_correction:
        correction = g.conv(g.decoder[2], 3, act="line")
        with torch.no_grad():
            g.nodes[correction].conv.weight.zero_()
        g.outputs.append(correction)
        t = correction_dead_zone
        above = g.clip(g.linear(correction, 1.0, -t))
        below = g.clip(g.linear(correction, -1.0, -t))
        g.add(result, g.upsample(g.upsample(g.subtract(above, below))))
    return g


def add_clean_options(ap, several_floors=False):
    """The cleaning network's variants as command-line options, for every script that builds it.
    With `several_floors`, --gate-floor takes a list, for scripts that measure each."""
    if several_floors:
        ap.add_argument("--gate-floor", type=float, nargs="+", default=[SHIPPED_GATE_FLOOR],
                        help="dead zones of the gate, each measured")
    else:
        ap.add_argument("--gate-floor", type=float, default=SHIPPED_GATE_FLOOR, help="dead zone of the gate")
    ap.add_argument("--smooth-correction", action=argparse.BooleanOptionalAction, default=True,
                    help="quarter-resolution correction beside the gate")
    ap.add_argument("--context", action=argparse.BooleanOptionalAction, default=True,
                    help="two more scales below the U-Net's deepest")
    ap.add_argument("--correction-dead-zone", type=float, default=SHIPPED_CORRECTION_DEAD_ZONE,
                    help="smooth corrections smaller than this are dropped")
    ap.add_argument("--input-means", type=int, default=0, choices=range(5), metavar="LEVEL",
                    help="the input's means read beside the features from scale 2^-LEVEL down (0: nowhere)")
    ap.add_argument("--residual-background", action=argparse.BooleanOptionalAction, default=True,
                    help="the background estimate is the input plus a head that starts at zero")


def clean_options(args):
    """clean_net's keyword arguments from the options of add_clean_options."""
    return {"gate_floor": args.gate_floor, "smooth_correction": args.smooth_correction, "context": args.context,
            "correction_dead_zone": args.correction_dead_zone, "input_means": args.input_means,
            "residual_background": args.residual_background}


def shipped_clean_options():
    """clean_net's defaults: the shipped network's keyword arguments."""
    return {name: p.default for name, p in inspect.signature(clean_net).parameters.items()}


def clean_architecture(options):
    """The keyword arguments of clean_net that give its weights their meaning. Weights trained
    with other ones may still load (the input-plus-head background has the plain head's
    names) and then compute nonsense. The gate floor and the correction's dead zone are left
    out: they are constants of the stream that a measurement may vary."""
    return {key: options[key] for key in ("smooth_correction", "context", "input_means", "residual_background")}


def mask_net():
    """Subject mask: 256 x 256 x 3 in, 256 x 256 x 1 out, 0 background .. 1 subject.

    Five poolings reach 8 x 8, so the whole silhouette is in view of every output pixel.
    """
    g = Graph(3)
    top = unet(g, 0, enc_widths=[8, 16, 32, 48, 64, 96], dec_widths=[8, 16, 24, 32, 48],
               first_convs=[1, 1, 2, 2, 2, 2])
    g.conv(top, 1, act="sigm")
    return g


def gate_node(g):
    """Index of the cleaning network's gate (trained against the dirt mask)."""
    return g.outputs[0]


def correction_node(g):
    """Index of the smooth correction before its threshold, or None without one."""
    return g.outputs[2] if len(g.outputs) > 2 else None


def background_node(g):
    """Index of the cleaning network's clean-backdrop estimate (trained against the truth)."""
    return g.outputs[1]


if __name__ == "__main__":
    for name, net, (h, w) in (("cleaning", clean_net(), (832, 832)), ("subject", mask_net(), (256, 256))):
        total, per_kind = net.flops(h, w)
        print(f"{name}: {len(net.nodes)} layers, {net.parameter_count()} parameters, "
              f"{total} FLOP per {h}x{w} run ({total / 1e9:.3f} GFLOP)")
        for kind, cost in sorted(per_kind.items()):
            print(f"    {kind!r}: {cost}")
