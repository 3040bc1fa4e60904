"""ProcessorAsync and VadAsync: awaitable calls on the worker pool under each object's lock,
compared with the synchronous classes block by block. Jobs are held back and counted through
the test hooks' job probe, so no result depends on scheduling luck."""

import asyncio
import contextvars
import gc
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig, VadAsync
from support.presets import load_preset, write_preset

hooks = qor_sdk._testing
RATE, BLOCK = 48000, 480  # dfn-tiny (16 kHz native) at 48 kHz
VAD_RATE, HOP = 16000, 16  # dfn-vad-tiny
LIMIT = 20  # seconds a bounded wait for a condition may take before the test fails


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return load_preset(tmp_path_factory.mktemp("async"), "dfn-tiny")


@pytest.fixture(scope="module")
def vad_model(tmp_path_factory):
    return load_preset(tmp_path_factory.mktemp("async_vad"), "dfn-vad-tiny")


@pytest.fixture(autouse=True)
def probe():
    hooks.probe_reset()
    yield
    hooks.release_jobs()


def config(block=BLOCK, variable=False, rate=RATE):
    return ProcessorConfig(rate, block, variable)


def signal(count, seed=5):
    return np.random.default_rng(seed).uniform(-0.3, 0.3, count).astype(np.float32)


def blocks(x, size=BLOCK):
    return [x[i:i + size] for i in range(0, len(x), size)]


def sync_outputs(model, chunks, cfg=None):
    p = qor_sdk.Processor(model, cfg or config())
    return [p.process(c) for c in chunks]


def wait_until(condition):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


async def wait_until_async(condition):
    deadline = time.monotonic() + LIMIT
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.001)


# --- results equal to the synchronous classes ---------------------------------------------


@pytest.mark.asyncio
async def test_process_async_equals_processor_for_any_layout(model):
    base = signal(12 * BLOCK)
    # contiguous, reversed and strided views, each a block long
    chunks = [base[:BLOCK], base[::-1][:BLOCK], base[::2][:BLOCK], base[1::3][:BLOCK],
              base[5 * BLOCK:6 * BLOCK]]
    expected = sync_outputs(model, chunks)
    p = ProcessorAsync(model)
    assert await p.initialize_async(config()) is None
    for chunk, want in zip(chunks, expected):
        before = chunk.copy()
        out = await p.process_async(chunk)
        assert out.dtype == np.float32 and out.ndim == 1 and out.flags.c_contiguous
        assert out.flags.owndata is False and out.flags.writeable  # takes over the block
        np.testing.assert_array_equal(out, want)
        assert chunk.tobytes() == before.tobytes()


@pytest.mark.asyncio
async def test_vad_async_follows_vad_and_leaves_audio_alone(vad_model):
    x = signal(40 * HOP, seed=9)
    sync = qor_sdk.Vad(vad_model, ProcessorConfig(VAD_RATE, 4 * HOP))
    sync_context = sync.get_context()
    v = VadAsync(vad_model, ProcessorConfig(VAD_RATE, 4 * HOP))
    context = v.get_context()
    assert type(context) is qor_sdk.VadContext
    for chunk in blocks(x, 4 * HOP):
        before = chunk.copy()
        assert await v.process_async(chunk[::-1]) is None
        sync.process(chunk[::-1].copy())
        assert chunk.tobytes() == before.tobytes()
        assert context.raw_vad_probability() == sync_context.raw_vad_probability()
    # A block longer than the configured size fails on the awaitable; the object stays usable.
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        await v.process_async(signal(5 * HOP))
    assert await v.process_async(signal(4 * HOP)) is None


# --- the edge cases, one row each ----------------------------------------------------------


async def case_processor_before_initialisation(model, vad_model):
    for obj, audio in ((ProcessorAsync(model), signal(BLOCK)), (VadAsync(vad_model), signal(HOP))):
        with pytest.raises(qor_sdk.NotInitializedError):
            await obj.process_async(audio)
    assert hooks.probe_counts() == (0, 0)  # no core call


