"""Model.download and Model.download_async against a local HTTPS artifact server."""

import asyncio
import errno
import json
import os
import pathlib
import platform
import signal
import shutil
import subprocess
import sys
import threading
import textwrap
import time

import pytest

import qor_sdk
from qor_sdk import Model, ModelDownloadError
from support.artifact_server import ArtifactServer, ConnectProxy, Response, make_test_ca, sha256_hex

hooks = qor_sdk._testing
VERSION = f"v{qor_sdk.get_compatible_model_version()}"
# The project's version and the platform the module was built for (this machine's).
USER_AGENT = f"qor-sdk/{qor_sdk.get_sdk_version()} ({platform.system()}; {platform.machine()})"
PROXY_VARIABLES = ["ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                   "http_proxy", "NO_PROXY", "no_proxy"]
MANIFEST = "/manifest.json"
CACHE_FILE = ".manifest-cache.json"


def manifest_body(models):
    """models: {model_id: {version_key: (file, filename, checksum)}}"""
    return json.dumps({"models": {
        mid: {"versions": {key: {"file": f, "filename": n, "checksum": c}
                           for key, (f, n, c) in versions.items()}}
        for mid, versions in models.items()}}).encode()


def manifest_response(models, headers=(("Cache-Control", "no-cache"),)):
    return Response(200, manifest_body(models), list(headers))


def download_text(model_id, directory):
    with pytest.raises(ModelDownloadError) as info:
        Model.download(model_id, directory)
    assert info.value.message == "Model download error: " + info.value.details
    return info.value.details


def leftovers(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir() if p.name.endswith(".download"))


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def server(tls, monkeypatch):
    ca, cert, key = tls
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    with ArtifactServer(cert, key) as s:
        hooks.reset_download()
        hooks.set_download_server(s.base, str(ca))
        s.ca = ca
        yield s
        hooks.reset_download()


@pytest.fixture
def model_data():
    return bytes(range(256)) * 4096 + b"tail"


def serve_model(server, data, model_id="zarna-l-48khz", filename="zarna.qormodel",
                file="files/zarna-7.qormodel", headers=(("Cache-Control", "no-cache"),)):
    server.routes[MANIFEST] = manifest_response(
        {model_id: {VERSION: (file, filename, sha256_hex(data))}}, headers)
    server.routes["/" + file] = Response(200, data)
    return model_id


# The download procedure --------------------------------------------------------------------


def test_download_stores_the_verified_file_and_returns_its_path(server, model_data, tmp_path,
                                                               monkeypatch):
    model_id = serve_model(server, model_data)
    target = tmp_path / "a" / "b" / "models"  # missing parents are created
    path = Model.download(model_id, target)
    assert isinstance(path, str) and path == str(target / "zarna.qormodel")
    assert pathlib.Path(path).read_bytes() == model_data
    assert server.paths() == [MANIFEST, "/files/zarna-7.qormodel"]
    for request in server.requests:
        assert request.headers["user-agent"] == USER_AGENT
    assert leftovers(target) == []
    # A relative directory gives a relative path.
    monkeypatch.chdir(tmp_path)
    assert Model.download(model_id, "rel") == os.path.join("rel", "zarna.qormodel")


def test_existing_file_with_matching_checksum_is_not_downloaded_again(server, model_data, tmp_path):
    server.routes[MANIFEST] = manifest_response(
        {"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data).upper())}})
    (tmp_path / "m.bin").write_bytes(model_data)
    assert Model.download("m", str(tmp_path)) == str(tmp_path / "m.bin")
    assert server.paths() == [MANIFEST]


def test_existing_file_with_other_content_is_replaced(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    (tmp_path / "zarna.qormodel").write_bytes(b"stale")
    Model.download(model_id, tmp_path)
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data


@pytest.mark.parametrize("case", [
    # A key differing in case only: not found after one forced refresh.
    dict(ask="Zarna-L-48khz", manifests=[{"zarna-l-48khz": {VERSION: ("f", "n", "0")}}] * 2,
         text="Model `Zarna-L-48khz` not found in manifest", manifest_requests=2),
    # The model without the compatible version.
    dict(ask="velm", manifests=[{"velm": {"v6": ("f", "n", "0")}}] * 2,
         text=f"Model `velm` missing compatible version {VERSION}", manifest_requests=2),
    # The lookup fails, then the refresh fails on the network: the refresh's text.
    dict(ask="velm", manifests=[{}, Response(503, b"busy")],
         text="Failed to download manifest: http status: 503", manifest_requests=2),
    # The first fetch fails: no refresh, no retry.
    dict(ask="velm", manifests=[Response(500, b"")],
         text="Failed to download manifest: http status: 500", manifest_requests=1),
    # A manifest that does not read, with the reader's line and column.
    dict(ask="velm", manifests=[Response(200, b'{"models": {"velm": {"versions": {"v7":\n {"file": "f", "filename": "n"}}}}}')],
         text="Failed to parse manifest: missing field `checksum` at line 2 column 2",
         manifest_requests=1),
    dict(ask="velm", manifests=[Response(200, b'{"models": {"velm": 5}}')],
         text="Failed to parse manifest: invalid type: found a number, expected struct Model at line 1 column 21",
         manifest_requests=1),
    dict(ask="velm", manifests=[Response(200, b'{"models": {}, "x": "\xff"}')],
         text="Failed to download manifest: the response body is not valid UTF-8",
         manifest_requests=1),
    # 304 to a request that was not conditional.
    dict(ask="velm", manifests=[Response(304)],
         text="Failed to download manifest: Server reported the manifest unchanged without being asked",
         manifest_requests=1),
    # A body beyond the limit, announced or not.
    dict(ask="velm", manifests=[Response(200, b" " * 10_485_761)],
         text="Failed to download manifest: the response body is larger than request limit: 10485760",
         manifest_requests=1),
    dict(ask="velm", manifests=[Response(200, b" " * 10_485_761, close_delimited=True)],
         text="Failed to download manifest: the response body is larger than request limit: 10485760",
         manifest_requests=1),
])
def test_manifest_and_lookup_failures(server, tmp_path, case):
    answers = [m if isinstance(m, Response) else manifest_response(m) for m in case["manifests"]]
    calls = iter(answers)
    server.routes[MANIFEST] = lambda request: next(calls)
    text = download_text(case["ask"], tmp_path)
    assert text == case["text"]
    assert server.paths() == [MANIFEST] * case["manifest_requests"]
    assert leftovers(tmp_path) == []


def test_failed_download_with_identical_refreshed_record_is_not_repeated(server, tmp_path):
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: ("files/m", "m.bin", "00")}})
    text = download_text("m", tmp_path)
    assert text == "Failed to download model file: http status: 404"
    assert server.paths() == [MANIFEST, "/files/m", MANIFEST]
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE_FILE]


