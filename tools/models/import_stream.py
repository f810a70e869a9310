#!/usr/bin/python3
"""Read a shipped model stream back into its PyTorch graph, to train on from it.

    import_stream.py clean ../../resources/TessalineId.cnn /work/runs/shipped_clean.pt

Training checkpoints live outside the repository and are gone on a new machine; the
shipped stream holds the same weights, so a later training stage can start from it with
--init. The stream's layers must match the graph node for node (kind, inputs, sizes, fixed values).
"""
import argparse
import sys

import numpy as np
import torch

import reference
from export import add_network_arguments, build_network


def load_stream_weights(graph, stream_bytes):
    """Copy every convolution of the stream into `graph`; raises ValueError on a mismatch."""
    model = reference.read_stream(stream_bytes)
    if len(model.layers) != len(graph.nodes):
        raise ValueError(f"stream has {len(model.layers)} layers, the graph {len(graph.nodes)}")
    with torch.no_grad():
        for i, (layer, node) in enumerate(zip(model.layers, graph.nodes)):
            if layer.type != node.kind or layer.inputs != node.inputs:
                raise ValueError(f"layer {i}: stream {layer.type!r} {layer.inputs}, "
                                 f"graph {node.kind!r} {node.inputs}")
            if node.kind == "co2d":
                _copy_convolution(i, layer, node)
            elif node.values and not np.allclose(layer.parameters, node.values, rtol=0, atol=1e-6):
                # an "AX+B" of another gate floor: the network would compute something else
                raise ValueError(f"layer {i}: {node.kind!r} values {list(layer.parameters)}, "
                                 f"graph {list(node.values)}")


def _copy_convolution(i, layer, node):
    conv = node.conv
    out_ch, in_ch, kh, kw = conv.weight.shape
    if (layer.output_channels, layer.input_channels, layer.filter_height, layer.filter_width) \
            != (out_ch, in_ch, kh, kw) or layer.activation != node.activation \
            or len(layer.biases) != out_ch or len(layer.weights) != out_ch * kh * kw * in_ch:
        raise ValueError(f"layer {i}: convolution shape or activation differs")
    # the stream stores (out, kh, kw, in)
    weights = np.asarray(layer.weights, np.float32).reshape(out_ch, kh, kw, in_ch)
    conv.weight.copy_(torch.from_numpy(weights.transpose(0, 3, 1, 2).copy()))
    conv.bias.copy_(torch.from_numpy(np.asarray(layer.biases, np.float32)))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    add_network_arguments(ap)
    ap.add_argument("stream", help="the .cnn file")
    ap.add_argument("out", help="weights.pt to write (outside the repository)")
    args = ap.parse_args()
    graph = build_network(args)
    with open(args.stream, "rb") as f:
        load_stream_weights(graph, f.read())
    torch.save(graph.state_dict(), args.out)
    print(f"{args.network}: {graph.parameter_count()} parameters written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
