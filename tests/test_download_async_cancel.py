"""Cancelling Model.download_async's awaitable stops its transfer, as Ctrl-C stops Model.download:
no partial file is left, and the next download of the process is not held up behind it.

Each case runs in a child process with a time limit, against servers on 127.0.0.1.
"""

import json
import os
import signal
import sys
import time

import pytest

import qor_sdk
from support.artifact_server import (ArtifactServer, Response, StallingServer, make_test_ca,
                                     sha256_hex)
from support.process_runs import Child

VERSION = f"v{qor_sdk.get_compatible_model_version()}"
MANIFEST = "/manifest.json"
MODEL_DATA = bytes(range(256)) * 512

# A stalled transfer that goes on holds the next download for its time-out (60 s); a stopped
# one frees it at once. The bound leaves room for a loaded machine.
NEXT_DOWNLOAD_LIMIT = 15.0


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("tls"))


def child_environment():
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update(PYTHONPATH=os.pathsep.join(sys.path), QOR_SDK_TEST_HOOKS="1")
    return env


# The download of "m" from the first server stalls; its awaitable is cancelled by a time-out
# of asyncio.wait_for, by its cancel() or by Ctrl-C in asyncio.run. Then "n" is downloaded
# from the second server, and the directory of the cancelled download is watched until it holds
# nothing but a manifest cache (bounded).
CANCELLED = r"""
import asyncio, os, signal, sys, time
import qor_sdk
from qor_sdk import Model
first, ca, cancelled_dir, then, next_dir, how = sys.argv[1:7]
hooks = qor_sdk._testing
hooks.set_download_server(first, ca)
# Also when the suite runs with SIGINT ignored, as a background job does.
signal.signal(signal.SIGINT, signal.default_int_handler)

async def main():
    download = Model.download_async("m", cancelled_dir)
    if how == "wait_for":
        try:
            await asyncio.wait_for(download, 2.0)
        except asyncio.TimeoutError:
            print("timed out", flush=True)
        return
    print("ready", flush=True)
    if how == "ctrl-c":
        await download
        return
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    download.cancel()
    try:
        await download
    except asyncio.CancelledError:
        print("cancelled", flush=True)

try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("interrupted", flush=True)
hooks.set_download_server(then, ca)
start = time.monotonic()
Model.download("n", next_dir)
print("next", round(time.monotonic() - start, 1), flush=True)
deadline = time.monotonic() + 10
while (left := sorted(os.listdir(cancelled_dir))) not in ([], [".manifest-cache.json"]):
    if time.monotonic() > deadline:
        break
    time.sleep(0.01)
print("left", *left, flush=True)
"""


def manifest():
    versions = {}
    for name in ("m", "n"):
        record = {"file": f"files/{name}", "filename": f"{name}.bin",
                  "checksum": sha256_hex(MODEL_DATA)}
        versions[name] = {"versions": {VERSION: record}}
    body = json.dumps({"models": versions}).encode()
    return Response(200, body, [("Cache-Control", "no-cache")])


@pytest.mark.parametrize("how", ["wait_for", "cancel", "ctrl-c"])
def test_cancelled_download_async_stops_its_transfer(tls, tmp_path, how):
    ca, cert, key = tls
    cancelled_dir, next_dir = tmp_path / "cancelled", tmp_path / "next"
    cancelled_dir.mkdir()
    with ArtifactServer(cert, key) as server, StallingServer() as stalled:
        server.routes[MANIFEST] = manifest()
        server.routes["/files/n"] = Response(200, MODEL_DATA)
        # The manifest request of the cancelled download waits at a server that never answers.
        first, arrived = stalled.base, lambda: stalled.connections() > 0
        args = [first, str(ca), str(cancelled_dir), server.base, str(next_dir), how]
        with Child(CANCELLED, args, child_environment()) as child:
            if how != "wait_for":
                assert child.line() == "ready"
                deadline = time.monotonic() + 20
                while not arrived() and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert arrived(), "the request did not reach the server"
                if how == "cancel":
                    child.send("cancel")
                else:
                    child.signal(signal.SIGINT)
            lines = list(iter(child.line, None))
            child.wait()
            err = child.error_tail()
        assert arrived(), "the request did not reach the server"
    out = "\n".join(lines)
    expected = {"wait_for": "timed out", "cancel": "cancelled", "ctrl-c": "interrupted"}[how]
    assert lines[0] == expected, (out, err)
    assert lines[1].startswith("next "), (out, err)
    assert float(lines[1].split()[1]) < NEXT_DOWNLOAD_LIMIT, out
    # Nothing is written for the stopped download.
    assert lines[2] == "left", (out, err)
    assert (next_dir / "n.bin").read_bytes() == MODEL_DATA
