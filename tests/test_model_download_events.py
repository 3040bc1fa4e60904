"""Model downloads through process events: the interpreter exiting with downloads in flight, a
fork while another thread waits for the manifest, signal handlers that download or fork during
a download, Ctrl-C during Model.download, and another writer swapping the temporary file before
it is moved into place.

Every scenario runs in bounded child processes, against servers on 127.0.0.1. The racy ones
repeat; QOR_TEST_STRESS=1 repeats them many more times (support/process_runs.py).
"""

import json
import os
import random
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import qor_sdk
from support.artifact_server import (ArtifactServer, ConnectProxy, Response, StallingServer,
                                     make_test_ca, sha256_hex)
from support.process_runs import Child, repeats, run_child

VERSION = f"v{qor_sdk.get_compatible_model_version()}"
MANIFEST = "/manifest.json"
MODEL_DATA = bytes(range(256)) * 512
# An exit must not be held by downloads in flight: the module's bound is 2 s. A download that
# held it would hold it for the connect time-out (30 s); 15 s tells the two apart on a loaded
# machine.
EXIT_LIMIT = 15.0
# How long a prompt answer (an interrupt, a refused nested fetch) may take on a loaded machine;
# a stuck one waits for the server's 30 s time-out or for ever.
PROMPT_LIMIT = 15.0


def manifest_for(file="files/m"):
    body = json.dumps({"models": {"m": {"versions": {VERSION: {
        "file": file, "filename": "m.bin", "checksum": sha256_hex(MODEL_DATA)}}}}})
    return Response(200, body.encode(), [("Cache-Control", "no-cache")])


def child_environment(**more):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(PYTHONPATH=os.pathsep.join(sys.path), **more)
    return env


def wait_until(condition, limit=20):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def server(tls):
    _, cert, key = tls
    with ArtifactServer(cert, key) as s:
        s.routes[MANIFEST] = manifest_for()
        s.routes["/files/m"] = Response(200, MODEL_DATA)
        yield s


# --- exit with downloads in flight -----------------------------------------------------------

# A daemon thread downloads in a loop (Model.download, or download_async on an asyncio loop of
# its own); the main thread ends after the given delay, so the interpreter exits while that
# thread is in a handshake, between two requests or waiting for a server.
EXIT_WHILE_DOWNLOADING = r"""
import asyncio, sys, threading, time
import qor_sdk
from qor_sdk import Model, ModelDownloadError
base, ca, directory, kind, delay = sys.argv[1:6]
qor_sdk._testing.set_download_server(base, ca)

def blocking():
    while True:
        try:
            Model.download("m", directory)
        except ModelDownloadError:
            pass

async def awaiting():
    while True:
        try:
            await Model.download_async("m", directory)
        except ModelDownloadError:
            pass

if kind == "download":
    threading.Thread(target=blocking, daemon=True).start()
else:
    threading.Thread(target=asyncio.run, args=(awaiting(),), daemon=True).start()
time.sleep(float(delay))
print("exiting", flush=True)
"""


def run_exit_child(arguments, env):
    """Runs the child; returns (return code, seconds from its "exiting" line to its end,
    the end of its error output)."""
    with Child(EXIT_WHILE_DOWNLOADING, arguments, env) as child:
        line = child.line()
        exiting = time.monotonic()
        code = child.wait(timeout=120)
        took = time.monotonic() - exiting if line == "exiting" else 0.0
        return code, took, child.error_tail()


@pytest.mark.parametrize("kind", ["download", "download_async"])
def test_exit_while_downloads_fail_their_handshakes_never_crashes(server, kind, tmp_path):
    # Through a proxy, to a server the built-in roots refuse (no test authority is given): the
    # thread spends its time in handshakes, loading the roots and checking the server's chain,
    # where the exit's clean-up of the TLS library must not reach it.
    with ConnectProxy() as proxy:
        env = child_environment(HTTPS_PROXY=proxy.address)
        runs = repeats(40, 300)
        delays = random.Random(7).choices([0.0, 0.005, 0.01, 0.02, 0.03], k=runs)
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(
                lambda delay: run_exit_child([server.base, "", str(tmp_path), kind, str(delay)],
                                             env), delays))
    failed = [(code, err) for code, _, err in results if code != 0]
    assert not failed, f"{len(failed)} of {runs} exits failed: {failed[:3]}"
    slowest = max(took for _, took, _ in results)
    assert slowest < EXIT_LIMIT, f"an exit took {slowest:.1f} s"


