"""Methods that run without the interpreter lock: a failure of their work is raised only once the
lock is back, running out of memory is MemoryError, and a daemon thread whose call fails while
the interpreter finalises ends quietly instead of aborting the process."""

import functools
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qor_sdk
from support.presets import write_preset

hooks = qor_sdk._testing

# A read-only view of one sample repeated 2^46 times: it takes no memory, but a contiguous copy
# of it would need 256 TiB, more than any address space holds.
HUGE = 1 << 46


def huge_strided():
    return np.broadcast_to(np.float32(0.5), (HUGE,))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("lock-release")
    return {name: write_preset(directory, name)
            for name in ("dfn-tiny", "dfn-vad-tiny", "observability-unet-tiny")}


# Each row: the method, a setup that makes the call, whether the failure is injected, and the
# exception the call raises in a living interpreter. Calls marked injected cannot fail
# with valid arguments; the test hook makes their work fail as an allocation would. The calls
# are bound methods or partials, never lambdas: a lambda's globals (held by the running
# thread) would keep the main module's namespace, and with it the finaliser below, alive
# through finalisation.
METHODS = {
    "Processor.process": ("""
        p = qor_sdk.Processor(model("dfn-tiny"), qor_sdk.ProcessorConfig(48000, 480))
        call = partial(p.process, np.zeros(7, np.float32))  # wrong block length
        """, False, qor_sdk.AudioConfigMismatchError),
    "Processor.terminate_session": ("""
        p = qor_sdk.Processor(model("dfn-tiny"))
        call = p.terminate_session
        """, True, MemoryError),
    "Vad.process": ("""
        v = qor_sdk.Vad(model("dfn-vad-tiny"), qor_sdk.ProcessorConfig(16000, 160))
        call = partial(v.process, huge)  # the gathered copy cannot be allocated
        """, False, MemoryError),
    "Vad.terminate_session": ("""
        v = qor_sdk.Vad(model("dfn-vad-tiny"))
        call = v.terminate_session
        """, True, MemoryError),
    "Collector.buffer": ("""
        c, a = qor_sdk.analyzer_pair(model("observability-unet-tiny"))
        call = partial(c.buffer, np.zeros(160, np.float32))  # never initialised
        """, False, qor_sdk.NotInitializedError),
    "Analyzer.analyze_buffered": ("""
        c, a = qor_sdk.analyzer_pair(model("observability-unet-tiny"))
        call = a.analyze_buffered  # nothing buffered: no usable window
        """, False, qor_sdk.InternalError),
    "Analyzer.terminate_session": ("""
        c, a = qor_sdk.analyzer_pair(model("observability-unet-tiny"))
        call = a.terminate_session
        """, True, MemoryError),
    "FileAnalyzer.analyze": ("""
        f = qor_sdk.FileAnalyzer(model("observability-unet-tiny"))
        call = partial(f.analyze, np.zeros(16, np.float32), 0)  # sample rate 0
        """, False, qor_sdk.AudioConfigUnsupportedError),
    "Model.download": ("""
        call = partial(qor_sdk.Model.download, "m", paths["dfn-tiny"] + ".d")
        """, True, MemoryError),
}

CHILD = """
import json, sys, threading, time
from functools import partial
import numpy as np
import qor_sdk
hooks = qor_sdk._testing
paths = json.loads(sys.argv[1])
model = lambda name: qor_sdk.Model.from_file(paths[name])
huge = np.broadcast_to(np.float32(0.5), (1 << 46,))
{setup}
hooks.park_next_unlocked({injected})
threading.Thread(target=call, daemon=True).start()
assert hooks.wait_held(10.0), "the call did not reach its work"
class OpenAtTeardown:
    def __init__(self):
        self.open, self.sleep = hooks.open_gate, time.sleep
    def __del__(self):
        # Runs while the interpreter finalises: the woken call fails and takes the lock back,
        # and the interpreter ends its thread with a forced unwind.
        self.open()
        self.sleep(0.5)
keeper = OpenAtTeardown()
print("exiting", flush=True)
"""


@pytest.mark.parametrize("method", sorted(METHODS))
def test_daemon_call_failing_while_the_interpreter_finalises_ends_quietly(models, method):
    setup, injected, _ = METHODS[method]
    code = CHILD.format(setup=textwrap.dedent(setup).strip(), injected=injected)
    paths = {name: str(path) for name, path in models.items()}
    env = dict(os.environ, QOR_SDK_TEST_HOOKS="1")
    result = subprocess.run([sys.executable, "-c", code, json.dumps(paths)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert "terminate called" not in result.stderr
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"


@pytest.mark.parametrize("method", sorted(METHODS))
def test_failure_of_the_work_is_raised_after_the_lock_is_back(models, method):
    setup, injected, error = METHODS[method]
    paths = {name: str(path) for name, path in models.items()}
    scope = {"qor_sdk": qor_sdk, "np": np, "partial": functools.partial, "paths": paths,
             "model": lambda name: qor_sdk.Model.from_file(paths[name]), "huge": huge_strided()}
    exec(textwrap.dedent(setup), scope)
    hooks.park_next_unlocked(injected)
    hooks.open_gate()  # opened before the call: the parked work goes on at once
    with pytest.raises(error):
        scope["call"]()


@pytest.mark.parametrize("make", [
    lambda m: (lambda a: qor_sdk.Processor(m("dfn-tiny"), qor_sdk.ProcessorConfig(48000, 480)).process(a)),
    lambda m: (lambda a: qor_sdk.Vad(m("dfn-vad-tiny"), qor_sdk.ProcessorConfig(16000, 160)).process(a)),
    lambda m: (lambda a: collector(m).buffer(a)),
    lambda m: (lambda a: qor_sdk.FileAnalyzer(m("observability-unet-tiny")).analyze(a, 16000)),
], ids=["Processor.process", "Vad.process", "Collector.buffer", "FileAnalyzer.analyze"])
def test_array_too_large_to_copy_raises_memory_error(models, make):
    call = make(lambda name: qor_sdk.Model.from_file(str(models[name])))
    with pytest.raises(MemoryError):
        call(huge_strided())


def collector(model):
    c, _ = qor_sdk.analyzer_pair(model("observability-unet-tiny"))
    c.initialize(qor_sdk.ProcessorConfig(16000, 160))
    return c
