"""ProcessorAsync and VadAsync through process events: pool threads finishing their replies after
the runtime is gone, and the report of an undeliverable completion meeting an exiting
sys.excepthook or a fork.

Every scenario runs in bounded child processes with the test hooks (support/process_runs.py);
QOR_TEST_STRESS=1 repeats the exit scenarios more often.
"""

import pytest

from support.presets import write_preset
from support.process_runs import (FREED_MEMORY_FILLED, hooked_environment, repeats, run_child,
                                  run_children)


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("async_events")
    return [write_preset(folder, name) for name in ("dfn-tiny", "dfn-vad-tiny")]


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
    # The released completions run now, while the process still lives: wait for their end.
    deadline = time.monotonic() + 20
    while hooks.held_pool_completions() or not hooks.worker_pool_idle():
        assert time.monotonic() < deadline, "the released completions did not end"
        time.sleep(0.001)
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
    # Also when the suite runs with SIGINT ignored, as a background job does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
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
    env = hooked_environment(QOR_NUM_THREADS="2", GLIBC_TUNABLES=FREED_MEMORY_FILLED)
    results = run_children(HELD_AT_EXIT, [[*model_files, mode]] * repeats(2, 12), env)
    for result in results:
        assert result.returncode == 0, result.stderr
        assert result.stdout.split()[-2:] == ["leaving", "released"], result.stderr
        assert "Fatal" not in result.stderr and "fault" not in result.stderr, result.stderr


# --- the report of an undeliverable completion -----------------------------------------------

# The completion of a call comes after its loop has closed, so it goes to the report.
UNDELIVERABLE = r"""
import asyncio, sys, time
import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
hooks = qor_sdk._testing
model = qor_sdk.Model.from_file(sys.argv[1])

def undeliverable():
    p = ProcessorAsync(model, ProcessorConfig(16000, 160))
    loop = asyncio.new_event_loop()
    hooks.park_jobs(1)
    async def start():
        return p.process_async(np.zeros(160, np.float32))
    future = loop.run_until_complete(start())
    deadline = time.monotonic() + 20
    while hooks.parked_jobs() != 1:
        assert time.monotonic() < deadline, "the job did not start"
        time.sleep(0.001)
    loop.close()
    hooks.release_jobs()
    return future
"""

EXITING_HOOK = UNDELIVERABLE + r"""
import atexit, threading
raised = {"SystemExit": SystemExit(7), "ValueError": ValueError("broken hook")}[sys.argv[2]]
unraisable = threading.Event()

def log_then_raise(kind, value, tb):
    print("hook:", kind.__name__, value, flush=True)
    raise raised

def note_unraisable(info):
    print("unraisable:", info.exc_type.__name__, info.exc_value,
          getattr(info.object, "__name__", info.object), flush=True)
    unraisable.set()

sys.excepthook = log_then_raise
sys.unraisablehook = note_unraisable
atexit.register(print, "atexit", flush=True)
keep = undeliverable()
assert unraisable.wait(10), "nothing reached sys.unraisablehook"
print("main ends", flush=True)
"""


@pytest.mark.parametrize("raised, shown", [("SystemExit", "7"), ("ValueError", "broken hook")])
def test_exception_raised_by_the_excepthook_goes_to_the_unraisable_hook(model_files, raised,
                                                                        shown):
    # A "log, then exit" hook: its SystemExit neither ends the interpreter from the runtime
    # thread nor sets the exit status; the main thread ends the process as usual, once.
    result = run_child(EXITING_HOOK, [model_files[0], raised], hooked_environment())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "hook: RuntimeError Event loop is closed",
        f"unraisable: {raised} {shown} log_then_raise",
        "main ends",
        "atexit",
    ], result.stderr


# The parent forks while one of its runtime threads is inside the excepthook; the child makes a
# report of its own and exits. The parent bounds its wait for the child and kills a hung one.
FORK_IN_REPORT = UNDELIVERABLE + r"""
import os, signal, threading
parent = os.getpid()
in_hook, leave_hook, child_reported = threading.Event(), threading.Event(), threading.Event()

def hook(kind, value, tb):
    if os.getpid() == parent:
        in_hook.set()
        leave_hook.wait(20)
    else:
        child_reported.set()
    print("report in", "parent" if os.getpid() == parent else "child", kind.__name__, value,
          flush=True)

sys.excepthook = hook
keep = undeliverable()
assert in_hook.wait(20), "no report began"
pid = os.fork()
if pid == 0:
    keep = undeliverable()
    if not child_reported.wait(5):
        print("the child's report never came", flush=True)
else:
    leave_hook.set()
    deadline = time.monotonic() + 15
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
    else:
        print("child exit", os.waitstatus_to_exitcode(done[1]), flush=True)
"""


def test_fork_while_a_report_runs_leaves_the_child_free_to_report_and_exit(model_files):
    result = run_child(FORK_IN_REPORT, [model_files[0]], hooked_environment())
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == [
        "child exit 0",
        "report in child RuntimeError Event loop is closed",
        "report in parent RuntimeError Event loop is closed",
    ], result.stderr
