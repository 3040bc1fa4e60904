#!/usr/bin/env python3
"""Byte-for-byte comparison of two builds of the core over every network preset.

Builds bench/bitexact_dump.cpp (of this checkout) against each of two source trees, writes
every preset of the test model writer, runs both programs over the same signals (clean, and
with NaN, infinities and huge values) at several sample rates and block sizes, and compares
their outputs block by block. Prints one line per difference (preset, rate, block, signal and
the first differing block) and ends non-zero when any output differs or a run fails.

    python3 bench/bitexact.py --before OTHER_TREE [--after .] [--jobs 3]

Each tree is built in a folder of its own (--before-build, --after-build; by default
build/bitexact-before and build/bitexact-after under the tree) as the module ships: Release,
-O3. Not a test: a check to run after every change to the numerics.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "support")]

import qormodel as q  # noqa: E402
import qormodel_networks as qn  # noqa: E402

WRAPPER = """cmake_minimum_required(VERSION 3.24)
project(qor_bitexact LANGUAGES C CXX)
set(QOR_BUILD_PYTHON OFF CACHE BOOL "" FORCE)
add_subdirectory({tree} qor EXCLUDE_FROM_ALL)
add_executable(qor_bitexact_dump {source})
target_link_libraries(qor_bitexact_dump PRIVATE qor_entry)
"""

# Rates and block sizes: each model's own rate with its one-hop block, a block that is not a
# whole hop, and two other rates (the virtual-rate path).
RATES = (16000, 44100, 48000)
BLOCKS = (0, 128, 333)  # 0: the model's one-hop block at that rate
SIGNALS = ("clean", "nonfinite")


def build(tree: str, folder: str, jobs: int) -> str:
    src = os.path.join(folder, "wrapper")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write(WRAPPER.format(tree=os.path.abspath(tree),
                               source=os.path.join(ROOT, "bench", "bitexact_dump.cpp")))
    out = os.path.join(folder, "out")
    # ccache speeds the second tree's build up where it is installed; nothing requires it.
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", src, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    *launcher], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j", str(jobs), "--target", "qor_bitexact_dump"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "qor_bitexact_dump")


def hop_block(model: q.Model, rate: int) -> int:
    stft = getattr(model.metadata, "stft", None)
    if stft is None:  # fixed-rate models: 10 ms blocks
        return rate // 100
    return max(1, rate * stft.hop_size // stft.sample_rate)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", required=True, help="source tree of the build to compare with")
    ap.add_argument("--after", default=ROOT, help="source tree of the changed build")
    ap.add_argument("--before-build")
    ap.add_argument("--after-build")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--presets", nargs="*", help="only these presets")
    args = ap.parse_args()
    dumps = {}
    for side in ("before", "after"):
        tree = getattr(args, side)
        folder = getattr(args, side + "_build") or os.path.join(tree, "build", "bitexact-" + side)
        dumps[side] = build(tree, folder, args.jobs)

    qn.register_all(q.register_preset)
    names = args.presets or list(qn.NETWORK_PRESETS)
    failures, compared, skipped = [], 0, []
    with tempfile.TemporaryDirectory(prefix="qor-bitexact-") as tmp:
        jobs = []
        for name in names:
            model, header = qn.NETWORK_PRESETS[name]()
            path = os.path.join(tmp, name + ".qormodel")
            with open(path, "wb") as f:
                f.write(q.build(model, header))
            for rate in RATES:
                for block in BLOCKS:
                    block = block or hop_block(model, rate)
                    for signal in SIGNALS:
                        jobs.append((name, path, rate, block, signal))

        def run(job):
            name, path, rate, block, signal = job
            results = []
            for side in ("before", "after"):
                out = os.path.join(tmp, f"{name}-{rate}-{block}-{signal}-{side}.bin")
                rc = subprocess.run([dumps[side], path, str(rate), str(block), signal, out],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
                with open(out, "rb") as f:
                    results.append((rc.returncode, rc.stderr.strip(), f.read()))
                os.remove(out)
            return job, results

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for job, ((rc_a, err_a, a), (rc_b, err_b, b)) in pool.map(run, jobs):
                name, _, rate, block, signal = job
                where = f"{name} rate {rate} block {block} {signal}"
                if rc_a == 3 and rc_b == 3:
                    skipped.append(name)
                    continue
                compared += 1
                if rc_a != rc_b or err_a != err_b:
                    failures.append(f"{where}: exit {rc_a} vs {rc_b} ({err_a!r} / {err_b!r})")
                elif rc_a != 0:
                    failures.append(f"{where}: both runs failed: {err_a}")
                elif a != b:
                    first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]),
                                 min(len(a), len(b)))
                    failures.append(f"{where}: outputs differ from byte {first} "
                                    f"({len(a)} and {len(b)} bytes)")
    for line in failures:
        print("DIFFERENT", line)
    print(f"{compared} runs compared byte for byte, {len(failures)} different; presets no "
          f"object runs: {', '.join(sorted(set(skipped))) or 'none'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