def test_failed_download_with_failing_refresh_reports_the_download(server, model_data, tmp_path):
    answers = iter([manifest_response({"m": {VERSION: ("files/m", "m.bin", "00" * 32)}}),
                    Response(502)])
    server.routes[MANIFEST] = lambda request: next(answers)
    server.routes["/files/m"] = Response(200, model_data)
    assert download_text("m", tmp_path) == "Checksum mismatch for downloaded model"
    assert server.paths() == [MANIFEST, "/files/m", MANIFEST]


def test_checksum_mismatch_then_new_record_downloads_exactly_once_more(server, model_data, tmp_path):
    (tmp_path / "m.bin").write_bytes(b"previous")
    answers = iter([manifest_response({"m": {VERSION: ("files/m", "m.bin", "11" * 32)}}),
                    manifest_response({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})])
    server.routes[MANIFEST] = lambda request: next(answers)
    server.routes["/files/m"] = Response(200, model_data)
    assert Model.download("m", tmp_path) == str(tmp_path / "m.bin")
    assert (tmp_path / "m.bin").read_bytes() == model_data
    assert server.paths() == [MANIFEST, "/files/m", MANIFEST, "/files/m"]


def test_second_download_failure_is_final(server, model_data, tmp_path):
    (tmp_path / "m.bin").write_bytes(b"previous")
    answers = iter([manifest_response({"m": {VERSION: ("files/m", "m.bin", "11" * 32)}}),
                    manifest_response({"m": {VERSION: ("files/m", "m.bin", "22" * 32)}})])
    server.routes[MANIFEST] = lambda request: next(answers)
    server.routes["/files/m"] = Response(200, model_data)
    assert download_text("m", tmp_path) == "Checksum mismatch for downloaded model"
    assert server.paths() == [MANIFEST, "/files/m", MANIFEST, "/files/m"]
    # The target is untouched and no temporary file remains.
    assert (tmp_path / "m.bin").read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE_FILE, "m.bin"]


def test_directory_that_is_a_file_fails_before_any_request(server, tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"x")
    assert download_text("m", plain).startswith("I/O error: ")
    assert download_text("m", plain / "below").startswith("I/O error: ")
    assert server.paths() == []


@pytest.mark.parametrize("filename", ["..", "../escape.bin", "/tmp/abs.bin", "sub/m.bin", "",
                                      CACHE_FILE, "m.bin.1.0.download"])
def test_unsafe_file_names_are_refused_without_any_file(server, tmp_path, filename):
    inner = tmp_path / "inner"
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: ("files/m", filename, "00")}})
    text = download_text("m", inner)
    assert text.startswith("Failed to download model file: the manifest's file name")
    assert server.paths() == [MANIFEST, MANIFEST]
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(["inner", CACHE_FILE])


@pytest.mark.parametrize("file", ["../manifest.json", "/abs", "a/./b", "%2e%2e/manifest.json",
                                  "files/%2E%2e/manifest.json", ".%2e/x", "a%2Fb", "a%5Cb",
                                  "a#b", "a b", "a\\b", "//other.example/m", "a%zz"])
def test_server_locations_outside_the_base_are_refused(server, tmp_path, file):
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: (file, "m.bin", "00")}})
    assert download_text("m", tmp_path).startswith("Failed to download model file: the manifest's file location")
    assert server.paths() == [MANIFEST, MANIFEST]


@pytest.mark.parametrize("file", ["files/m%20v2.qormodel", "files/m.qormodel?token=ab%2Fc..&x=1",
                                  "files/a%2e%2eb/m?sig=../.."])
def test_encoded_locations_and_queries_are_requested_as_written(server, model_data, tmp_path, file):
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: (file, "m.bin", sha256_hex(model_data))}})
    server.routes["/" + file] = Response(200, model_data)
    assert pathlib.Path(Model.download("m", tmp_path)).read_bytes() == model_data
    assert server.paths() == [MANIFEST, "/" + file]


