#!/usr/bin/env python3
"""Speed of one 10 ms hop of the realistic 48 kHz Dfn network: our engine against ONNX Runtime
on the same model file (the writer's `dfn-48k` preset, random weights), one thread each.

Our side runs in C++ without Python in the timed path (qor_dfn_hop_times, built with the
benchmarks); ONNX Runtime runs the graph of tests/support/onnx_dfn.py, built from the same
file's weights, through IO binding with intra-op threads 1 and every graph optimisation. Both
stream the same noisy signal hop after hop, with their three recurrent states carried along,
and only the network pass of each hop is timed (the history shift is not, on either side).

    scripts/build release -DQOR_BUILD_BENCH=ON
    python3 bench/onnx_compare.py [--hops 1000] [--warmup 50] [--bench-dir build/release/bench]

Prints, warm (hop after hop) and cold (64 MB of other memory traffic before every hop):
median and 99th percentile per hop of both engines and the ratio ONNX Runtime / ours; cold,
each engine's median over the time of one streaming read of as many bytes as the weights
(measured by the C++ program in the same conditions). It also prints ONNX Runtime's own call
overhead (a graph of the same inputs and outputs that only copies) and the largest difference
between the two engines' frames, relative to each frame's peak.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path[:0] = [SUPPORT, os.path.join(SUPPORT, "reference")]

import onnx_dfn  # noqa: E402
import qormodel as q  # noqa: E402
import qormodel_networks as qn  # noqa: E402
from dfn_reference import noisy_frames  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from qormodel_reader import read_model  # noqa: E402

TRAFFIC_FLOATS = (64 << 20) // 4


def ours(bench_dir: str, model: str, frames: str, warmup: int, cold: bool, out: str | None):
    cmd = [os.path.join(bench_dir, "qor_dfn_hop_times"), model, frames, str(warmup)]
    cmd += ["cold"] if cold else []
    cmd += [out] if out else []
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def onnx_hops(graph, frames: np.ndarray, warmup: int, cold: bool):
    """Per-hop times (us) of the timed hops and every enhanced frame."""
    hop = onnx_dfn.Streamer(graph)
    traffic = np.ones(TRAFFIC_FLOATS, np.float32)
    times, out = [], np.zeros_like(frames)
    for n, frame in enumerate(frames):
        hop.push(frame)
        if cold:
            traffic[::16] += 1.0  # one touch per cache line, as the C++ side does
        t0 = time.perf_counter_ns()
        hop.run()
        t = (time.perf_counter_ns() - t0) / 1e3
        if n >= warmup:
            times.append(t)
        f = hop.frame.reshape(2, -1)
        out[n] = f[0] + 1j * f[1]
    return np.array(times), out


def call_overhead(graph, hops: int) -> float:
    """Median time (us) of a run of a graph with the same inputs and outputs that only copies
    them: what any hop through the Python binding costs besides the network."""
    ins = list(graph.graph.input)
    outs = list(graph.graph.output)
    nodes = [helper.make_node("Identity", [i.name], [i.name + "_out"]) for i in ins[1:]]
    shape = [d.dim_value for d in outs[0].type.tensor_type.shape.dim]
    nodes.append(helper.make_node("Slice", ["history", "s0", "s1", "s3"], ["frame"]))
    inits = [helper.make_tensor(n, TensorProto.INT64, [1], [v])
             for n, v in (("s0", 0), ("s1", 1), ("s3", 3))]
    g = helper.make_graph(nodes, "copy", ins, [o for o in outs if o.name != "probability"],
                          inits)
    assert shape[3] == 1
    model = helper.make_model(g, opset_imports=graph.opset_import)
    hop = onnx_dfn.Streamer(model)
    times = []
    for _ in range(hops):
        t0 = time.perf_counter_ns()
        hop.run()
        times.append((time.perf_counter_ns() - t0) / 1e3)
    return float(np.median(times))


def stats(t: np.ndarray) -> tuple[float, float]:
    return float(np.median(t)), float(np.percentile(t, 99))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--hops", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--bench-dir", default=os.path.join(ROOT, "build", "release", "bench"))
    args = ap.parse_args()

    qn.register_all(q.register_preset)
    model, header = qn.NETWORK_PRESETS["dfn-48k"]()
    stft = model.metadata.stft
    file = q.build(model, header)
    p = read_model(file).params
    count = args.warmup + args.hops
    frames = noisy_frames(count, stft.fft_size, p.hop_size, stft.sample_rate, 7)
    graph = onnx_dfn.build_model(p)
    with tempfile.TemporaryDirectory(prefix="qor-onnx-bench-") as tmp:
        model_path = os.path.join(tmp, "dfn-48k.qormodel")
        frames_path = os.path.join(tmp, "frames.f32")
        with open(model_path, "wb") as f:
            f.write(file)
        np.stack([frames.real, frames.imag], -1).astype("<f4").tofile(frames_path)
        runs = {}
        for cold in (False, True):
            out = os.path.join(tmp, "ours.f32") if not cold else None
            runs[cold] = (ours(args.bench_dir, model_path, frames_path, args.warmup, cold, out),
                          onnx_hops(graph, frames, args.warmup, cold))
        ours_frames = np.fromfile(os.path.join(tmp, "ours.f32"), "<f4").reshape(count, -1, 2)
    ours_frames = ours_frames[..., 0] + 1j * ours_frames[..., 1]
    onnx_frames = runs[False][1][1]
    peaks = np.maximum(np.abs(onnx_frames).max(axis=1), 1e-30)
    diff = float((np.abs(ours_frames - onnx_frames).max(axis=1) / peaks).max())

    c = runs[False][0]
    print(f"Dfn 48 kHz (dfn-48k, random weights): {c['weight_bytes'] / 1e6:.2f} MB of weights, "
          f"{c['macs'] / 1e6:.2f} M multiply-adds per hop; {args.hops} timed hops after "
          f"{args.warmup}, one thread each")
    print(f"largest frame difference, relative to the frame's peak: {diff:.2e}")
    print(f"ONNX Runtime call overhead (copy-only graph, same bindings): "
          f"{call_overhead(graph, 500):.1f} us")
    print()
    print(f"{'':6} {'ours median':>12} {'ours p99':>10} {'ORT median':>11} {'ORT p99':>9} "
          f"{'ORT/ours med':>13} {'ORT/ours p99':>13} {'read':>8}")
    for cold in (False, True):
        mine, (theirs, _) = runs[cold]
        om, op = stats(np.array(mine["hop_us"]))
        tm, tp = stats(theirs)
        print(f"{'cold' if cold else 'warm':6} {om:10.1f}us {op:8.1f}us {tm:9.1f}us {tp:7.1f}us "
              f"{tm / om:13.2f} {tp / op:13.2f} {mine['read_us']:6.1f}us")
    mine, (theirs, _) = runs[True]
    read = mine["read_us"]
    om, tm = np.median(mine["hop_us"]), np.median(theirs)
    print(f"\ncold, median over the read time: ours {om / read:.2f}, ONNX Runtime {tm / read:.2f}")
    wm, wp = stats(np.array(runs[False][0]["hop_us"]))
    tm, tp = stats(runs[False][1][0])
    met = tm / wm >= 2.0 and tp / wp >= 2.0
    print(f"warm target (ours at least 2x faster, median and p99): {'met' if met else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
