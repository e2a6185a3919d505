#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the client's tests that writes down every request
it gets, one JSON line each, before answering it:

  {"conn": N, "resumed": bool, "method": ..., "path": ..., "headers": {lower: value},
   "body": ...}

"conn" numbers the TCP connections in the order they were accepted, "resumed" tells
whether the connection's TLS session was resumed. Paths:

  /drop    answers, then closes the connection without saying so beforehand;
  /long    answers with a body of 1 MiB;
  anything else answers "<METHOD> <path>".

  recorder.py --cert PEM --key KEY --log FILE --port-file FILE
"""
import argparse
import http.server
import itertools
import json
import os
import socketserver
import ssl
import threading

conn_ids = itertools.count(1)
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_id = next(conn_ids)

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        rec = {
            "conn": self.conn_id,
            "resumed": bool(getattr(self.connection, "session_reused", False)),
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with log_lock, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(rec) + "\n")
        if self.path == "/long":
            out = b"x" * (1 << 20)
        else:
            out = f"{self.command} {self.path}".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(out)
            except OSError:
                self.close_connection = True
                return
        if self.path == "/drop":
            self.wfile.flush()
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.log_path = a.log
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
