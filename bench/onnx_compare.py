#!/usr/bin/env python3
"""Speed of one 10 ms hop of the realistic 48 kHz Dfn network: our engine against ONNX Runtime
on the same model file (the writer's `dfn-48k` preset, random weights), one thread each.

Our side runs in C++ without Python in the timed path (qor_dfn_hop_times, built with the
benchmarks); ONNX Runtime runs the graph of tests/support/onnx_dfn.py, built from the same
file's weights, through IO binding with intra-op threads 1 and every graph optimisation. Both
stream the same noisy signal hop after hop, with their three recurrent states carried along,
and each side's timed hop is the same work: the shift of the frame into the spectrum history
and the network pass on it.

ONNX Runtime's side is reached through its Python binding, whose call costs time that is not
the engine's: the script times a graph of the same inputs and outputs that only copies them,
stepped the same way (history shift and run), and subtracts that graph's median hop from every
ONNX Runtime hop before the ratios are taken. That also takes the history shift's own copy off
ONNX Runtime's side (it is in the subtracted time) while ours keeps it, so the ratios lean
towards ONNX Runtime.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_BENCH=ON \
        -DQOR_BUILD_PYTHON=OFF && cmake --build build/bench -j3 --target qor_dfn_hop_times
    python3 bench/onnx_compare.py [--hops 1000] [--rounds 5] [--warmup 50] \
        [--bench-dir build/bench/bench]

(Release, -O3, is how the module ships; the RelWithDebInfo tree of scripts/build is -O2 and
noticeably slower.) The hops are run in rounds that alternate the two engines, each round from
zero states on the same frames, so load from other work falls on both alike.

Prints, warm (hop after hop) and cold (64 MB of other memory traffic before every hop):
median and 99th percentile per hop of both engines and the ratio ONNX Runtime / ours; cold,
each engine's median over the time of one streaming read of as many bytes as the weights
(measured by the C++ program in the same conditions: the fastest of the C library's memchr,
one stream and several independent vector streams). It also prints the subtracted call
overhead, ONNX Runtime's figures with and without it, and the largest difference between the
two engines' frames, relative to each frame's peak.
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
        if cold:
            traffic[::16] += 1.0  # one touch per cache line, as the C++ side does
        t0 = time.perf_counter_ns()
        hop.push(frame)
        hop.run()
        t = (time.perf_counter_ns() - t0) / 1e3
        if n >= warmup:
            times.append(t)
        f = hop.frame.reshape(2, -1)
        out[n] = f[0] + 1j * f[1]
    return np.array(times), out


def call_overhead(graph, frame: np.ndarray, hops: int) -> float:
    """Median time (us) of a hop (history shift and run) of a graph with the same inputs and
    outputs that only copies them: what any hop through the Python binding costs besides the
    network."""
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
        hop.push(frame)
        hop.run()
        times.append((time.perf_counter_ns() - t0) / 1e3)
    return float(np.median(times))


def stats(t: np.ndarray) -> tuple[float, float]:
    return float(np.median(t)), float(np.percentile(t, 99))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--hops", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", metavar="DIR",
                    help="write the model and frame files here and keep them (for perf_layers.py)")
    ap.add_argument("--bench-dir", default=os.path.join(ROOT, "build", "bench", "bench"))
    args = ap.parse_args()

    qn.register_all(q.register_preset)
    model, header = qn.NETWORK_PRESETS["dfn-48k"]()
    stft = model.metadata.stft
    file = q.build(model, header)
    p = read_model(file).params
    per_round = -(-args.hops // args.rounds)
    count = args.warmup + per_round
    frames = noisy_frames(count, stft.fft_size, p.hop_size, stft.sample_rate, 7)
    graph = onnx_dfn.build_model(p)
    # Rounds alternate the engines, so that load from other work on the machine falls on both
    # alike; every round starts both from zero states on the same frames.
    runs = {False: ([], []), True: ([], [])}
    with tempfile.TemporaryDirectory(prefix="qor-onnx-bench-") as scratch:
        tmp = args.keep or scratch
        os.makedirs(tmp, exist_ok=True)
        model_path = os.path.join(tmp, "dfn-48k.qormodel")
        frames_path = os.path.join(tmp, "frames.f32")
        out_path = os.path.join(tmp, "ours.f32")
        with open(model_path, "wb") as f:
            f.write(file)
        np.stack([frames.real, frames.imag], -1).astype("<f4").tofile(frames_path)
        for r in range(args.rounds):
            for cold in (False, True):
                first = r == 0 and not cold
                mine = ours(args.bench_dir, model_path, frames_path, args.warmup, cold,
                            out_path if first else None)
                theirs, onnx_frames = onnx_hops(graph, frames, args.warmup, cold)
                runs[cold][0].append(mine)
                runs[cold][1].append(theirs)
                if first:
                    first_frames = onnx_frames
        ours_frames = np.fromfile(out_path, "<f4").reshape(count, -1, 2)
    ours_frames = ours_frames[..., 0] + 1j * ours_frames[..., 1]
    peaks = np.maximum(np.abs(first_frames).max(axis=1), 1e-30)
    diff = float((np.abs(ours_frames - first_frames).max(axis=1) / peaks).max())

    overhead = call_overhead(graph, frames[0], 500)

    def pooled(cold):
        mine, theirs = runs[cold]
        return (np.concatenate([m["hop_us"] for m in mine]), np.concatenate(theirs) - overhead,
                float(np.median([m["read_us"] for m in mine])), mine[0].get("read_by", "-"))

    c = runs[False][0][0]
    print(f"Dfn 48 kHz (dfn-48k, random weights): {c['weight_bytes'] / 1e6:.2f} MB of weights, "
          f"{c['macs'] / 1e6:.2f} M multiply-adds per hop; {args.rounds} x {per_round} timed "
          f"hops after {args.warmup}, one thread each")
    print(f"largest frame difference, relative to the frame's peak: {diff:.2e}")
    print(f"ONNX Runtime call overhead (copy-only graph, same bindings, same hop), subtracted "
          f"below from every ONNX Runtime hop: {overhead:.1f} us")
    print()
    print(f"{'':6} {'ours median':>12} {'ours p99':>10} {'ORT median':>11} {'ORT p99':>9} "
          f"{'ORT/ours med':>13} {'ORT/ours p99':>13} {'read':>8}  fastest reader")
    ratios = {}
    for cold in (False, True):
        mine, theirs, read, reader = pooled(cold)
        om, op = stats(mine)
        tm, tp = stats(theirs)
        ratios[cold] = (tm / om, tp / op, om / read, tm / read)
        print(f"{'cold' if cold else 'warm':6} {om:10.1f}us {op:8.1f}us {tm:9.1f}us {tp:7.1f}us "
              f"{tm / om:13.2f} {tp / op:13.2f} {read:6.1f}us  {reader}")
    print("\nper round, ORT/ours median and p99:")
    worst = {}
    for cold in (False, True):
        per = [(stats(t - overhead)[0] / stats(np.array(m["hop_us"]))[0],
                stats(t - overhead)[1] / stats(np.array(m["hop_us"]))[1])
               for m, t in zip(*runs[cold])]
        worst[cold] = min(min(x) for x in per)
        print(f"{'cold' if cold else 'warm':6} " + "  ".join(f"{a:.2f}/{b:.2f}" for a, b in per))
    _, _, o, t = ratios[True]
    print(f"\ncold, median over the weight read time: ours {o:.2f}, ONNX Runtime {t:.2f}")
    _, _, o, t = ratios[False]
    print(f"warm, median over the weight read time: ours {o:.2f}, ONNX Runtime {t:.2f}")
    for cold in (False, True):
        met = min(ratios[cold][:2]) >= 2.0
        print(f"{'cold' if cold else 'warm'} target (ours at least 2x faster, median and p99): "
              f"{'met' if met else 'not met'} pooled, "
              f"{'met' if worst[cold] >= 2.0 else 'not met'} in every round")
    return 0


if __name__ == "__main__":
    sys.exit(main())