@pytest.mark.parametrize("kind", ["download", "download_async"])
def test_exit_while_a_server_stalls_is_prompt(tls, kind, tmp_path):
    # The download waits for a server that never answers (its connect time-out is 30 s).
    with StallingServer() as stalled:
        env = child_environment()
        runs = repeats(2, 20)
        for _ in range(runs):
            code, took, err = run_exit_child([stalled.base, str(tls[0]), str(tmp_path), kind, "0.5"],
                                             env)
            assert code == 0, err
            assert took < EXIT_LIMIT, f"the exit took {took:.1f} s"
        assert stalled.connections() >= runs


# --- fork while another thread waits for the manifest ----------------------------------------

# A thread's download waits for the manifest at a server (in this process) that never
# answers; the process forks meanwhile, and the child downloads from a server that answers.
FORK_WHILE_WAITING = r"""
import os, socket, sys, threading, time
import qor_sdk
from qor_sdk import Model, ModelDownloadError
answering, ca, directory = sys.argv[1:4]
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(20)
qor_sdk._testing.set_download_server(f"https://127.0.0.1:{listener.getsockname()[1]}/", ca)

def waiting():
    try:
        Model.download("m", os.path.join(directory, "parent"))
    except ModelDownloadError:
        pass

threading.Thread(target=waiting, daemon=True).start()
held, _ = listener.accept()  # the thread's manifest request is under way
qor_sdk._testing.set_download_server(answering, ca)
pid = os.fork()
if pid == 0:
    try:
        print("child", Model.download("m", os.path.join(directory, "child")), flush=True)
        os._exit(0)
    except BaseException as error:
        print("child failed", repr(error), flush=True)
        os._exit(1)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("status", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.02)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung", flush=True)
"""


def test_fork_while_another_thread_waits_for_the_manifest(server, tls, tmp_path):
    runs = repeats(1, 10)
    for run in range(runs):
        directory = tmp_path / str(run)
        result = run_child(FORK_WHILE_WAITING, [server.base, tls[0], directory],
                           env=child_environment())
        assert result.returncode == 0, result.stderr[-2000:]
        lines = result.stdout.splitlines()
        assert lines == [f"child {directory / 'child' / 'm.bin'}", "status 0"], result.stdout
        assert (directory / "child" / "m.bin").read_bytes() == MODEL_DATA


# --- Ctrl-C during Model.download ------------------------------------------------------------

# With "behind", another thread's download holds the manifest request first: the call then
# waits for that one to end before it asks the server itself. The call's waits run the
# handlers of pending signals: SIGUSR1's tells the parent that the call is waiting. SIGINT's
# handler is set here, as a suite started with SIGINT ignored passes that on.
INTERRUPTED = r"""
import os, signal, sys, threading
import qor_sdk
from qor_sdk import Model, ModelDownloadError
signal.signal(signal.SIGINT, signal.default_int_handler)
base, ca, directory, behind = sys.argv[1:5]
qor_sdk._testing.set_download_server(base, ca)
calling = False

def say(line):
    # One write per line: the handler may run in the middle of another line's output.
    os.write(1, (line + "\n").encode())

def waiting(signum, frame):
    if calling:
        say("waiting")

signal.signal(signal.SIGUSR1, waiting)

def other():
    try:
        Model.download("m", directory)
    except ModelDownloadError:
        pass

if behind == "behind":
    threading.Thread(target=other, daemon=True).start()
say("ready")
sys.stdin.readline()
try:
    calling = True
    Model.download("m", directory)
    say("returned")
except KeyboardInterrupt:
    say("interrupted")
except ModelDownloadError as error:
    say("failed " + error.details)
"""


