#!/usr/bin/env python3
"""A small OTLP/HTTP metrics collector for the tests, on 127.0.0.1 only.

It decodes every request body with the opentelemetry-proto package (independent of the
encoder under test) and writes what it received to standard output as tab-separated lines,
before it answers, so a client that has its answer finds the lines already written:

    PORT <port>                                  once, first
    REQUEST <target> <content-type> <user-agent> <sha256 of body> <tls version or ->
    HEADER <name> <value>                        each request header whose name starts with x-
    RESOURCE <key> <value>
    SCOPE <name> <version>
    METRIC <name> <unit> <description> <gauge|sum|other> <temporality> <monotonic 0|1>
    POINT <metric> <int|double> <value> <k=v;k=v...> <start ns> <time ns>
    END
    DECODE_ERROR <text>
    TLS_REFUSED <reason>                         a TLS handshake that failed (https only)

Modes: ok (answer 200), redirect (answer 307 to --redirect-to), silent (never answer),
hold-first (never answer the first request, answer the others), proxy (like ok, for requests
in absolute form). The server stops by itself when its standard input closes or after
--lifetime seconds, whichever comes first.
"""

import argparse
import hashlib
import http.server
import os
import socket
import ssl
import sys
import threading

from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2

lock = threading.Lock()
stop = threading.Event()
first_taken = threading.Event()


def emit(lines):
    with lock:
        for line in lines:
            sys.stdout.write("\t".join(str(f).replace("\t", " ").replace("\n", " ") for f in line))
            sys.stdout.write("\n")
        sys.stdout.flush()


def any_value(v):
    kind = v.WhichOneof("value")
    return f"{kind}:{getattr(v, kind)}" if kind else "none:"


def describe(body):
    request = metrics_service_pb2.ExportMetricsServiceRequest()
    request.ParseFromString(body)
    lines = []
    for rm in request.resource_metrics:
        for kv in rm.resource.attributes:
            lines.append(("RESOURCE", kv.key, any_value(kv.value)))
        for sm in rm.scope_metrics:
            lines.append(("SCOPE", sm.scope.name, sm.scope.version))
            for m in sm.metrics:
                kind = m.WhichOneof("data")
                if kind == "gauge":
                    points, temporality, monotonic = m.gauge.data_points, 0, 0
                elif kind == "sum":
                    points = m.sum.data_points
                    temporality, monotonic = m.sum.aggregation_temporality, int(m.sum.is_monotonic)
                else:
                    points, temporality, monotonic, kind = [], 0, 0, "other"
                lines.append(("METRIC", m.name, m.unit, m.description, kind, temporality, monotonic))
                for p in points:
                    vkind = p.WhichOneof("value")
                    value = p.as_int if vkind == "as_int" else repr(p.as_double)
                    attrs = ";".join(f"{kv.key}={any_value(kv.value)}" for kv in p.attributes)
                    lines.append(("POINT", m.name, "int" if vkind == "as_int" else "double", value,
                                  attrs, p.start_time_unix_nano, p.time_unix_nano))
    return lines


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "ok"
    redirect_to = ""

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        tls = self.connection.version() if isinstance(self.connection, ssl.SSLSocket) else "-"
        lines = [("REQUEST", self.path, self.headers.get("Content-Type", ""),
                  self.headers.get("User-Agent", ""), hashlib.sha256(body).hexdigest(), tls)]
        for name, value in self.headers.items():
            if name.lower().startswith("x-"):
                lines.append(("HEADER", name.lower(), value))
        status = 200
        try:
            lines += describe(body)
        except Exception as error:  # the encoder under test produced something undecodable
            lines.append(("DECODE_ERROR", type(error).__name__))
            status = 400
        lines.append(("END",))
        emit(lines)

        hold = self.mode == "silent" or (self.mode == "hold-first" and not first_taken.is_set())
        first_taken.set()
        if hold:
            # Keep the connection open without answering until the client gives up.
            self.connection.settimeout(0.2)
            while not stop.is_set():
                try:
                    if not self.connection.recv(1):
                        break
                except (socket.timeout, TimeoutError):
                    continue
                except OSError:
                    break
            self.close_connection = True
            return
        if self.mode == "redirect":
            self.send_response(307)
            self.send_header("Location", self.redirect_to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        payload = metrics_service_pb2.ExportMetricsServiceResponse().SerializeToString()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


class Server(http.server.ThreadingHTTPServer):
    def get_request(self):
        try:
            return super().get_request()
        except ssl.SSLError as error:
            # A client that refuses the certificate never sends a request: seen only here.
            emit([("TLS_REFUSED", error.reason or type(error).__name__)])
            raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="ok",
                        choices=["ok", "redirect", "silent", "hold-first", "proxy"])
    parser.add_argument("--redirect-to", default="")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=90.0)
    args = parser.parse_args()

    Handler.mode = args.mode
    Handler.redirect_to = args.redirect_to
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit([("PORT", server.server_address[1])])
    stop.wait(args.lifetime)
    stop.set()
    with lock:
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
