"""Model downloads through process events: the interpreter exiting with downloads in flight, a
fork while another thread waits for the manifest, and Ctrl-C during Model.download.

Every scenario runs in child processes with a time limit, against servers on 127.0.0.1. The
racy ones repeat; setting QOR_TEST_STRESS=1 repeats them many more times (not part of the
normal suite).
"""

import json
import os
import random
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import qor_sdk
from support.artifact_server import (ArtifactServer, ConnectProxy, Response, StallingServer,
                                     make_test_ca, sha256_hex)

STRESS = os.environ.get("QOR_TEST_STRESS", "") == "1"
VERSION = f"v{qor_sdk.get_compatible_model_version()}"
MANIFEST = "/manifest.json"
MODEL_DATA = bytes(range(256)) * 512
# An exit must not be held by downloads in flight. The bound the module keeps is about 2 s;
# the assertions allow 8 s for a loaded machine, where the connect time-out held it for 29 s.
EXIT_LIMIT = 8.0


def manifest_for(file="files/m"):
    body = json.dumps({"models": {"m": {"versions": {VERSION: {
        "file": file, "filename": "m.bin", "checksum": sha256_hex(MODEL_DATA)}}}}})
    return Response(200, body.encode(), [("Cache-Control", "no-cache")])


def child_environment(**more):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(PYTHONPATH=os.pathsep.join(sys.path), **more)
    return env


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
    child = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", EXIT_WHILE_DOWNLOADING,
                              *arguments], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        exiting = time.monotonic()
        _, err = child.communicate(timeout=120)
        took = time.monotonic() - exiting
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if line.strip() != "exiting":
        took = 0.0
    return child.returncode, took, err[-1500:]


@pytest.mark.parametrize("kind", ["download", "download_async"])
def test_exit_while_downloads_fail_their_handshakes_never_crashes(server, kind, tmp_path):
    # Through a proxy, to a server the built-in roots refuse (no test authority is given): the
    # thread spends its time in handshakes, loading the roots and checking the server's chain,
    # which the exit used to tear the TLS library out from under (a third of the runs crashed).
    with ConnectProxy() as proxy:
        env = child_environment(HTTPS_PROXY=proxy.address)
        runs = 300 if STRESS else 40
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
        runs = 20 if STRESS else 2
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
    runs = 10 if STRESS else 1
    for run in range(runs):
        directory = tmp_path / str(run)
        result = subprocess.run([sys.executable, "-c", FORK_WHILE_WAITING, server.base, str(tls[0]),
                                 str(directory)], env=child_environment(), capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        lines = result.stdout.splitlines()
        assert lines == [f"child {directory / 'child' / 'm.bin'}", "status 0"], result.stdout
        assert (directory / "child" / "m.bin").read_bytes() == MODEL_DATA


# --- Ctrl-C during Model.download ------------------------------------------------------------

# With "behind", another thread's download holds the manifest request first: the call then
# waits for that one to end before it asks the server itself.
INTERRUPTED = r"""
import sys, threading
import qor_sdk
from qor_sdk import Model, ModelDownloadError
base, ca, directory, behind = sys.argv[1:5]
qor_sdk._testing.set_download_server(base, ca)

def other():
    try:
        Model.download("m", directory)
    except ModelDownloadError:
        pass

if behind == "behind":
    threading.Thread(target=other, daemon=True).start()
print("ready", flush=True)
try:
    Model.download("m", directory)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except ModelDownloadError as error:
    print("failed", error.details, flush=True)
"""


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
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, base, str(tls[0]),
                                  str(tmp_path), behind], env=child_environment(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            deadline = time.monotonic() + 20
            while not arrived() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert arrived(), "the request did not reach the server"
            time.sleep(0.2)  # the call waits at the server, or for the other thread's request
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
            took = time.monotonic() - sent
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert out.strip() == "interrupted", (out, err[-1500:])
    assert took < EXIT_LIMIT, f"the call ended {took:.1f} s after the signal"
    # Only the manifest cache of a complete manifest request is written; no partial file.
    expected = [".manifest-cache.json"] if stage == "model-file" else []
    assert sorted(p.name for p in tmp_path.iterdir()) == expected