async def case_wrong_kind_or_configuration(model, vad_model):
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        ProcessorAsync(model, config(rate=4000))
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError):
        ProcessorAsync(vad_model)
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError):
        VadAsync(model)
    p = ProcessorAsync(model)
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        await p.initialize_async(config(rate=4000))


async def case_wrong_length_then_right(model, vad_model):
    p = ProcessorAsync(model, config())
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        await p.process_async(signal(BLOCK - 1))
    assert len(await p.process_async(signal(BLOCK))) == BLOCK
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        await p.process_async(np.zeros(0, np.float32))  # an empty block goes to the core too
    variable = ProcessorAsync(model, config(variable=True))
    out = await variable.process_async(np.zeros(0, np.float32))
    assert out.dtype == np.float32 and out.shape == (0,)


async def case_terminate_twice(model, vad_model):
    for obj in (ProcessorAsync(model), VadAsync(vad_model)):
        assert await obj.terminate_session_async() is None
        assert await obj.terminate_session_async() is None


async def case_argument_errors(model, vad_model):
    p = ProcessorAsync(model)
    with pytest.raises(TypeError):
        p.process_async(np.zeros(BLOCK, np.float64))
    with pytest.raises(TypeError):
        p.initialize_async("config")
    with pytest.raises(TypeError):
        VadAsync(vad_model).process_async([0.0])
    assert hooks.probe_counts() == (0, 0)


async def case_job_fault_reaches_the_future(model, vad_model):
    # A fault on a pool thread (a session termination the core refuses, say) must not end the
    # process: it becomes the bridge's own exception on the awaitable, an ordinary Exception
    # that names what failed, and the lock is freed.
    p = ProcessorAsync(model, config())
    hooks.fault_next_job("`qor_processor_terminate_session` failed.")
    try:
        await p.terminate_session_async()
    except Exception as error:  # noqa: BLE001 - the class must be caught as an Exception
        caught = error
    assert type(caught) is qor_sdk.AsyncTaskError
    assert str(caught) == caught.message == \
        "qor_sdk async task failed: `qor_processor_terminate_session` failed."
    assert len(await p.process_async(signal(BLOCK))) == BLOCK
    # A processing job's fault takes the same way.
    v = VadAsync(vad_model, ProcessorConfig(VAD_RATE, HOP))
    hooks.fault_next_job("broken job")
    with pytest.raises(qor_sdk.AsyncTaskError) as info:
        await v.process_async(signal(HOP))
    assert info.value.args == ("qor_sdk async task failed: broken job",)
    assert await v.process_async(signal(HOP)) is None


@pytest.mark.asyncio
@pytest.mark.parametrize("case", [v for k, v in dict(globals()).items() if k.startswith("case_")],
                         ids=lambda c: c.__name__[5:])
async def test_edge_cases(case, model, vad_model):
    await case(model, vad_model)


def test_no_running_loop_schedules_nothing(model, vad_model):
    p = ProcessorAsync(model, config())
    v = VadAsync(vad_model, ProcessorConfig(VAD_RATE, HOP))
    calls = [lambda: p.process_async(signal(BLOCK)), lambda: p.initialize_async(config()),
             p.terminate_session_async, lambda: v.process_async(signal(HOP)),
             lambda: v.initialize_async(ProcessorConfig(VAD_RATE, HOP)), v.terminate_session_async]
    hooks.probe_reset()  # after the constructors' initialisations
    for call in calls:
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    assert hooks.probe_counts() == (0, 0)
    # The blocking methods need no loop.
    assert type(p.get_context()) is qor_sdk.ProcessorContext


@pytest.mark.parametrize("cls, methods", [
    (ProcessorAsync, ["initialize_async", "process_async", "get_context", "get_energy_vad_context",
                      "terminate_session_async"]),
    (VadAsync, ["initialize_async", "process_async", "get_context", "terminate_session_async"]),
])
def test_text_signatures(cls, methods):
    assert cls.__text_signature__ == "(model, config=None, otel_config=None)"
    for name in methods:
        method = getattr(cls, name)
        takes = {"initialize_async": "($self, config)", "process_async": "($self, audio)"}
        assert method.__text_signature__ == takes.get(name, "($self)"), name
    assert hasattr(cls, "get_energy_vad_context") == (cls is ProcessorAsync)


