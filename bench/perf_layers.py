#!/usr/bin/env python3
"""Where the time of a Dfn hop goes, per block and layer, from a `perf` profile with call
stacks of qor_dfn_hop_times.

    python3 bench/onnx_compare.py --keep DIR     # leaves DIR/dfn-48k.qormodel, DIR/frames.f32
    perf record --call-graph dwarf,16384 -F 2000 -o dfn.perf \\
        build/bench/bench/qor_dfn_hop_times DIR/dfn-48k.qormodel DIR/frames.f32 50
    perf script -i dfn.perf | python3 bench/perf_layers.py

Every sample inside the network's pass is charged to the innermost named block of its stack
(encoder, ERB decoder, DF decoder, the network's own steps) and, inside the block, to the
innermost named layer; the table gives each one's share of the pass, and how much of it is spent in the
single-row weight product (the kernel that streams the weights).

With --categories it prints instead each kind of work's share of the pass (weight products by
the layer that runs them, convolution lowering, normalisation, activations and reshuffles,
the ERB and deep-filter steps, and the glue between layers), and with --hop-us its time per
hop from the hop's median time: the before/after table of bench/README.md.
"""

from __future__ import annotations

import collections
import sys

PASS = "DeepFilterNet::forward"
BLOCKS = [("DfnEncoder::forward", "encoder"), ("ErbDecoder::forward", "ERB decoder"),
          ("DfDecoder::forward", "DF decoder")]
LAYERS = [
    ("GruLayer::step", "GRU layers"),
    ("GroupedLinear::forward", "grouped linear"),
    ("Conv2dNormActPixelShuffle::forward", "pixel-shuffle conv"),
    ("Conv2dNormAct::forward", "conv blocks"),
    ("erb_features", "ERB features"),
    ("apply_erb_mask", "ERB gains"),
    ("complex_spectrogram_filter", "deep filter"),
]
STREAMING = "gemv_rows"

PRODUCTS = ("gemv_rows", "gemm_rows", "sgemm", "gru_group")


def _has(frames, *keys):
    return any(k in fr for fr in frames for k in keys)


def _product(frames):
    """A sample in a weight-product kernel (or in a leaf it calls)."""
    return any(p in frames[0] for p in PRODUCTS) or (
        len(frames) > 1 and "memcpy" not in frames[0] and any(p in frames[1] for p in PRODUCTS))


# Kinds of work, tried in order on a sample's frames (innermost first); a product is charged
# to the layer that runs it.
CATEGORIES = [
    ("GRU products", lambda f: _product(f) and _has(f, "GruLayer::step")),
    ("grouped-linear products", lambda f: _product(f) and _has(f, "GroupedLinear::forward")),
    ("convolution products", lambda f: _product(f) and _has(f, "conv2d_kernel")),
    ("other products", _product),
    ("convolution lowering (pad, im2col, depthwise)",
     lambda f: _has(f[:3], "im2col", "pad_into", "depthwise_", "gather_row")),
    ("batch norm (activation fused when in place)", lambda f: _has(f[:2], "BatchNorm2d::forward")),
    ("activations, pixel shuffle",
     lambda f: _has(f[:2], "activations::") or (_has(f, "Conv2dNormActPixelShuffle::forward")
                                                and _has(f[:3], "permute"))),
    ("ERB features and gains, deep filter",
     lambda f: _has(f, "erb_features", "apply_erb_mask", "complex_spectrogram_filter")),
]


def samples(lines):
    stack = []
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            if stack:
                yield stack
            stack = []
        elif line.startswith((" ", "\t")):
            stack.append(line.strip())
    if stack:
        yield stack


def name_in(frames, table, default):
    for f in frames:  # innermost first
        for key, name in table:
            if key in f:
                return name
    return default


def categories(hop_us: float | None) -> int:
    total = 0
    cells = collections.Counter()
    for stack in samples(sys.stdin):
        inside = [i for i, f in enumerate(stack) if PASS in f]
        if not inside:
            continue
        frames = stack[:inside[0]] or stack[:1]
        total += 1
        cells[next((name for name, test in CATEGORIES if test(frames)), "glue")] += 1
    if total == 0:
        print("no samples inside the network's pass")
        return 1
    print(f"{'work':48} {'share':>7}" + (f" {'us per hop':>11}" if hop_us else ""))
    for name, _ in [*CATEGORIES, ("glue", None)]:
        share = cells[name] / total
        extra = f" {share * hop_us:11.1f}" if hop_us else ""
        print(f"{name:48} {100 * share:6.1f}%{extra}")
    print(f"({total} samples)")
    return 0


def main() -> int:
    if "--categories" in sys.argv:
        at = sys.argv.index("--hop-us") + 1 if "--hop-us" in sys.argv else 0
        return categories(float(sys.argv[at]) if at else None)
    total = 0
    cells = collections.Counter()
    streaming = collections.Counter()
    for stack in samples(sys.stdin):
        inside = [i for i, f in enumerate(stack) if PASS in f]
        if not inside:
            continue
        frames = stack[:inside[0]]
        total += 1
        key = (name_in(frames, BLOCKS, "network"), name_in(frames, LAYERS, "other"))
        cells[key] += 1
        if any(STREAMING in f for f in frames):
            streaming[key] += 1
    if total == 0:
        print("no samples inside the network's pass")
        return 1
    print(f"{'block':12} {'layer':20} {'share':>7} {'of it in gemv':>14}")
    for (block, layer), n in sorted(cells.items(), key=lambda kv: -kv[1]):
        print(f"{block:12} {layer:20} {100 * n / total:6.1f}% {100 * streaming[(block, layer)] / n:13.0f}%")
    blocks = collections.Counter()
    for (block, _), n in cells.items():
        blocks[block] += n
    print("\n" + ", ".join(f"{b} {100 * n / total:.1f}%" for b, n in blocks.most_common()))
    print(f"single-row weight products: {100 * sum(streaming.values()) / total:.1f}% of the pass "
          f"({total} samples)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
