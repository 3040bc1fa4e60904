"""The asynchronous classes at interpreter exit: a thread that the interpreter ends inside a call
of the module, a call that took the runtime as shutdown_runtime frees it, and the awaitables
that shutdown leaves uncompleted.

Every scenario runs in bounded child processes with the test hooks (support/process_runs.py);
QOR_TEST_STRESS=1 repeats the racy ones more often.
"""

import pytest

from support.presets import write_preset
from support.process_runs import FREED_MEMORY_FILLED, hooked_environment, repeats, run_children

# A child that hangs is stopped after this long; a clean exit takes well under a second.
CHILD_LIMIT = 30


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    return write_preset(tmp_path_factory.mktemp("async_finalisation"), "dfn-tiny")


def runs_of(script, args, runs):
    env = hooked_environment(GLIBC_TUNABLES=FREED_MEMORY_FILLED)
    return run_children(script, [args] * runs, env, CHILD_LIMIT)


def assert_clean_exits(results, last_line="leaving"):
    for result in results:
        stderr = result.stderr
        assert result.returncode == 0, stderr[-3000:]
        assert result.stdout.splitlines()[-1:] == [last_line], stderr[-3000:]
        assert "Fatal" not in stderr and "terminate" not in stderr, stderr[-3000:]


# --- the interpreter ends a thread inside a call ----------------------------------------------

# A daemon thread's call is inside the loop's create_future when the interpreter starts to
# finalise; the thread is ended there, at its next take of the interpreter lock: in the loop's
# own Python code, or in the finaliser of the future that the failing call releases.
ENDED_IN_A_CALL = r"""
import asyncio, atexit, sys, threading, time
shut_down = threading.Event()
# Registered before the module registers shutdown_runtime, so it runs after it.
atexit.register(shut_down.set)

import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
p = ProcessorAsync(qor_sdk.Model.from_file(sys.argv[1]), ProcessorConfig(16000, 160))
mode = sys.argv[2]
in_call = threading.Event()

def until_finalising():
    # Gives the interpreter lock up until the interpreter finalises: taking it back then ends
    # this thread, here.
    while not sys.is_finalizing():
        time.sleep(0.001)

class Refused(asyncio.Future):
    def add_done_callback(self, *args, **kwargs):
        raise RuntimeError("refused")  # the call fails holding the future's last reference
    def __del__(self):
        until_finalising()

class LateLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        in_call.set()
        shut_down.wait(20)
        if mode == "finaliser":
            return Refused(loop=self)
        until_finalising()
        return super().create_future()

async def one():
    p.process_async(np.zeros(160, np.float32))

threading.Thread(target=LateLoop().run_until_complete, args=(one(),), daemon=True).start()
assert in_call.wait(30)
print("leaving", flush=True)
"""


# A daemon thread's loop floods calls while the main thread ends: their futures carry
# done-callbacks whose finalisers give the interpreter lock up, or the loop's create_future
# does a little Python work of its own.
FLOOD_AT_EXIT = r"""
import asyncio, sys, threading, time
import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
model = qor_sdk.Model.from_file(sys.argv[1])
objects = [ProcessorAsync(model, ProcessorConfig(16000, 160)) for _ in range(4)]

class Callback:
    def __call__(self, future):
        pass
    def __del__(self):
        time.sleep(0)

class BusyLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        time.sleep(0)
        return super().create_future()

started = threading.Event()

async def flood():
    block = np.zeros(160, np.float32)
    while True:
        for p in objects:
            try:
                p.process_async(block).add_done_callback(Callback())
            except RuntimeError:
                pass  # the runtime has been shut down
        started.set()
        await asyncio.sleep(0)

loop = BusyLoop() if sys.argv[2] == "busy-loop" else asyncio.new_event_loop()
threading.Thread(target=loop.run_until_complete, args=(flood(),), daemon=True).start()
assert started.wait(30)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("script, mode, runs", [
    (ENDED_IN_A_CALL, "python-code", 4),
    (ENDED_IN_A_CALL, "finaliser", 4),
    # Racy: where the thread is ended is left to chance, so these repeat more.
    (FLOOD_AT_EXIT, "finalising-callbacks", 24),
    (FLOOD_AT_EXIT, "busy-loop", 24),
], ids=["ended-in-python-code", "ended-in-a-finaliser", "flood-finalising-callbacks",
        "flood-busy-loop"])
def test_a_thread_the_interpreter_ends_inside_a_call_passes_through_the_module(
        model_file, script, mode, runs):
    assert_clean_exits(runs_of(script, [model_file, mode], repeats(runs, runs * 2)))


# --- a call that took the runtime as shutdown frees it ---------------------------------------

# The call has taken the runtime and is inside the loop's create_future while shutdown_runtime
# runs to its end; then the call goes on.
TOOK_THE_RUNTIME = r"""
import asyncio, atexit, sys, threading
done, shut_down = threading.Event(), threading.Event()
def after_shutdown():
    # Registered before the module registers shutdown_runtime, so it runs after it.
    shut_down.set()
    if not done.wait(20):
        print("the call did not end", flush=True)