# --- one object, many calls ----------------------------------------------------------------


@pytest.mark.asyncio
async def test_unawaited_calls_on_one_object_never_overlap_and_all_complete(model):
    p = ProcessorAsync(model, config())
    hooks.probe_reset()  # counts from after the constructor's initialisation
    chunks = blocks(signal(24 * BLOCK))
    outs = await asyncio.gather(*[p.process_async(c) for c in chunks])
    assert [len(o) for o in outs] == [BLOCK] * len(chunks)
    assert hooks.probe_counts() == (len(chunks), 1)
    # From several threads, each with its own loop, at once: the calls queue on the lock
    # instead of being refused.
    results = []

    def feed():
        async def main():
            return await asyncio.gather(*[p.process_async(c) for c in chunks[:4]])
        results.extend(asyncio.run(main()))

    threads = [threading.Thread(target=feed) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT)
    assert [len(o) for o in results] == [BLOCK] * 16
    assert hooks.probe_counts() == (len(chunks) + 16, 1)


async def _call(p, chunk):
    return await p.process_async(chunk)


@pytest.mark.asyncio
async def test_input_written_after_the_call_does_not_reach_the_block(model):
    x = signal(2 * BLOCK)
    expected = sync_outputs(model, blocks(x))
    p = ProcessorAsync(model, config())
    hooks.park_jobs(1)
    audio = x[:BLOCK].copy()
    pending = p.process_async(audio)
    await wait_until_async(lambda: hooks.parked_jobs() == 1)  # the core has not read it yet
    audio[:] = 1.0
    hooks.release_jobs()
    np.testing.assert_array_equal(await pending, expected[0])
    np.testing.assert_array_equal(await p.process_async(x[BLOCK:]), expected[1])


@pytest.mark.asyncio
async def test_cancelled_while_waiting_for_the_lock_makes_no_core_call(model):
    x = signal(3 * BLOCK)
    a, b, c = blocks(x)
    expected = sync_outputs(model, [a, c])  # b never reaches the core
    p = ProcessorAsync(model, config())
    hooks.probe_reset()
    hooks.park_jobs(1)
    first = p.process_async(a)
    await wait_until_async(lambda: hooks.parked_jobs() == 1)
    second = p.process_async(b)
    await wait_until_async(lambda: hooks.lock_waiters(p) == 1)
    second.cancel()
    await wait_until_async(lambda: hooks.lock_waiters(p) == 0)
    hooks.release_jobs()
    np.testing.assert_array_equal(await first, expected[0])
    with pytest.raises(asyncio.CancelledError):
        await second
    np.testing.assert_array_equal(await p.process_async(c), expected[1])
    assert hooks.probe_counts() == (2, 1)


@pytest.mark.asyncio
async def test_cancelled_after_the_hand_over_the_block_still_advances_the_stream(model):
    x = signal(2 * BLOCK)
    expected = sync_outputs(model, blocks(x))
    p = ProcessorAsync(model, config())
    hooks.probe_reset()
    hooks.park_jobs(1)
    first = p.process_async(x[:BLOCK])
    await wait_until_async(lambda: hooks.parked_jobs() == 1)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    hooks.release_jobs()
    # The next block sees the stream state that includes the cancelled one.
    np.testing.assert_array_equal(await p.process_async(x[BLOCK:]), expected[1])
    assert first.cancelled()
    assert hooks.probe_counts() == (2, 1)


@pytest.mark.asyncio
async def test_get_context_waits_for_calls_in_flight(model):
    p = ProcessorAsync(model, config())
    hooks.park_jobs(1)
    pending = p.process_async(signal(BLOCK))
    await wait_until_async(lambda: hooks.parked_jobs() == 1)
    # This thread blocks in get_context with the interpreter lock until the job lets go of the
    # lock; the release comes from a thread of the hooks once get_context waits.
    hooks.release_jobs_when_waited_for(p)
    context = p.get_context()
    assert hooks.parked_jobs() == 0
    energy = p.get_energy_vad_context()
    assert type(context) is qor_sdk.ProcessorContext and type(energy) is qor_sdk.EnergyVadContext
    assert len(await pending) == BLOCK
    assert context.get_audio_delay() >= 0


