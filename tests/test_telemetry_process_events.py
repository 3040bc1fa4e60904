"""Usage-metrics export through process events: exit with exports in flight, another thread
changing the environment while exporting sessions come and go, the bound of the final flush
at a collector that never answers, the wait for it at the end of the last session (other
threads go on, Ctrl-C ends it, exit may come during it), and a child forked from another
thread than the main one, which must end when that thread does.

Every scenario runs in bounded child processes, against the test collector on 127.0.0.1.
QOR_TEST_STRESS=1 runs the long repeats (support/process_runs.py).
"""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

from support.artifact_server import make_test_ca
from support.child_code import SIGNAL_HANDLERS, TICKER
from support.presets import write_preset
from support.process_runs import Child, failures, repeats, run_child, run_children

COLLECTOR = Path(__file__).parent / "support" / "otlp_collector.py"


class Collector:
    """The test OTLP collector in a child process; its output is read as it comes (a full pipe
    would stop it) and counted by line kind."""

    def __init__(self, *args):
        # The fixtures stop it; the stress runs outlast the collector's default lifetime.
        self.process = subprocess.Popen([sys.executable, str(COLLECTOR), "--lifetime", "3600", *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.counts = Counter()
        self.port = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.wait_for("PORT", 1, 60), "the collector did not start"

    def _read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split("\t")
            with self.changed:
                if fields[0] == "PORT":
                    self.port = int(fields[1])
                self.counts[fields[0]] += 1
                self.changed.notify_all()

    def count(self, tag):
        return self.counts[tag]

    def wait_for(self, tag, count, limit):
        with self.changed:
            return self.changed.wait_for(lambda: self.count(tag) >= count, timeout=limit)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    return str(write_preset(tmp_path_factory.mktemp("telemetry_events"), "dfn-tiny"))


@pytest.fixture(scope="module")
def untrusted_tls_collector(tmp_path_factory):
    # A private authority the built-in roots do not hold: every handshake fails at the client.
    folder = tmp_path_factory.mktemp("telemetry_pki")
    make_test_ca(folder)
    collector = Collector("--cert", str(folder / "server.pem"), "--key", str(folder / "server.key"))
    yield collector
    collector.stop()


@pytest.fixture(scope="module")
def silent_collector():
    collector = Collector("--mode", "silent")
    yield collector
    collector.stop()


@pytest.fixture(scope="module")
def answering_collector():
    collector = Collector()
    yield collector
    collector.stop()


def child_environment(endpoint, **more):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OTEL_") and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "qor_sdk_test_hooks")}
    env.update(QOR_SDK_OTEL_ENABLE="1", OTEL_EXPORTER_OTLP_ENDPOINT=endpoint, **more)
    return env


# --- exit with exports in flight -------------------------------------------------------------

def failed_exits(script, model_file, env, delays):
    """Runs `script` once per delay, each bounded; returns the exit status and the end of
    stderr of every child that did not exit cleanly."""
    return failures(run_children(script, [[model_file, delay] for delay in delays], env=env))


# Eight processors exporting every millisecond on a daemon thread; the main thread ends after
# the given delay, so the interpreter exits while the telemetry thread is in a handshake,
# loading roots, waiting for a collector or between requests.
EXIT_WHILE_EXPORTING = r"""
import sys, threading, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
model = Model.from_file(sys.argv[1])
def run():
    processors = [Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 1))
                  for _ in range(8)]
    block = np.zeros(160, np.float32)
    while True:
        for p in processors:
            p.process(block)
threading.Thread(target=run, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("transport", ["https-handshake-fails", "http-silent", "http-answering"])
def test_exit_while_exports_run_never_crashes(model_file, transport, untrusted_tls_collector,
                                             silent_collector, answering_collector):
    collector = {"https-handshake-fails": untrusted_tls_collector,
                 "http-silent": silent_collector, "http-answering": answering_collector}[transport]
    scheme = transport.split("-")[0]
    env = child_environment(f"{scheme}://127.0.0.1:{collector.port}")
    runs = repeats(12, 200)
    delays = random.Random(41).choices([0.0, 0.005, 0.01, 0.02, 0.03, 0.05], k=runs)

    failed = failed_exits(EXIT_WHILE_EXPORTING, model_file, env, delays)
    assert not failed, f"{len(failed)} of {runs} exits failed: {failed[:3]}"


# --- the environment changing beside exporting sessions --------------------------------------

# One thread adds, changes and removes variables as fast as it can, so the process's variable
# table is moved again and again; among them are the exporter's headers and the hosts that
# bypass a proxy, which the export reads (values that leave the export's course unchanged).
# Meanwhile eight exporting processors are created, used and ended in a loop.
ENVIRONMENT_CHURN = r"""
import os, sys, threading, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
model = Model.from_file(sys.argv[1])
until = time.monotonic() + float(sys.argv[2])
stop = threading.Event()
def churn():
    names = [f"QOR_CHURN_{i}" for i in range(64)]
    values = {"no_proxy": "127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
              "OTEL_EXPORTER_OTLP_HEADERS": "x-churn=1"}
    i = 0
    while not stop.is_set():
        name = names[i % len(names)]
        os.environ[name] = "x" * (i % 50)
        del os.environ[name]
        if i % 7 == 0:
            for key, value in values.items():
                os.environ[key] = value
                if i % 2:
                    del os.environ[key]
        i += 1
thread = threading.Thread(target=churn)
thread.start()
block = np.zeros(160, np.float32)
rounds = 0
while time.monotonic() < until:
    processors = [Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 1))
                  for _ in range(8)]
    for _ in range(5):
        for p in processors:
            p.process(block)
        time.sleep(0.002)
    for p in processors:
        p.terminate_session()
    del processors
    rounds += 1