@pytest.mark.parametrize("directory", ["models\0evil", b"models\0evil"])
def test_download_dir_with_a_nul_is_refused_before_the_disk_is_touched(server, tmp_path, monkeypatch,
                                                                       directory):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        Model.download("m", directory)
    assert str(info.value) == "embedded null byte"

    async def call():
        Model.download_async("m", directory)

    with pytest.raises(ValueError) as info:
        asyncio.run(call())
    assert str(info.value) == "embedded null byte"
    assert list(tmp_path.iterdir()) == []
    assert server.paths() == []


# Transfers cut short -------------------------------------------------------------------------


def test_transfer_cut_short_leaves_no_file(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    server.routes["/files/zarna-7.qormodel"] = Response(200, model_data[:1000], missing=5000)
    text = download_text(model_id, tmp_path)
    assert text.startswith("Failed to download model file: ")
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE_FILE]


def test_stalled_server_is_given_up(server, tls, model_data, tmp_path):
    hooks.set_download_server(server.base, str(tls[0]), 2)
    model_id = serve_model(server, model_data)
    server.routes["/files/zarna-7.qormodel"] = Response(200, model_data[:10], missing=100, stall=6)
    start = time.monotonic()
    text = download_text(model_id, tmp_path)
    assert text.startswith("Failed to download model file: ")
    assert time.monotonic() - start < 15
    assert sorted(p.name for p in tmp_path.iterdir()) == [CACHE_FILE]


# Redirects and proxies ----------------------------------------------------------------------


