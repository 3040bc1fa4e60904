"""What Processor.process adds to the C call it wraps, per 480-sample block at 48 kHz.

Times Processor.process calls and, inside the same calls, the core call they wrap
(qor_processor_process, timed by the test build's hook around it), and prints the
difference per call: argument matching, the object borrow, the one copy into the result
array and its allocation, releasing and retaking the interpreter lock, and the call itself.
The target is at most 5 microseconds.

    PYTHONPATH=build/pyinst python3 bench/processor_overhead.py [--calls N] [--preset NAME]

Needs a module built with its test hooks (QOR_PYTHON_TEST_HOOKS=ON). Each figure is the
median of N calls, after as many warm-up calls; the model is the realistic 48 kHz
DeepFilterNet preset of the test model writer (`dfn-48k`, random weights), or --preset. The hook's two clock reads and the loop's own clock reads count as
overhead.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

os.environ["QOR_SDK_TEST_HOOKS"] = "1"
ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import qor_sdk  # noqa: E402
from support import qormodel as q  # noqa: E402
from support import qormodel_networks as n  # noqa: E402

RATE, BLOCK = 48000, 480
TARGET_NS = 5000.0


def measure(model, level, calls):
    """Medians over `calls` calls of (Processor.process, core call, their difference) in
    nanoseconds. Each call is timed alone, so a call that the scheduler interrupts is one
    outlier among many instead of a share of a mean."""
    hooks = qor_sdk._testing
    processor = qor_sdk.Processor(model, qor_sdk.ProcessorConfig(RATE, BLOCK))
    processor.get_context().set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, level)
    block = np.random.default_rng(1).uniform(-0.3, 0.3, BLOCK).astype(np.float32)
    process, clock, core_time = processor.process, time.perf_counter_ns, hooks.core_call_time
    for _ in range(calls):
        process(block)
    wrapped = np.empty(calls)
    core = np.empty(calls)
    core_time()
    for i in range(calls):
        start = clock()
        process(block)
        wrapped[i] = clock() - start
        counted, core[i] = core_time()
        assert counted == 1
    return np.median(wrapped), np.median(core), np.median(wrapped - core)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--preset", default="dfn-48k")
    args = parser.parse_args()
    if not hasattr(qor_sdk, "_testing"):
        sys.exit("build the module with QOR_PYTHON_TEST_HOOKS=ON for the core-call timer")
    with tempfile.TemporaryDirectory() as scratch:
        model_path = pathlib.Path(scratch) / f"{args.preset}.qormodel"
        model_path.write_bytes(q.build(*n.NETWORK_PRESETS[args.preset]()))
        model = qor_sdk.Model.from_file(str(model_path))
        print(f"Processor.process overhead per {BLOCK}-sample block at {RATE} Hz with "
              f"{args.preset} (medians of {args.calls} calls)")
        print(f"{'enhancement level':>18} {'Processor.process':>18} {'core call':>10} "
              f"{'overhead':>10}")
        worst = 0.0
        # At level 0 without a detector the core skips the model; at 1 it runs it every hop.
        for level in (0.0, 1.0):
            py, core, overhead = measure(model, level, args.calls)
            worst = max(worst, overhead)
            print(f"{level:>18.1f} {py / 1000:>15.2f} us {core / 1000:>7.2f} us "
                  f"{overhead / 1000:>7.2f} us")
        verdict = "within" if worst <= TARGET_NS else "ABOVE"
        print(f"largest overhead {worst / 1000:.2f} us: {verdict} the target of "
              f"{TARGET_NS / 1000:.0f} us")


if __name__ == "__main__":
    main()