stop.set()
thread.join()
print("ok", rounds)
"""


def test_environment_changes_beside_exporting_sessions_are_survived(model_file,
                                                                    answering_collector):
    seconds = repeats(4, 60)
    env = child_environment(f"http://127.0.0.1:{answering_collector.port}")
    result = run_child(ENVIRONMENT_CHURN, [model_file, seconds], env=env, timeout=seconds + 120)
    assert result.returncode == 0, result.stderr[-2000:]
    words = result.stdout.split()
    assert words[0] == "ok" and int(words[1]) > 0, result.stdout
    assert answering_collector.count("REQUEST") > 0


# --- the final flush at a collector that never answers ---------------------------------------

# The processor's first export hangs at the silent collector; once the parent has seen it
# arrive, terminating the session (the last of the process) runs the final flush: the cut
# batch sent again and a fresh one, both to a collector that never answers.
FINAL_FLUSH = r"""
import sys, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
processor = Processor(Model.from_file(sys.argv[1]), ProcessorConfig(16000, 160),
                      OtelConfig(True, None, 0))
processor.process(np.zeros(160, np.float32))
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
processor.terminate_session()
print("took", time.monotonic() - start, flush=True)
"""


def test_final_flush_at_a_silent_collector_ends_within_one_time_out(model_file):
    # A collector of its own: the requests it counts are this test's alone. The two requests of
    # the flush share one time-out of 3 s: the bound tells one time-out from two.
    silent = Collector("--mode", "silent")
    env = child_environment(f"http://127.0.0.1:{silent.port}", OTEL_EXPORTER_OTLP_TIMEOUT="3000")
    try:
        with Child(FINAL_FLUSH, [model_file], env) as child:
            assert child.line() == "ready"
            # The first export is under way (and will never be answered).
            assert silent.wait_for("REQUEST", 1, 60)
            child.send("go")
            took = float(child.line().split()[1])
            assert child.wait() == 0
        # The flush did reach the collector again: the limit cut a request that was sent.
        assert silent.wait_for("REQUEST", 2, 10)
    finally:
        silent.stop()
    assert took < 4.5, f"the last terminate took {took:.2f} s"


# --- the wait of the last release, and Ctrl-C during the final wait --------------------------

# Releasing the last exporting object owes the wait for its final export, which at a silent
# collector lasts the export time-out. A thread that ticks every 20 ms measures its longest gap
# meanwhile: the wait must leave the interpreter to the other threads.
RELEASE_WHILE_TICKING = TICKER + r"""
import asyncio, sys, time
import numpy as np
import qor_sdk
from qor_sdk import Model, OtelConfig, ProcessorConfig
kind, path = sys.argv[1], sys.argv[2]
model = Model.from_file(path)
otel = OtelConfig(True, None, 0)
if kind == "Processor":
    obj = qor_sdk.Processor(model, ProcessorConfig(16000, 160), otel)
    obj.process(np.zeros(160, np.float32))
elif kind == "Vad":
    obj = qor_sdk.Vad(model, ProcessorConfig(16000, 16), otel)
    obj.process(np.zeros(16, np.float32))
else:
    obj = getattr(qor_sdk, kind)(model, ProcessorConfig(16000, 160), otel)
    async def process():
        await obj.process_async(np.zeros(160, np.float32))
    asyncio.run(process())