def test_redirects_are_followed_on_https_only(server, model_data, tmp_path):
    with ArtifactServer() as plain:
        plain.routes[MANIFEST] = manifest_response({})
        server.routes[MANIFEST] = Response(302, b"", [("Location", plain.base + "manifest.json")])
        text = download_text("m", tmp_path)
        assert text == "Failed to download manifest: redirect to an address other than https refused"
        assert plain.paths() == []
    server.routes[MANIFEST] = Response(301, b"", [("Location", "/moved/manifest.json")])
    server.routes["/moved/manifest.json"] = manifest_response(
        {"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    server.routes["/files/m"] = Response(200, model_data)
    assert pathlib.Path(Model.download("m", tmp_path)).read_bytes() == model_data


def test_reply_that_is_not_http_is_named_as_such(server, tmp_path):
    server.routes[MANIFEST] = Response(raw=b"SSH-2.0-server\r\nnot an answer\r\n\r\n")
    assert download_text("m", tmp_path) == (
        f"Failed to download manifest: request to {server.base}manifest.json failed: "
        "the reply is not HTTP (no status line)")


def test_redirect_loop_stops_after_ten(server, tmp_path):
    server.routes[MANIFEST] = Response(302, b"", [("Location", "/manifest.json")])
    assert download_text("m", tmp_path).startswith("Failed to download manifest: ")
    assert len(server.paths()) == 11


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"])
def test_proxy_from_the_environment_is_used(server, model_data, tmp_path, monkeypatch, variable):
    model_id = serve_model(server, model_data)
    with ConnectProxy() as proxy:
        monkeypatch.setenv(variable, proxy.address)
        # NO_PROXY is not one of the variables the downloader reads.
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        Model.download(model_id, tmp_path)
        assert proxy.connects == [f"127.0.0.1:{server.port}"] * 2


def test_download_async_takes_the_proxy_the_environment_names_at_the_call(
        server, model_data, tmp_path, monkeypatch):
    # Another thread's manifest request, held at the server, keeps the asynchronous download
    # waiting for its turn until the environment has changed: the transfer, on a runtime
    # thread, must go through the proxy named when the call was made, and never read the
    # environment itself while the caller's threads may change it.
    model_id = serve_model(server, model_data)
    held = threading.Event()
    server.routes[MANIFEST].hold = held
    first = threading.Thread(target=Model.download, args=(model_id, tmp_path / "first"))
    first.start()
    try:
        deadline = time.monotonic() + 10
        while MANIFEST not in server.paths() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert MANIFEST in server.paths()
        with ConnectProxy() as proxy:
            async def main():
                monkeypatch.setenv("HTTPS_PROXY", proxy.address)
                future = Model.download_async(model_id, tmp_path / "second")
                monkeypatch.delenv("HTTPS_PROXY")
                held.set()
                return await future

            path = asyncio.run(main())
            assert path == str(tmp_path / "second" / "zarna.qormodel")
            assert proxy.connects == [f"127.0.0.1:{server.port}"] * 2
    finally:
        held.set()
        first.join(30)


def test_unreachable_proxy_fails_the_request(server, tmp_path, monkeypatch):
    with ConnectProxy() as proxy:
        address = proxy.address
    monkeypatch.setenv("HTTPS_PROXY", address)  # nothing listens there any more
    assert download_text("m", tmp_path).startswith("Failed to download manifest: ")
    assert server.paths() == []


def test_server_outside_the_trusted_roots_is_refused(server, tmp_path, tmp_path_factory):
    other_ca, _, _ = make_test_ca(tmp_path_factory.mktemp("other"))
    hooks.set_download_server(server.base, str(other_ca))
    assert download_text("m", tmp_path).startswith("Failed to download manifest: ")
    assert server.paths() == []


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# Run in a process whose system store holds the test authority alone: a client with the
# store's trust reaches the server, then the downloader (told no test authority) tries.
TRUST_SCRIPT = textwrap.dedent("""
    import ssl, sys, urllib.request
    import qor_sdk
    from qor_sdk import Model, ModelDownloadError
    base, directory, bundle = sys.argv[1:4]
    context = ssl.create_default_context(cafile=bundle)
    urllib.request.urlopen(base + "manifest.json", context=context, timeout=30).read()
    qor_sdk._testing.set_download_server(base, "")
    try:
        Model.download("m", directory)
        print("downloaded")
    except ModelDownloadError as error:
        print("refused:", error.details)
""")


def test_built_in_roots_refuse_an_authority_the_system_store_trusts(server, tls, tmp_path):
    ca = tls[0]
    probe = ["unshare", "--user", "--map-root-user", "--mount", "true"]
    if shutil.which("unshare") is None or subprocess.run(probe, capture_output=True).returncode != 0:
        pytest.skip("this machine makes no user and mount namespaces")
    server.routes[MANIFEST] = manifest_response({})
    # New user and mount namespaces, with the test authority bound over the machine's bundle.
    command = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
               'mount --bind "$0" "$1" && exec "$2" -c "$3" "$4" "$5" "$1"',
               str(ca), SYSTEM_BUNDLE, sys.executable, TRUST_SCRIPT, server.base, str(tmp_path)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused: Failed to download manifest: "), result.stdout
    assert server.paths() == [MANIFEST]  # the store's client only


# The manifest caches ------------------------------------------------------------------------


def read_cache(directory):
    return json.loads((pathlib.Path(directory) / CACHE_FILE).read_text())


def test_cache_file_round_trip_and_freshness_from_memory(server, model_data, tmp_path):
    hooks.set_download_clock(1_700_000_000)
    model_id = serve_model(server, model_data,
                           headers=[("Cache-Control", "max-age=60"), ("Age", "10"), ("ETag", '"v1"')])
    Model.download(model_id, tmp_path)
    text = (tmp_path / CACHE_FILE).read_text()
    assert " " not in text and "\n" not in text
    assert list(json.loads(text)) == ["fetched_at", "max_age", "etag", "manifest"]
    assert read_cache(tmp_path) == {
        "fetched_at": 1_700_000_000, "max_age": 50, "etag": '"v1"',
        "manifest": {"models": {model_id: {"versions": {VERSION: {
            "file": "files/zarna-7.qormodel", "filename": "zarna.qormodel",
            "checksum": sha256_hex(model_data)}}}}}}
    hooks.set_download_clock(1_700_000_049)
    Model.download(model_id, tmp_path)
    assert server.paths().count(MANIFEST) == 1
    hooks.set_download_clock(1_700_000_050)
    Model.download(model_id, tmp_path)
    assert server.paths().count(MANIFEST) == 2
    assert server.requests_for(MANIFEST)[1].headers["if-none-match"] == '"v1"'


def test_fresh_cache_file_answers_a_new_process_without_a_request(server, model_data, tmp_path):
    model_id = serve_model(server, model_data, headers=[("Cache-Control", "max-age=600")])
    Model.download(model_id, tmp_path)
    hooks.clear_manifest_slot()  # as a new process would start
    Model.download(model_id, tmp_path)
    assert server.paths().count(MANIFEST) == 1


def test_conditional_request_answered_304_from_the_cache_file(server, model_data, tmp_path):
    hooks.set_download_clock(1_000)
    model_id = serve_model(server, model_data,
                           headers=[("Cache-Control", "no-cache"), ("ETag", 'W/"tag-1"')])
    Model.download(model_id, tmp_path)
    hooks.clear_manifest_slot()
    hooks.set_download_clock(2_000)
    # The renewed answer has no tag and no body: the file's tag and manifest stay.
    server.routes[MANIFEST] = Response(304, b"", [("Cache-Control", "max-age=30")])
    assert Model.download(model_id, tmp_path) == str(tmp_path / "zarna.qormodel")
    assert server.requests_for(MANIFEST)[1].headers["if-none-match"] == 'W/"tag-1"'
    cache = read_cache(tmp_path)
    assert (cache["fetched_at"], cache["max_age"], cache["etag"]) == (2_000, 30, 'W/"tag-1"')
    assert model_id in cache["manifest"]["models"]
    assert server.paths().count("/files/zarna-7.qormodel") == 1


@pytest.mark.parametrize("garbage", [b"{not json", b'{"fetched_at": -1, "max_age": 0, "etag": "\\"x\\"", "manifest": {"models": {}}}',
                                     b"\xff\xfe", b""])
def test_corrupt_cache_file_is_ignored_and_replaced(server, model_data, tmp_path, garbage):
    model_id = serve_model(server, model_data, headers=[("ETag", '"new"')])
    (tmp_path / CACHE_FILE).write_bytes(garbage)
    Model.download(model_id, tmp_path)
    assert "if-none-match" not in server.requests_for(MANIFEST)[0].headers
    assert read_cache(tmp_path)["etag"] == '"new"'
    assert read_cache(tmp_path)["max_age"] == 0  # no cache-control


def test_no_store_deletes_the_cache_file_and_sends_no_tag(server, model_data, tmp_path):
    model_id = serve_model(server, model_data, headers=[("ETag", '"a"'), ("Cache-Control", "max-age=100")])
    Model.download(model_id, tmp_path)
    hooks.clear_manifest_slot()
    server.routes[MANIFEST] = manifest_response(
        {model_id: {VERSION: ("files/zarna-7.qormodel", "zarna.qormodel", sha256_hex(model_data))}},
        [("Cache-Control", "max-age=100"), ("Cache-Control", "no-store"), ("ETag", '"b"')])
    # The file entry is fresh, so a refresh is needed to reach the server: an unknown model.
    download_text("unknown", tmp_path)
    assert not (tmp_path / CACHE_FILE).exists()
    Model.download(model_id, tmp_path)
    assert "if-none-match" not in server.requests_for(MANIFEST)[-1].headers


def chunked(head, body, trailer):
    """A chunked HTTP/1.1 answer with trailer fields after its body."""
    return (b"HTTP/1.1 200 OK\r\n" + head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            + b"%x\r\n" % len(body) + body + b"\r\n0\r\n" + trailer + b"\r\n")


def test_chunked_trailer_fields_are_not_response_headers(server, model_data, tmp_path):
    hooks.set_download_clock(1_000)
    body = manifest_body({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    server.routes[MANIFEST] = Response(raw=chunked(
        b"Trailer: Cache-Control, ETag\r\nETag: \"head\"\r\n", body,
        b"Cache-Control: max-age=86400\r\nETag: \"trailer\"\r\n"))
    server.routes["/files/m"] = Response(200, model_data)
    Model.download("m", tmp_path)
    cache = read_cache(tmp_path)
    assert (cache["max_age"], cache["etag"]) == (0, '"head"')
    # Not fresh: the next call asks again.
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    Model.download("m", tmp_path)
    assert server.paths().count(MANIFEST) == 2


def write_cache(directory, etag, max_age=0, extra=""):
    entry = {"fetched_at": 1_000, "max_age": max_age, "etag": etag, "manifest": {"models": {}}}
    text = json.dumps(entry)
    (pathlib.Path(directory) / CACHE_FILE).write_text(text[:-1] + extra + "}")


def test_stored_tag_that_is_not_header_text_sends_no_condition(server, model_data, tmp_path):
    hooks.set_download_clock(2_000)
    model_id = serve_model(server, model_data)
    write_cache(tmp_path, '"a"\r\nX-Injected: 1')
    Model.download(model_id, tmp_path)
    headers = server.requests_for(MANIFEST)[0].headers
    assert "x-injected" not in headers and "if-none-match" not in headers


@pytest.mark.parametrize("bad", ["[1,,2]", "abc", "NaN", '{"a" 1}', "1.2.3"])
def test_cache_file_with_malformed_json_anywhere_is_ignored(server, model_data, tmp_path, bad):
    hooks.set_download_clock(1_010)
    model_id = serve_model(server, model_data)
    # Fresh and tagged if it were read: it would answer without a request.
    write_cache(tmp_path, '"old"', max_age=600, extra=', "skipped": ' + bad)
    Model.download(model_id, tmp_path)
    assert server.paths()[0] == MANIFEST
    assert "if-none-match" not in server.requests_for(MANIFEST)[0].headers


@pytest.mark.parametrize("bad", ["[1,,2]", "abc", "NaN", '{"a" 1}', "1.2.3"])
def test_manifest_with_malformed_json_anywhere_is_refused(server, tmp_path, bad):
    server.routes[MANIFEST] = Response(200, b'{"models": {}, "skipped": ' + bad.encode() + b"}")
    assert download_text("m", tmp_path).startswith("Failed to parse manifest: ")
    assert server.paths() == [MANIFEST]


def test_forced_refresh_takes_the_entry_another_thread_stored_meanwhile(server, model_data, tmp_path):
    # A's model file fails; while A waits for the manifest lock to refresh, B (which holds it)
    # stores a newer manifest. A takes that one without a request of its own and succeeds with
    # the record it holds.
    hooks.set_download_clock(5_000)
    good = sha256_hex(model_data)
    first = {"a": {VERSION: ("files/a-1", "a.bin", good)}}
    newer = {"a": {VERSION: ("files/a-2", "a.bin", good)}, "b": {VERSION: ("files/b", "b.bin", good)}}
    server.routes[MANIFEST] = manifest_response(first, [("Cache-Control", "max-age=600")])
    file_arrived, file_release = threading.Event(), threading.Event()
    manifest_arrived, manifest_release = threading.Event(), threading.Event()

    def broken_file(request):
        file_arrived.set()
        file_release.wait(20)
        return Response(500)

    def newer_manifest(request):
        manifest_arrived.set()
        manifest_release.wait(20)
        return manifest_response(newer, [("Cache-Control", "max-age=600")])

    server.routes["/files/a-1"] = broken_file
    server.routes["/files/a-2"] = Response(200, model_data)
    server.routes["/files/b"] = Response(200, model_data)
    results = {}

    def run(name):
        try:
            results[name] = Model.download(name, tmp_path)
        except Exception as error:  # noqa: BLE001 - reported below
            results[name] = error

    a = threading.Thread(target=run, args=("a",))
    a.start()
    assert file_arrived.wait(20)
    server.routes[MANIFEST] = newer_manifest
    b = threading.Thread(target=run, args=("b",))  # not in the first manifest: B refreshes
    b.start()
    assert manifest_arrived.wait(20)
    file_release.set()  # A's download fails; A now waits for the lock B holds
    time.sleep(0.3)
    manifest_release.set()
    a.join(30)
    b.join(30)
    assert results == {"a": str(tmp_path / "a.bin"), "b": str(tmp_path / "b.bin")}
    assert server.paths().count(MANIFEST) == 2
    assert server.paths().count("/files/a-2") == 1


def test_network_failure_keeps_the_previous_cache(server, model_data, tmp_path):
    model_id = serve_model(server, model_data, headers=[("ETag", '"keep"')])
    Model.download(model_id, tmp_path)
    before = (tmp_path / CACHE_FILE).read_bytes()
    server.routes[MANIFEST] = Response(503)
    assert download_text(model_id, tmp_path) == "Failed to download manifest: http status: 503"
    assert (tmp_path / CACHE_FILE).read_bytes() == before


# Concurrency and the interpreter lock --------------------------------------------------------


def test_concurrent_downloads_of_one_model_both_get_the_verified_file(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    # Both file requests are held until both have arrived, so the two transfers overlap.
    both = threading.Barrier(2, timeout=20)
    server.routes["/files/zarna-7.qormodel"] = lambda request: (both.wait(), Response(200, model_data))[1]
    results = []

    def run():
        results.append(Model.download(model_id, tmp_path))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [str(tmp_path / "zarna.qormodel")] * 2
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
    assert server.paths().count("/files/zarna-7.qormodel") == 2
    assert leftovers(tmp_path) == []


def test_download_async_resolves_to_the_path(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)

    async def main():
        paths = await asyncio.gather(Model.download_async(model_id, tmp_path),
                                     Model.download_async(model_id=model_id, download_dir=str(tmp_path)))
        with pytest.raises(ModelDownloadError) as info:
            await Model.download_async("missing", tmp_path)
        return paths, info.value

    paths, error = asyncio.run(main())
    assert paths == [str(tmp_path / "zarna.qormodel")] * 2
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
    assert error.details == "Model `missing` not found in manifest"
    assert error.message == "Model download error: Model `missing` not found in manifest"


def test_download_async_cancelled_stops_and_writes_no_file(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    arrived = threading.Event()
    release = threading.Event()
    answered = threading.Event()

    def held(request):
        arrived.set()
        release.wait(20)
        answered.set()
        return Response(200, model_data)

    server.routes["/files/zarna-7.qormodel"] = held

    async def main():
        future = Model.download_async(model_id, tmp_path)
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, arrived.wait, 20)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        return future

    future = asyncio.run(main())
    assert future.cancelled()
    release.set()
    assert answered.wait(20)
    # The cancelled transfer stopped without a file: this download has to fetch it again.
    server.routes["/files/zarna-7.qormodel"] = Response(200, model_data)
    target = Model.download(model_id, tmp_path)
    assert len(server.requests_for("/files/zarna-7.qormodel")) == 2
    assert pathlib.Path(target).read_bytes() == model_data


def test_download_async_needs_a_running_loop_and_checks_arguments(server, tmp_path):
    with pytest.raises(RuntimeError):
        Model.download_async("m", tmp_path)
    with pytest.raises(TypeError):
        Model.download(5, tmp_path)
    with pytest.raises(TypeError):
        Model.download("m", 5)
    assert server.paths() == []


def test_methods_have_their_signatures():
    assert Model.download.__text_signature__ == "(model_id, download_dir)"
    assert Model.download_async.__text_signature__ == "(model_id, download_dir)"


# A fresh process ---------------------------------------------------------------------------

CHILD = r"""
import os, sys, pathlib
import qor_sdk
from qor_sdk import Model
base, ca, directory, victim = sys.argv[1:5]
qor_sdk._testing.set_download_server(base, ca)
pid = os.getpid()
# Links planted at every name this process would pick first, for the cache file and the model.
for name, count in ((".manifest-cache.json", 40), ("m.bin", 80)):
    for counter in range(count):
        os.symlink(victim, os.path.join(directory, f"{name}.{pid}.{counter}.download"))
print(Model.download("m", directory))
"""


def test_planted_links_at_temporary_names_are_not_followed(server, model_data, tmp_path):
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    server.routes["/files/m"] = Response(200, model_data)
    victim = tmp_path / "victim"
    victim.write_bytes(b"untouched")
    directory = tmp_path / "d"
    directory.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", CHILD, server.base, str(server.ca), str(directory),
                             str(victim)], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(directory / "m.bin")
    assert victim.read_bytes() == b"untouched"
    assert (directory / "m.bin").read_bytes() == model_data
    assert not (directory / "m.bin").is_symlink()
    assert read_cache(directory)["manifest"]["models"]["m"]



# Files others put in the download directory ------------------------------------------------

PLANTED = r"""
import os, resource, sys
import qor_sdk
from qor_sdk import Model
base, ca, directory, clean, name, kind = sys.argv[1:7]
# A regression that reads an endless file must end this child, not the machine.
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
qor_sdk._testing.set_download_server(base, ca)
path = os.path.join(directory, name)
if kind == "fifo":
    os.mkfifo(path)
elif kind == "socket":
    import socket
    os.chdir(directory)  # a socket's path has a short limit
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(name)
else:
    os.symlink("/dev/zero", path)
print(Model.download("m", directory))
# The process's later downloads, into another directory too, are not held up.
print(Model.download("m", clean))
"""


@pytest.mark.parametrize("name", ["m.bin", CACHE_FILE])
@pytest.mark.parametrize("kind", ["fifo", "link-to-dev-zero", "socket"])
def test_special_file_planted_in_the_directory_neither_hangs_nor_exhausts(server, model_data,
                                                                          tmp_path, name, kind):
    server.routes[MANIFEST] = manifest_response({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    server.routes["/files/m"] = Response(200, model_data)
    directory, clean = tmp_path / "d", tmp_path / "clean"
    directory.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", PLANTED, server.base, str(server.ca), str(directory),
                             str(clean), name, kind], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(directory / "m.bin"), str(clean / "m.bin")]
    # Whatever was planted was replaced by a rename: a regular file stands at the name now.
    assert (directory / "m.bin").read_bytes() == model_data
    assert not (directory / "m.bin").is_symlink()
    assert read_cache(directory)["manifest"]["models"]["m"]
    assert not (directory / CACHE_FILE).is_symlink()
    assert leftovers(directory) == []


HOLDER = r"""
import fcntl, os, sys
# A writer as the downloader is one: the temporary file made exclusively and locked.
path = os.path.join(sys.argv[1], f"zarna.qormodel.{os.getpid()}.0.download")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, b"partial" * 1000)
print(path, flush=True)
sys.stdin.read()
"""


def start_holder(directory):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(directory)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    path = holder.stdout.readline().strip()
    assert path, "the holder did not start"
    return holder, pathlib.Path(path)


def test_leftovers_of_killed_writers_are_removed_and_live_ones_kept(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    killed, killed_path = start_holder(tmp_path)
    live, live_path = start_holder(tmp_path)
    try:
        killed.send_signal(signal.SIGKILL)
        killed.wait(20)
        Model.download(model_id, tmp_path)
        assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
        assert leftovers(tmp_path) == [live_path.name]
    finally:
        live.communicate("", timeout=20)
    # Its writer gone, the file is a leftover for the next download, also one that finds the
    # model file intact.
    Model.download(model_id, tmp_path)
    assert leftovers(tmp_path) == []
    assert server.paths().count("/files/zarna-7.qormodel") == 1


CONCURRENT = r"""
import sys
import qor_sdk
base, ca, directory = sys.argv[1:4]
qor_sdk._testing.set_download_server(base, ca)
print(qor_sdk.Model.download("zarna-l-48khz", directory))
"""


def test_two_processes_downloading_at_once_both_succeed(server, model_data, tmp_path):
    model_id = serve_model(server, model_data)
    both = threading.Barrier(2, timeout=20)
    server.routes["/files/zarna-7.qormodel"] = lambda request: (both.wait(), Response(200, model_data))[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", CONCURRENT, server.base, str(server.ca), str(tmp_path)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(2)]
    outputs = [child.communicate(timeout=60) for child in children]
    assert [child.returncode for child in children] == [0, 0], outputs
    assert [out.strip() for out, _ in outputs] == [str(tmp_path / "zarna.qormodel")] * 2
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
    assert server.paths().count("/files/zarna-7.qormodel") == 2
    assert leftovers(tmp_path) == []


# Deep JSON -----------------------------------------------------------------------------------

DEEP = r"""
import asyncio, os, shutil, sys
import qor_sdk
from qor_sdk import Model, ModelDownloadError
base, ca, directory, planted = sys.argv[1:5]
qor_sdk._testing.set_download_server(base, ca)


async def in_the_runtime():
    return await Model.download_async("m", directory)


# On the calling thread, then on one of the runtime's.
for call in (lambda: Model.download("m", directory), lambda: asyncio.run(in_the_runtime())):
    if planted:
        os.makedirs(directory, exist_ok=True)
        shutil.copyfile(planted, os.path.join(directory, ".manifest-cache.json"))
    try:
        print("path:", call(), flush=True)
    except ModelDownloadError as error:
        print("refused:", error.details, flush=True)
"""


@pytest.mark.parametrize("where", ["manifest", "cache file"])
def test_json_nested_100000_levels_deep_is_refused_not_read_down(server, model_data, tmp_path, where):
    deep = b"[" * 100_000 + b"]" * 100_000
    good = manifest_body({"m": {VERSION: ("files/m", "m.bin", sha256_hex(model_data))}})
    server.routes["/files/m"] = Response(200, model_data)
    directory, planted = tmp_path / "d", ""
    head = good[:-1] + b', "skipped": '
    if where == "manifest":
        server.routes[MANIFEST] = Response(200, head + deep + b"}", [("Cache-Control", "no-cache")])
    else:
        server.routes[MANIFEST] = Response(200, good, [("Cache-Control", "no-cache"), ("ETag", '"new"')])
        # Fresh and tagged if it were read, and naming no model: it would bring a refresh
        # asking with its tag.
        entry = json.dumps({"fetched_at": 0, "max_age": 2**63, "etag": '"old"',
                            "manifest": {"models": {}}}).encode()
        planted = tmp_path / "planted"
        planted.write_bytes(entry[:-1] + b', "skipped": ' + deep + b"}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", DEEP, server.base, str(server.ca), str(directory),
                             str(planted)], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, (result.returncode, result.stderr)
    if where == "manifest":
        # The first level too many is the 1023rd bracket of the skipped value (the document
        # is the first level).
        column = len(head) + 1024
        assert result.stdout.splitlines() == [
            f"refused: Failed to parse manifest: nesting deeper than 1024 levels at line 1 column {column}"] * 2
        assert server.paths() == [MANIFEST] * 2
    else:
        # A corrupt cache file: passed over, and replaced by the good answer.
        assert result.stdout.splitlines() == [f"path: {directory / 'm.bin'}"] * 2
        assert all("if-none-match" not in r.headers for r in server.requests_for(MANIFEST))
        assert read_cache(directory)["etag"] == '"new"'


# Folders without locks and files taken away --------------------------------------------------

# Preloaded into a download's child process in place of the C library's flock.
FLOCK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* QOR_TEST_FLOCK_ERRNO=n: every call fails with errno n, as on a file system without locks.
   QOR_TEST_FLOCK_UNLINK=prefix: the first file whose name starts with prefix is removed just
   before it is locked, as a cleaner that judged it a moment earlier would. */
static int fail_with;
static const char* unlink_prefix;
static int (*real_flock)(int, int);

__attribute__((constructor)) static void start(void) {
  const char* fail = getenv("QOR_TEST_FLOCK_ERRNO");
  fail_with = fail != NULL ? atoi(fail) : 0;
  unlink_prefix = getenv("QOR_TEST_FLOCK_UNLINK");
  real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
}

int flock(int fd, int operation) {
  if (fail_with != 0) {
    errno = fail_with;
    return -1;
  }
  if (unlink_prefix != NULL) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
      path[length] = '\0';
      const char* name = strrchr(path, '/');
      name = name != NULL ? name + 1 : path;
      if (strncmp(name, unlink_prefix, strlen(unlink_prefix)) == 0 && unlink(path) == 0) {
        dprintf(2, "removed before its lock: %s\n", name);
        unlink_prefix = NULL;
      }
    }
  }
  return real_flock(fd, operation);
}
"""


@pytest.fixture(scope="session")
def flock_shim(tmp_path_factory):
    compiler = next(filter(None, map(shutil.which, ["cc", "gcc", "clang"])), None)
    assert compiler, "no C compiler to build the flock shim with"
    folder = tmp_path_factory.mktemp("flock-shim")
    (folder / "flock_shim.c").write_text(FLOCK_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "flock_shim.so"),
                    str(folder / "flock_shim.c"), "-ldl"], check=True, capture_output=True, timeout=120)
    return folder / "flock_shim.so"


LOCKLESS = r"""
import fcntl, os, sys
import qor_sdk
base, ca, directory = sys.argv[1:4]
qor_sdk._testing.set_download_server(base, ca)
with open(os.devnull) as probe:
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("locked", flush=True)
    except OSError as error:
        print("no lock:", error.errno, flush=True)
print(qor_sdk.Model.download("zarna-l-48khz", directory), flush=True)
"""


def run_with_shim(shim, server, directory, **variables):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(shim), **variables)
    return subprocess.run([sys.executable, "-c", LOCKLESS, server.base, str(server.ca), str(directory)],
                          env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("error", ["ENOLCK", "EOPNOTSUPP", "ENOSYS"])
def test_folder_without_locks_downloads_and_removes_only_old_leftovers_of_gone_writers(
        server, model_data, tmp_path, flock_shim, error):
    serve_model(server, model_data)
    ended = subprocess.Popen(["true"])
    ended.wait(20)
    hour_ago = time.time() - 3600

    def leftover(pid, counter, old):
        path = tmp_path / f"zarna.qormodel.{pid}.{counter}.download"
        path.write_bytes(b"partial")
        if old:
            os.utime(path, (hour_ago, hour_ago))
        return path.name

    leftover(ended.pid, 0, old=True)
    # Without a lock to test, a writer is live while its process runs or its file is fresh.
    kept = [leftover(ended.pid, 1, old=False), leftover(os.getpid(), 2, old=True),
            leftover(os.getpid(), 3, old=False)]
    number = getattr(errno, error)
    result = run_with_shim(flock_shim, server, tmp_path, QOR_TEST_FLOCK_ERRNO=str(number))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"no lock: {number}", str(tmp_path / "zarna.qormodel")]
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
    assert read_cache(tmp_path)["manifest"]["models"]
    assert leftovers(tmp_path) == sorted(kept)


@pytest.mark.parametrize("name", ["zarna.qormodel", CACHE_FILE])
def test_temporary_file_removed_before_its_lock_gives_way_to_a_new_one(server, model_data, tmp_path,
                                                                       flock_shim, name):
    serve_model(server, model_data)
    result = run_with_shim(flock_shim, server, tmp_path, QOR_TEST_FLOCK_UNLINK=name + ".")
    assert result.returncode == 0, result.stderr
    assert f"removed before its lock: {name}." in result.stderr, result.stderr
    assert result.stdout.splitlines() == ["locked", str(tmp_path / "zarna.qormodel")]
    assert (tmp_path / "zarna.qormodel").read_bytes() == model_data
    assert read_cache(tmp_path)["manifest"]["models"]
    assert server.paths().count("/files/zarna-7.qormodel") == 1
    assert leftovers(tmp_path) == []
