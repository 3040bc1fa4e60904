"""ProcessorAsync and VadAsync through process events: pool threads finishing their replies after
the runtime is gone.

Every scenario runs in bounded child processes with the test hooks. Setting QOR_TEST_STRESS=1
repeats the exit scenarios more often (not part of the normal suite).
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.presets import write_preset

STRESS = os.environ.get("QOR_TEST_STRESS", "") == "1"

# Freed memory is filled with a pattern (and never parked in glibc's per-thread cache, which
# skips the filling), so that code touching a freed object crashes at once instead of reading
# what happens to be left there.
FREED_MEMORY_FILLED = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=170"


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("async_events")
    return [write_preset(folder, name) for name in ("dfn-tiny", "dfn-vad-tiny")]


def run_child(code, args, env_changes, timeout=60):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QOR_SDK_TEST_HOOKS", "QOR_NUM_THREADS", "GLIBC_TUNABLES")}
    env.update(QOR_SDK_TEST_HOOKS="1", **env_changes)
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", code, *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=timeout)


# --- pool completions after the runtime is gone ----------------------------------------------

# Both pool threads are held inside a completion each (a reply, or the lock handed to the next
# call), after taking it out of its queue and before delivering it, until an atexit handler that
# runs after shutdown_runtime lets them go. Calls of eight objects are in flight meanwhile: a
# daemon thread's running loop, a loop closed with the calls pending, or Ctrl-C in asyncio.run.
HELD_AT_EXIT = r"""
import atexit, signal, sys, threading, time

def release_after_shutdown():
    # Registered before the module registers shutdown_runtime, so it runs after it.
    hooks.release_pool_completions()
    time.sleep(0.3)  # the released completions run now, while the process still lives
    print("released", flush=True)

atexit.register(release_after_shutdown)

import asyncio
import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig, VadAsync

hooks = qor_sdk._testing
model, vad_model = qor_sdk.Model.from_file(sys.argv[1]), qor_sdk.Model.from_file(sys.argv[2])
objects = [ProcessorAsync(model, ProcessorConfig(16000, 160)) for _ in range(4)]
objects += [VadAsync(vad_model, ProcessorConfig(16000, 64)) for _ in range(4)]

def wait_for(condition):
    deadline = time.monotonic() + 20
    while not condition():
        assert time.monotonic() < deadline, "the pool threads were not held"
        time.sleep(0.001)

async def calls_in_flight():
    hooks.park_jobs(2)  # one job on each pool thread waits before its core call
    pending = [obj.process_async(np.zeros(160 if i < 4 else 64, np.float32))
               for _ in range(8) for i, obj in enumerate(objects)]
    wait_for(lambda: hooks.parked_jobs() == 2)
    hooks.hold_pool_completions()
    hooks.release_jobs()
    wait_for(lambda: hooks.held_pool_completions() == 2)
    return pending

mode = sys.argv[3]
if mode == "daemon-loop":
    ready = threading.Event()
    async def serve():
        keep = await calls_in_flight()
        ready.set()
        await asyncio.sleep(3600)
    threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
    assert ready.wait(30)
elif mode == "closed-loop":
    loop = asyncio.new_event_loop()
    keep = loop.run_until_complete(calls_in_flight())
    loop.close()
elif mode == "ctrl-c":
    async def interrupted():
        keep = await calls_in_flight()
        signal.raise_signal(signal.SIGINT)
        await asyncio.sleep(3600)
    try:
        asyncio.run(interrupted())
    except KeyboardInterrupt:
        print("interrupted")
print("leaving", flush=True)
"""


@pytest.mark.parametrize("mode", ["daemon-loop", "closed-loop", "ctrl-c"])
def test_pool_completions_after_the_runtime_is_gone_touch_nothing_of_it(model_files, mode):
    env = {"QOR_NUM_THREADS": "2", "GLIBC_TUNABLES": FREED_MEMORY_FILLED}
    runs = 12 if STRESS else 2
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda _: run_child(HELD_AT_EXIT, [*model_files, mode], env),
                                range(runs)))
    for result in results:
        assert result.returncode == 0, result.stderr
        assert result.stdout.split()[-2:] == ["leaving", "released"], result.stderr
        assert "Fatal" not in result.stderr and "fault" not in result.stderr, result.stderr