ticker.start()
time.sleep(0.1)
start = time.monotonic()
del obj
took = time.monotonic() - start
stop.set()
ticker.join()
print("took", took, "gap", worst[0], flush=True)
"""

# The classes whose sessions export (an analyzer pair's never does).
RELEASE_CASES = {"Processor": "dfn-tiny", "Vad": "dfn-vad-tiny", "ProcessorAsync": "dfn-tiny",
                 "VadAsync": "dfn-vad-tiny"}


@pytest.fixture(scope="module")
def release_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("telemetry_release")
    return {name: str(write_preset(folder, name)) for name in set(RELEASE_CASES.values())}


def test_last_release_waits_for_the_final_export_without_the_interpreter_lock(release_models,
                                                                             silent_collector):
    env = child_environment(f"http://127.0.0.1:{silent_collector.port}",
                            OTEL_EXPORTER_OTLP_TIMEOUT="3000")

    results = run_children(RELEASE_WHILE_TICKING,
                           [[kind, release_models[RELEASE_CASES[kind]]] for kind in RELEASE_CASES],
                           env=env)
    outcomes = []
    for kind, result in zip(RELEASE_CASES, results):
        assert result.returncode == 0, f"{kind}: {result.stderr[-2000:]}"
        words = result.stdout.split()
        outcomes.append((kind, float(words[1]), float(words[3])))
    # The release still waits for the final export (cut at the time-out)...
    assert all(took > 2.0 for _, took, _ in outcomes), outcomes
    # ...while the other thread goes on ticking: a wait that held the interpreter lock would
    # stop it for the whole wait.
    assert all(gap < took / 2 for _, took, gap in outcomes), outcomes


# A daemon thread releases exporting processors one after the other, each release waiting for
# its final export without the interpreter lock, while the main thread ends: the interpreter
# ends that thread when it takes the lock back, from inside the release.
EXIT_DURING_RELEASE = r"""
import sys, threading, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
model = Model.from_file(sys.argv[1])
started = threading.Event()
def run():
    while True:
        p = Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 0))
        p.process(np.zeros(160, np.float32))
        started.set()
        del p
threading.Thread(target=run, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[2]))
"""


def test_exit_while_a_release_waits_for_the_final_export(model_file, silent_collector):
    env = child_environment(f"http://127.0.0.1:{silent_collector.port}",
                            OTEL_EXPORTER_OTLP_TIMEOUT="500")
    runs = repeats(8, 100)
    delays = random.Random(43).choices([0.0, 0.05, 0.2, 0.4, 0.6], k=runs)

    failed = failed_exits(EXIT_DURING_RELEASE, model_file, env, delays)
    assert not failed, f"{len(failed)} of {runs} exits failed: {failed[:3]}"


# A signal while the last session's end waits for a final export at a silent collector: the
# handler's exception must come promptly, and the objects stay usable afterwards. The parent
# sends it: a thread of the child could not run while a release held the interpreter lock.
INTERRUPTED_FINAL_WAIT = SIGNAL_HANDLERS + r"""
import os, sys, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
how = sys.argv[2]
model = Model.from_file(sys.argv[1])
block = np.zeros(160, np.float32)
p = Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 0))
p.process(block)
print("created", flush=True)
sys.stdin.readline()
print("ready", flush=True)
try:
    if how == "terminate_session":
        p.terminate_session()
    else:
        del p  # a release cannot raise: the exception comes at the interpreter's next check
    until = time.monotonic() + 20
    while time.monotonic() < until:
        pass
    print("not interrupted", flush=True)
    os._exit(1)
except (Terminated, KeyboardInterrupt) as error:
    caught = time.monotonic()
    name = type(error).__name__
if how == "terminate_session":
    p.process(block)
    p.terminate_session()  # already ended: nothing to wait for
again = Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 0))
again.process(block)
print(name, caught, flush=True)
# The new session's end would wait for a final export once more: leave without it.
os._exit(0)
"""


def signalled_child(script, args, collector, sent):
    """Runs `script` in a child that exports to the silent `collector` from one session. The
    child prints "created" once the session exists and waits for a line on its standard input;
    the session's first export is due at once, and once it has reached the collector the line
    is sent. The child then prints "ready" and ends the session; once the final export has
    reached the collector too (the child waits for it then, for the export time-out), it is
    sent the signal `sent`. Returns the child's output after "ready" and the time the signal
    was sent."""
    env = child_environment(f"http://127.0.0.1:{collector.port}",
                            OTEL_EXPORTER_OTLP_TIMEOUT="5000")
    requests = collector.count("REQUEST")
    child = subprocess.Popen([sys.executable, "-c", script, *args], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "created"
        assert collector.wait_for("REQUEST", requests + 1, 30), "no first export came"
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "ready"
        assert collector.wait_for("REQUEST", requests + 2, 30), "no final export came"
        child.send_signal(getattr(signal, sent))
        # The child's clock is the same system-wide monotonic clock.
        at = time.monotonic()
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, (out, err[-2000:])
    return out, at


SIGNALS = [("SIGINT", "KeyboardInterrupt"), ("SIGTERM", "Terminated")]


@pytest.mark.parametrize("sent, raised", SIGNALS)
@pytest.mark.parametrize("how", ["terminate_session", "release"])
def test_signals_end_the_wait_for_the_final_export(model_file, silent_collector, how, sent,
                                                   raised):
    out, at = signalled_child(INTERRUPTED_FINAL_WAIT, [model_file, how], silent_collector, sent)
    words = out.split()
    assert words[0] == raised, out
    # Pending handlers run every 50 ms; the wait lasts the 5 s time-out.
    latency = float(words[1]) - at
    assert latency < 2.0, f"{raised} came {latency:.2f} s after the signal"


# The last exporting processor released while another call of the module is on the stack: its
# argument conversion runs user code that drops the object. The wait for the final export is
# still made, but never with the interpreter lock held: a thread that ticks every 20 ms goes on,
# and a signal ends the wait (the call then raises the handler's exception).
NESTED_RELEASE = SIGNAL_HANDLERS + TICKER + r"""
import os, sys, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig, ProcessorParameter
model = Model.from_file(sys.argv[1])
how, signalled = sys.argv[2], sys.argv[3] == "signal"
held = [Processor(model, ProcessorConfig(16000, 160), OtelConfig(True, None, 0))]
held[0].process(np.zeros(160, np.float32))
context = held[0].get_context()
class Dropping:
    def __index__(self):
        held.clear()
        return 16000
    def __float__(self):
        held.clear()
        return 0.5
