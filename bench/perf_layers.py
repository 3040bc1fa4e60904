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


def main() -> int:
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
