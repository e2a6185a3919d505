#!/usr/bin/env python3
"""The OS service's answers that a download or a WebDAV share through the core server
needs: the token check, the pool label, the user list (the spaces whose stored mounts
come back at start) and the network interfaces. Usage: os_standin.py <port>"""
import http.server
import json
import sys


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, data):
        body = json.dumps({"code": "A00200", "data": data, "msg": "ok"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        if self.path.startswith("/os/user/token/validate"):
            return self.reply({"username": "alice", "token": "tok", "expireAt": 4102444800000})
        self.reply(None)

    def do_GET(self):
        if self.path.startswith("/os/user/name/list"):
            return self.reply(["alice"])
        if self.path.startswith("/os/disk/pool/label"):
            return self.reply("System pool")
        if self.path.startswith("/os/ethernet/network/info"):
            return self.reply([{"name": "lo", "ipv4": "127.0.0.1"}])
        self.reply(None)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
