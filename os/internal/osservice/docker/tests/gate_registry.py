#!/usr/bin/python3
"""A gate in front of a local image registry, for the container tests.

    gate_registry.py --upstream 127.0.0.1:PORT --port-file FILE --hold FILE

Passes every registry request through to the upstream registry (one request a
connection). Layer downloads ("/blobs/" of a repository whose last piece starts with
"slow") wait while the --hold file exists, so a pull of such an image starts, shows
its progress and then stays running until the test removes the file or kills it.
"""
import argparse
import http.client
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--upstream", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--hold", required=True)
    a = p.parse_args()
    host, port = a.upstream.rsplit(":", 1)

    class Gate(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def held(self):
            parts = self.path.split("?")[0].split("/")
            if "blobs" not in parts:
                return False
            repo = parts[2:parts.index("blobs")]
            return bool(repo) and repo[-1].startswith("slow")

        def relay(self, method):
            if self.held():
                while os.path.exists(a.hold):
                    time.sleep(0.05)
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            conn.request(method, self.path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            # a HEAD answer keeps the upstream's length: the resolver reads sizes from it
            length = resp.getheader("Content-Length") if method == "HEAD" else None
            self.send_header("Content-Length", length if length is not None else str(len(body)))
            self.end_headers()
            if method != "HEAD":
                self.wfile.write(body)
            conn.close()

        def do_GET(self):
            self.relay("GET")

        def do_HEAD(self):
            self.relay("HEAD")

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Gate)
    srv.daemon_threads = True
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