def wait_for_line(child, expected, nudge):
    """Sends `nudge` signals every 50 ms until the child prints `expected`; returns that line,
    another one the child printed instead, or None when none came within PROMPT_LIMIT."""
    deadline = time.monotonic() + PROMPT_LIMIT
    while time.monotonic() < deadline:
        child.signal(nudge)
        line = child.line(timeout=0.05)
        if line is not None:
            return line
    return None


@pytest.mark.parametrize("stage", ["manifest", "behind-another-manifest-request", "model-file"])
def test_ctrl_c_during_download_raises_keyboard_interrupt_from_the_call(server, tls, tmp_path,
                                                                       stage):
    with StallingServer() as stalled:
        if stage == "model-file":
            # A part of the file arrives, then nothing for 30 s.
            server.routes["/files/m"] = Response(200, MODEL_DATA[:1000], missing=len(MODEL_DATA),
                                                 stall=30)
            base, arrived = server.base, lambda: "/files/m" in server.paths()
        else:
            base, arrived = stalled.base, lambda: stalled.connections() > 0
        behind = "behind" if stage.startswith("behind") else "alone"
        with Child(INTERRUPTED, [base, tls[0], tmp_path, behind], child_environment()) as child:
            assert child.line() == "ready"
            if behind == "behind":
                # The other thread's request holds the manifest turn at the server.
                assert wait_until(arrived), "the other request did not reach the server"
            child.send("go")
            if behind == "alone":
                assert wait_until(arrived), "the request did not reach the server"
            # The call runs the signal handlers from its wait: it is waiting now.
            seen = wait_for_line(child, "waiting", signal.SIGUSR1)
            assert seen == "waiting", (seen, child.error_tail())
            sent = time.monotonic()
            child.signal(signal.SIGINT)
            outcome = child.line(timeout=PROMPT_LIMIT)
            took = time.monotonic() - sent
            while outcome == "waiting":
                outcome = child.line(timeout=PROMPT_LIMIT)
            assert outcome == "interrupted", (outcome, child.error_tail())
            assert child.wait() == 0
    assert took < PROMPT_LIMIT, f"the call ended {took:.1f} s after the signal"
    # Only the manifest cache of a complete manifest request is written; no partial file.
    expected = [".manifest-cache.json"] if stage == "model-file" else []
    assert sorted(p.name for p in tmp_path.iterdir()) == expected


# --- signal handlers that download or fork during a download ---------------------------------

# The call's manifest request waits at a server that never answers, holding the process's
# manifest turn; its waits run the handlers of pending signals. SIGUSR1's handler then either
# downloads on the same thread, or forks: the forked child returns from the handler into the
# call, which must end there at once and leave the parent's transfer alone.
HANDLER_DURING_DOWNLOAD = r"""
import os, signal, sys
import qor_sdk
from qor_sdk import Model, ModelDownloadError
signal.signal(signal.SIGINT, signal.default_int_handler)
base, ca, directory, what = sys.argv[1:5]
qor_sdk._testing.set_download_server(base, ca)
parent = os.getpid()
calling = False

def handler(signum, frame):
    if not calling:
        return
    if what == "download":
        try:
            Model.download("m", os.path.join(directory, "nested"))
            say("nested returned")
        except ModelDownloadError as error:
            say("nested failed " + error.details)
    elif os.fork() != 0:
        say("forked")

def say(line):
    # One write per line: the forked child writes to the same pipe meanwhile.
    os.write(1, (line + "\n").encode())

signal.signal(signal.SIGUSR1, handler)
say("ready")
try:
    calling = True
    Model.download("m", directory)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
except ModelDownloadError as error:
    outcome = "failed " + error.details
if os.getpid() != parent:
    say("child " + outcome)
    os._exit(0)
say(outcome)
"""