@pytest.mark.asyncio
async def test_releasing_the_object_with_calls_in_flight(model):
    x = signal(3 * BLOCK)
    expected = sync_outputs(model, blocks(x))
    p = ProcessorAsync(model, config())
    hooks.watch_record(p)
    hooks.park_jobs(1)
    pending = [p.process_async(c) for c in blocks(x)]
    await wait_until_async(lambda: hooks.parked_jobs() == 1)
    del p
    gc.collect()
    assert hooks.watched_records() == 1  # the calls keep the core processor
    hooks.release_jobs()
    outs = await asyncio.gather(*pending)
    assert sorted(o.tobytes() for o in outs) == sorted(e.tobytes() for e in expected)
    # Destroyed once the last job lets go of its lock guard, just after its reply.
    await wait_until_async(lambda: hooks.watched_records() == 0)


def test_closing_the_loop_mid_flight_reports_once_and_frees_the_future(model, capfd):
    p = ProcessorAsync(model, config())
    loop = asyncio.new_event_loop()
    hooks.park_jobs(1)

    async def start():
        return p.process_async(signal(BLOCK))

    future = loop.run_until_complete(start())
    wait_until(lambda: hooks.parked_jobs() == 1)
    watch = weakref.ref(future)
    loop.close()
    del future
    hooks.release_jobs()
    gc.collect()
    wait_until(lambda: watch() is None)  # the completion let go of it after reporting
    err = capfd.readouterr().err
    assert err.count("RuntimeError: Event loop is closed") == 1
    # Nothing was raised to anyone; the object goes on working on another loop.
    assert len(asyncio.run(_call(p, signal(BLOCK)))) == BLOCK


def test_undeliverable_completion_goes_to_the_excepthook_once(model, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "excepthook", lambda *info: seen.append(info))
    p = ProcessorAsync(model, config())
    loop = asyncio.new_event_loop()
    hooks.park_jobs(2)

    async def start():
        return [p.process_async(signal(BLOCK)) for _ in range(2)]

    futures = loop.run_until_complete(start())
    wait_until(lambda: hooks.parked_jobs() >= 1)
    loop.close()
    hooks.release_jobs()
    wait_until(lambda: len(seen) == 2)
    time.sleep(0.2)  # a second report of either future would come now
    assert [(kind, str(value)) for kind, value, _ in seen] == [(RuntimeError, "Event loop is closed")] * 2
    assert not any(f.done() for f in futures)


CONTEXT_VAR = contextvars.ContextVar("CONTEXT_VAR", default="unset")


class RecordingFuture(asyncio.Future):
    """Notes the context variable the completion runs with."""
    seen = None

    def set_result(self, result):
        self.seen = CONTEXT_VAR.get()
        super().set_result(result)

    def set_exception(self, exception):
        self.seen = CONTEXT_VAR.get()
        super().set_exception(exception)


class RecordingLoop(asyncio.SelectorEventLoop):
    """A loop whose futures note their completion's context, and that signals each callback
    another thread queues on it."""
    queued = None

    def create_future(self):
        return RecordingFuture(loop=self)

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        if self.queued is not None:
            self.queued.set()
        return handle


def run_on_recording_loop(coroutine):
    loop = RecordingLoop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def test_completions_run_in_the_calling_tasks_context(model, tmp_path):
    p = ProcessorAsync(model)

    async def main():
        CONTEXT_VAR.set("caller")
        failing = p.process_async(signal(BLOCK))  # not initialised yet
        with pytest.raises(qor_sdk.NotInitializedError):
            await failing
        await p.initialize_async(config())
        processed = p.process_async(signal(BLOCK))
        await processed
        # The variable changed after the call does not reach the copy taken at the call.
        later = p.process_async(signal(BLOCK))
        CONTEXT_VAR.set("changed")
        await later
        return failing.seen, processed.seen, later.seen

    assert run_on_recording_loop(main()) == ("caller", "caller", "caller")


