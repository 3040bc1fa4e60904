"""Local servers for the downloader's tests: an HTTPS artifact server, a plain HTTP server, a
CONNECT proxy and a server that never answers, all on 127.0.0.1, each started by a test and
stopped by it (or by its own watchdog after a bounded time). The TLS certificate comes from a
test authority made here at test time; only the test build of the module can be told to trust
it."""

import datetime
import hashlib
import http.server
import ipaddress
import select
import socket
import socketserver
import ssl
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

# Every server stops by itself after this long, whatever a test does.
WATCHDOG_SECONDS = 120
# Handlers waiting on a test's event give up after this long.
WAIT_SECONDS = 20


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def make_test_ca(directory: Path):
    """Writes ca.pem (a test root) and server.pem / server.key (for 127.0.0.1) into
    `directory`; returns their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qor test authority")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                          content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False,
                          encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    ca_path = directory / "ca.pem"
    cert_path = directory / "server.pem"
    key_path = directory / "server.key"
    ca_path.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_path, cert_path, key_path


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    # Bytes announced beyond the body (a transfer cut short), and a stall before closing.
    missing: int = 0
    stall: float = 0.0
    # Waits for this event before answering (bounded by WAIT_SECONDS).
    hold: threading.Event | None = None
    # The body runs to the end of the connection, without a Content-Length.
    close_delimited: bool = False
    # Written as the whole answer instead of the above (a reply that is not HTTP, a chunked
    # body with trailer fields), then the connection is closed.
    raw: bytes | None = None


@dataclass
class Request:
    path: str
    headers: dict


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = WAIT_SECONDS

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server.owner
        headers = {k.lower(): v for k, v in self.headers.items()}
        with server.lock:
            server.requests.append(Request(self.path, headers))
            route = server.routes.get(self.path)
        if route is None:
            response = Response(404, b"not here")
        elif callable(route):
            response = route(Request(self.path, headers))
        else:
            response = route
        if response.hold is not None:
            response.hold.wait(WAIT_SECONDS)
        if response.raw is not None:
            self.wfile.write(response.raw)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(response.status)
        names = {name.lower() for name, _ in response.headers}
        for name, value in response.headers:
            self.send_header(name, value)
        if response.close_delimited:
            self.send_header("Connection", "close")
        elif "content-length" not in names:
            self.send_header("Content-Length", str(len(response.body) + response.missing))
        self.end_headers()
        if response.status != 304:
            self.wfile.write(response.body)
        self.wfile.flush()
        if response.stall:
            time.sleep(response.stall)
        if response.missing or response.stall or response.close_delimited:
            self.close_connection = True


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Serving:
    """Serves in a daemon thread until stop() or the watchdog."""

    def _start(self, server):
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        self._watchdog = threading.Timer(WATCHDOG_SECONDS, self.stop)
        self._watchdog.daemon = True
        self._watchdog.start()

    @property
    def port(self):
        return self._server.server_address[1]

    def stop(self):
        self._watchdog.cancel()
        if self._server is not None:
            server, self._server = self._server, None
            server.shutdown()
            server.server_close()
            self._thread.join(WAIT_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ArtifactServer(_Serving):
    """An HTTPS (or, without a certificate, plain HTTP) server whose answers the test sets per
    path: a Response, or a function of the Request that returns one. Records every request."""

    def __init__(self, cert_path=None, key_path=None):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        server = _ThreadingServer(("127.0.0.1", 0), _Handler)
        server.owner = self
        if cert_path is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        self.scheme = "https" if cert_path is not None else "http"
        self._start(server)

    @property
    def base(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/"

    def paths(self):
        with self.lock:
            return [r.path for r in self.requests]

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r.path == path]


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        owner = self.server.owner
        sock = self.request
        sock.settimeout(WAIT_SECONDS)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        method, target, _ = line.split(" ", 2)
        with owner.lock:
            owner.connects.append(target)
        host, port = target.rsplit(":", 1)
        if method != "CONNECT" or host != "127.0.0.1":
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        with socket.create_connection((host, int(port)), timeout=WAIT_SECONDS) as upstream:
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            deadline = time.monotonic() + WAIT_SECONDS
            peers = {sock: upstream, upstream: sock}
            while time.monotonic() < deadline:
                readable, _, _ = select.select(list(peers), [], [], 0.5)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    peers[s].sendall(data)


class _ThreadingTcp(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ConnectProxy(_Serving):
    """A CONNECT proxy that only tunnels to 127.0.0.1 and records every target."""

    def __init__(self):
        self.connects = []
        self.lock = threading.Lock()
        server = _ThreadingTcp(("127.0.0.1", 0), _ProxyHandler)
        server.owner = self
        self._start(server)

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"


class StallingServer:
    """Accepts connections on 127.0.0.1 and never answers: a request to it waits in its TLS
    handshake until the client gives up. Counts the connections it took; closes them on stop()
    (or after WATCHDOG_SECONDS)."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self._held = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        deadline = time.monotonic() + WATCHDOG_SECONDS
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                continue
            with self._lock:
                self._held.append(connection)
        self._listener.close()
        with self._lock:
            for connection in self._held:
                connection.close()

    @property
    def base(self):
        return f"https://127.0.0.1:{self._listener.getsockname()[1]}/"

    def connections(self):
        with self._lock:
            return len(self._held)

    def wait_for_connection(self, count=1, limit=WAIT_SECONDS):
        deadline = time.monotonic() + limit
        while self.connections() < count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def stop(self):
        self._stop.set()
        self._thread.join(WAIT_SECONDS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