calls = {
    "__index__": lambda: ProcessorConfig(Dropping(), 160),
    "__float__": lambda: context.set_parameter(ProcessorParameter.EnhancementLevel, Dropping()),
}
ticker.start()
print("created", flush=True)
if signalled:
    sys.stdin.readline()
print("ready", flush=True)
start = time.monotonic()
try:
    calls[how]()
    outcome = "returned"
except Terminated:
    outcome = "Terminated"
end = time.monotonic()
stop.set()
ticker.join()
print(outcome, start, end, worst[0], flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("how", ["__index__", "__float__"])
def test_nested_release_waits_without_the_interpreter_lock(model_file, silent_collector, how):
    env = child_environment(f"http://127.0.0.1:{silent_collector.port}",
                            OTEL_EXPORTER_OTLP_TIMEOUT="3000")
    result = subprocess.run([sys.executable, "-c", NESTED_RELEASE, model_file, how, "wait"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    outcome, start, end, gap = result.stdout.split()[2:]
    assert outcome == "returned"
    # The release still waits for the final export (cut at the time-out)...
    assert float(end) - float(start) > 2.0, result.stdout
    # ...while the other thread goes on: a wait holding the lock would stop it for the whole
    # 3 s; half of that tells the two apart on a busy machine.
    assert float(gap) < 1.5, result.stdout


@pytest.mark.parametrize("how", ["__index__", "__float__"])
def test_signals_end_the_wait_of_a_nested_release(model_file, silent_collector, how):
    out, at = signalled_child(NESTED_RELEASE, [model_file, how, "signal"], silent_collector,
                              "SIGTERM")
    outcome, _, end, _ = out.split()
    assert outcome == "Terminated", out
    latency = float(end) - at
    assert latency < 2.0, f"the call ended {latency:.2f} s after the signal"


# --- a child forked from another thread ends with it -----------------------------------------

# A thread other than the main one forks; in the child (where it is the only thread) it uses a
# processor without export and then ends, by returning or by sys.exit(). The child must end with
# it: no thread of ours may keep it alive. The parent reports how the child ended.
FORK_FROM_A_THREAD = r"""
import os, sys, threading, time
import numpy as np
from qor_sdk import Model, OtelConfig, Processor, ProcessorConfig
path, how = sys.argv[1:3]
model = Model.from_file(path)
forked = []

def forker():
    pid = os.fork()
    if pid != 0:
        forked.append(pid)
        return
    otel = OtelConfig(False, None, 0) if how.endswith("config") else None
    p = Processor(model, ProcessorConfig(16000, 160), otel)
    p.process(np.zeros(160, np.float32))
    del p
    if how.startswith("exit"):
        sys.exit()

thread = threading.Thread(target=forker)
thread.start()
thread.join()
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    done, status = os.waitpid(forked[0], os.WNOHANG)
    if done:
        print("status", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.02)
else:
    os.kill(forked[0], 9)
    os.waitpid(forked[0], 0)
    print("child lived on", flush=True)
"""


@pytest.mark.parametrize("how", ["return", "exit", "return-config", "exit-config"])
def test_child_forked_from_a_thread_ends_with_that_thread(model_file, how):
    env = {k: v for k, v in os.environ.items() if k != "QOR_SDK_OTEL_ENABLE"}
    for _ in range(repeats(2, 20)):
        # The child ends at once; 20 s tells that from one kept alive for good.
        result = run_child(FORK_FROM_A_THREAD, [model_file, how, 20], env=env)
        assert result.returncode == 0, result.stderr[-1500:]
        assert result.stdout.split() == ["status", "0"], (result.stdout, result.stderr[-1500:])