def test_future_cancelled_after_its_completion_was_queued_logs_nothing(model, capfd):
    p = ProcessorAsync(model, config())

    async def main():
        loop = asyncio.get_running_loop()
        reported = []
        loop.set_exception_handler(lambda _, context: reported.append(context))
        loop.queued = threading.Event()
        future = p.process_async(signal(BLOCK))
        # The loop thread waits here, so the completion queued meanwhile runs after the cancel.
        assert loop.queued.wait(LIMIT)
        assert not future.done()
        future.cancel()
        await asyncio.sleep(0.05)
        return future, reported

    future, reported = run_on_recording_loop(main())
    assert future.cancelled()
    assert reported == []
    assert "InvalidStateError" not in capfd.readouterr().err


# --- whole processes -----------------------------------------------------------------------

STRESS = r"""
import asyncio, sys, numpy as np, qor_sdk
from qor_sdk import ProcessorAsync, VadAsync, Processor, Vad, ProcessorConfig
model, vad_model = qor_sdk.Model.from_file(sys.argv[1]), qor_sdk.Model.from_file(sys.argv[2])
OBJECTS, BLOCKS = 64, 200
PCFG, VCFG = ProcessorConfig(16000, 160), ProcessorConfig(16000, 64)

def stream(i, size):
    return np.random.default_rng(i).uniform(-0.3, 0.3, BLOCKS * size).astype(np.float32)

async def feed(i):
    if i % 2 == 0:
        obj, size = ProcessorAsync(model, PCFG), 160
    else:
        obj, size = VadAsync(vad_model, VCFG), 64
        context = obj.get_context()
    x, out = stream(i, size), []
    for k in range(BLOCKS):
        pending = obj.process_async(x[k * size:(k + 1) * size])
        if k % 50 == 0:
            # Blocks this loop thread, holding the interpreter lock, until the call in flight
            # lets go of the object's lock, while the other objects' calls go on.
            obj.get_context()
        result = await pending
        out.append(result if i % 2 == 0 else context.raw_vad_probability())
    return out

async def main():
    return await asyncio.gather(*[feed(i) for i in range(OBJECTS)])

results = asyncio.run(main())
for i, got in enumerate(results):
    if i % 2 == 0:
        p, size = Processor(model, PCFG), 160
        want = [p.process(b) for b in stream(i, size).reshape(BLOCKS, size)]
        assert all(np.array_equal(a, b) for a, b in zip(got, want)), i
    else:
        v, size = Vad(vad_model, VCFG), 64
        c = v.get_context()
        want = []
        for b in stream(i, size).reshape(BLOCKS, size):
            v.process(b)
            want.append(c.raw_vad_probability())
        assert got == want, i
print("ok", len(results))
"""


def run_child(code, args, env_changes, timeout):
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    env.pop("QOR_SDK_TEST_HOOKS", None)
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("async_files")
    return [write_preset(folder, name) for name in ("dfn-tiny", "dfn-vad-tiny")]