@pytest.mark.parametrize("what", ["download", "fork"])
def test_signal_handler_during_the_manifest_request(tls, tmp_path, what):
    with StallingServer() as stalled:
        with Child(HANDLER_DURING_DOWNLOAD, [stalled.base, tls[0], tmp_path, what],
                   child_environment()) as child:
            assert child.line() == "ready"
            assert stalled.wait_for_connection(), "the request did not reach the server"
            child.signal(signal.SIGUSR1)
            if what == "download":
                # The nested call is refused at once rather than waiting for its own thread.
                line = child.line(timeout=PROMPT_LIMIT)
                assert line is not None and line.startswith("nested failed "), (
                    line, child.error_tail())
                assert "fetching the manifest" in line, line
            else:
                lines = {child.line(timeout=PROMPT_LIMIT), child.line(timeout=PROMPT_LIMIT)}
                assert "forked" in lines, (lines, child.error_tail())
                (reported,) = lines - {"forked"}
                # The child's copy of the call ends at once, without touching the transfer.
                assert reported is not None and reported.startswith("child failed I/O error: "), (
                    lines, child.error_tail())
                assert "forked during the download" in reported, reported
            # The parent's own call still waits at the server, and Ctrl-C still ends it.
            assert stalled.connections() == 1
            child.signal(signal.SIGINT)
            assert child.line(timeout=PROMPT_LIMIT) == "interrupted", child.error_tail()
            assert child.wait() == 0
    assert not (tmp_path / "nested" / "m.bin").exists()


# --- a temporary file swapped before it is moved into place ----------------------------------

LARGE_MODEL = bytes(range(256)) * (4 * 64 * 1024)  # 64 MiB: a long write, flush and digest

# Downloads the model, and meanwhile, on another thread that waits in the operating system (not
# for the interpreter lock), another writer renames a file of its own over the first temporary
# model file that appears.
DOWNLOAD_WHILE_SWAPPED = r"""
import ctypes, os, sys, threading
import qor_sdk
from qor_sdk import Model, ModelDownloadError
base, ca, directory = sys.argv[1:4]
qor_sdk._testing.set_download_server(base, ca)
swapped = []

def swap():
    foreign = os.path.join(directory, "foreign")
    with open(foreign, "wb") as f:
        f.write(b"not the model" * 1000)
    while not swapped:
        for name in os.listdir(directory):
            if name.startswith("m.bin.") and name.endswith(".download"):
                os.rename(foreign, os.path.join(directory, name))
                swapped.append(name)
                break

swapper = threading.Thread(target=swap, daemon=True)
swapper.start()
try:
    outcome = "returned"
    Model.download("m", directory)
except ModelDownloadError as error:
    outcome = "failed " + error.details
swapper.join(5)
print(outcome, flush=True)
print("swapped", swapped[0] if swapped else "-", flush=True)
"""


def test_a_temporary_file_swapped_before_the_rename_is_never_published(server, tls, tmp_path):
    body = json.dumps({"models": {"m": {"versions": {VERSION: {
        "file": "files/m", "filename": "m.bin", "checksum": sha256_hex(LARGE_MODEL)}}}}})
    server.routes[MANIFEST] = Response(200, body.encode(), [("Cache-Control", "no-cache")])
    server.routes["/files/m"] = Response(200, LARGE_MODEL)
    in_time = 0
    for run in range(repeats(8, 40)):
        directory = tmp_path / str(run)
        directory.mkdir()
        result = run_child(DOWNLOAD_WHILE_SWAPPED, [server.base, tls[0], directory],
                           env=child_environment())
        assert result.returncode == 0, result.stderr[-1500:]
        outcome, swapped = result.stdout.splitlines()
        target = directory / "m.bin"
        if outcome == "returned":
            # Only a verified model may be returned.
            assert target.read_bytes() == LARGE_MODEL, f"run {run}: another file was published"
        else:
            assert outcome.startswith("failed "), outcome
            assert not target.exists() or target.read_bytes() == LARGE_MODEL
        # A swap that came after the rename leaves the other writer's file at the name.
        name = swapped.split()[1]
        if name != "-" and not (directory / name).exists():
            in_time += 1
            if in_time >= repeats(2, 10):
                break
    assert in_time > 0, "no swap came before the rename"