atexit.register(after_shutdown)

import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
p = ProcessorAsync(qor_sdk.Model.from_file(sys.argv[1]), ProcessorConfig(16000, 160))
in_call = threading.Event()

class LateLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        in_call.set()
        shut_down.wait(20)
        return super().create_future()

async def one():
    try:
        p.process_async(np.zeros(160, np.float32))
        print("spawned", flush=True)
    except RuntimeError as error:
        print("refused:", error, flush=True)
    finally:
        done.set()

threading.Thread(target=LateLoop().run_until_complete, args=(one(),), daemon=True).start()
assert in_call.wait(30)
print("leaving", flush=True)
"""


def test_a_call_that_took_the_runtime_is_refused_once_shutdown_freed_it(model_file):
    results = runs_of(TOOK_THE_RUNTIME, [model_file], repeats(2, 4))
    assert_clean_exits(results, "refused: The async runtime has been shut down")


# --- awaitables that shutdown leaves uncompleted ---------------------------------------------

# A daemon thread's loop has calls in flight (the first one parked in the pool, the others
# waiting for the object's lock) in tasks that nothing else references, and logs as it goes
# through a slow handler. The interpreter ends the thread while it holds the handler's lock;
# a task finalised after that would log "Task was destroyed but it is pending!" and wait for
# that lock for ever.
LOGGING_DAEMON_LOOP = r"""
import asyncio, gc, logging, sys, threading, time
# Only the interpreter's final collection finds what shutdown_runtime let go of: an earlier one
# would finalise it while the daemon thread still runs, and the report would not wait.
gc.disable()
import numpy as np
import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
hooks = qor_sdk._testing
p = ProcessorAsync(qor_sdk.Model.from_file(sys.argv[1]), ProcessorConfig(16000, 160))

class SlowSink(logging.Handler):
    def emit(self, record):
        time.sleep(0.01)  # a slow sink: the handler's lock is held meanwhile

logging.getLogger().addHandler(SlowSink())
ready = threading.Event()

async def call():
    try:
        await p.process_async(np.zeros(160, np.float32))
    except Exception as error:
        logging.error("call failed: %r", error)

async def serve():
    hooks.park_jobs(1)
    loop = asyncio.get_running_loop()
    for _ in range(20):
        loop.create_task(call())  # fire and forget
    while hooks.parked_jobs() != 1:
        await asyncio.sleep(0.001)
    ready.set()
    while True:
        logging.error("waiting")
        await asyncio.sleep(0)

threading.Thread(target=asyncio.run, args=(serve(),), daemon=True).start()
assert ready.wait(30)
print("leaving", flush=True)
"""


def test_exit_with_a_logging_daemon_loop_and_calls_in_flight_does_not_hang(model_file):
    assert_clean_exits(runs_of(LOGGING_DAEMON_LOOP, [model_file], repeats(16, 40)))


# --- a child forked from a thread that then ends ---------------------------------------------

# The parent has made asynchronous calls; a thread that is not the main one forks, and the child
# makes its own (runtime workers, a blocking thread and the worker pool; no telemetry session),
# then ends that thread, the only one that runs Python there. The parent bounds its wait.
FORKED_FROM_A_THREAD = r"""
import asyncio, os, signal, sys, threading, time
import qor_sdk
from qor_sdk import Model, ModelDownloadError
hooks = qor_sdk._testing
hooks.set_download_server("https://127.0.0.1:9/", "/nonexistent/ca.pem")
ending, children = sys.argv[1], []

async def calls():
    try:
        await Model.download_async("m", "/nonexistent/qor")
    except ModelDownloadError:
        pass
    hooks.worker_pool_threads()

asyncio.run(calls())

def fork_and_end():
    pid = os.fork()
    if pid == 0:
        asyncio.run(calls())
        if ending == "sys.exit":
            sys.exit(0)
        return
    children.append(pid)

side = threading.Thread(target=fork_and_end)
side.start()
side.join()
deadline = time.monotonic() + 15
while (done := os.waitpid(children[0], os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if done[0] == 0:
    os.kill(children[0], signal.SIGKILL)
    os.waitpid(children[0], 0)
    print("child hung", flush=True)
else:
    print("child exit", os.waitstatus_to_exitcode(done[1]), flush=True)
"""


@pytest.mark.parametrize("ending", ["return", "sys.exit"])
def test_child_forked_from_a_thread_exits_once_that_thread_ends(ending):
    results = runs_of(FORKED_FROM_A_THREAD, [ending], repeats(2, 4))
    assert_clean_exits(results, "child exit 0")