def test_many_objects_on_one_runtime_thread_equal_the_synchronous_classes(model_files):
    # One runtime worker, two pool threads, 64 objects with calls in flight and blocking context
    # requests from the loop thread: a wait cycle between the interpreter lock and an object's
    # lock would hang here until the time limit.
    result = run_child(STRESS, model_files,
                       {"QOR_NUM_RUNTIME_THREADS": "1", "QOR_NUM_THREADS": "2"}, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok", "64"]


WAIT_CYCLE = r"""
import asyncio, sys, time, numpy as np, qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
hooks = qor_sdk._testing
model = qor_sdk.Model.from_file(sys.argv[1])
CFG = ProcessorConfig(16000, 160)

async def main():
    others = [ProcessorAsync(model, CFG) for _ in range(16)]
    target = ProcessorAsync(model, CFG)
    hooks.park_jobs(1)
    first = target.process_async(np.zeros(160, np.float32))
    while hooks.parked_jobs() != 1:
        await asyncio.sleep(0.001)
    second = target.process_async(np.zeros(160, np.float32))
    while hooks.lock_waiters(target) != 1:
        await asyncio.sleep(0.001)
    # Completions of these need the interpreter lock while this thread holds it.
    busy = [o.process_async(np.zeros(160, np.float32)) for o in others for _ in range(4)]
    # Waiting behind `second`, which the runtime's only worker must hand to the pool once
    # `first` lets go; released from a thread of the hooks once this call waits too.
    hooks.release_jobs_when_waited_for(target, 2)
    context = target.get_context()
    await asyncio.gather(first, second, *busy)
    return type(context).__name__

print(asyncio.run(main()))
"""


def test_blocking_context_request_behind_a_queued_call_on_one_runtime_worker(model_files):
    result = run_child(WAIT_CYCLE, model_files[:1],
                       {"QOR_NUM_RUNTIME_THREADS": "1", "QOR_NUM_THREADS": "2",
                        "QOR_SDK_TEST_HOOKS": "1"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ProcessorContext"]


EXIT = r"""
import asyncio, sys, numpy as np, qor_sdk
from qor_sdk import ProcessorAsync, VadAsync, ProcessorConfig
model, vad_model = qor_sdk.Model.from_file(sys.argv[1]), qor_sdk.Model.from_file(sys.argv[2])
objects = [ProcessorAsync(model, ProcessorConfig(16000, 160)) for _ in range(4)]
objects += [VadAsync(vad_model, ProcessorConfig(16000, 64)) for _ in range(4)]

async def main():
    pending = []
    for k in range(50):
        for i, obj in enumerate(objects):
            pending.append(obj.process_async(np.zeros(160 if i < 4 else 64, np.float32)))
    await pending[0]
    return pending  # the rest still in flight when the loop and then the interpreter end

keep = asyncio.run(main())
del objects
if sys.argv[3] == "shutdown-first":
    import atexit
    atexit._run_exitfuncs()
    try:
        ProcessorAsync(model).process_async(np.zeros(160, np.float32))
    except RuntimeError as e:
        print(e)
print("leaving")
"""


@pytest.mark.parametrize("mode", ["exit", "shutdown-first"])
def test_process_exit_with_calls_in_flight_is_clean(model_files, mode):
    result = run_child(EXIT, [*model_files, mode], {"QOR_NUM_THREADS": "2"}, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "leaving"
    if mode == "shutdown-first":
        # After the runtime is gone, asynchronous calls are refused.
        assert lines[0] == "The async runtime has been shut down"
    # Completions for the closed loop are reported, one each; nothing else is.
    err = result.stderr
    assert err.count("Traceback") == err.count("RuntimeError: Event loop is closed"), err
    assert "fault" not in err


REFUSING_LOOP = r"""
import asyncio, io, sys, time, numpy as np, qor_sdk
from qor_sdk import ProcessorAsync, ProcessorConfig
model = qor_sdk.Model.from_file(sys.argv[1])
seen = []
sys.excepthook = lambda *info: seen.append(info)  # not called: the report is all it gets

class RefusingLoop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, *args, **kwargs):
        raise SystemExit(3)

p = ProcessorAsync(model, ProcessorConfig(16000, 160))

async def start():
    return p.process_async(np.zeros(160, np.float32))

real_stderr, sys.stderr = sys.stderr, io.StringIO()
future = RefusingLoop().run_until_complete(start())
deadline = time.monotonic() + 20
while "SystemExit: 3" not in sys.stderr.getvalue() and time.monotonic() < deadline:
    time.sleep(0.01)
report, sys.stderr = sys.stderr.getvalue(), real_stderr
sys.stderr.write(report)
print("alive", future.done(), len(seen))
"""


def test_loop_refusing_with_system_exit_leaves_the_process_running(model_files):
    # The error printer ends the process for a SystemExit; an undeliverable completion is only
    # reported, whatever the loop raised.
    result = run_child(REFUSING_LOOP, model_files[:1], {}, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["alive", "False", "0"]
    assert result.stderr.count("SystemExit: 3") == 1, result.stderr
