"""The HTTPS server of the stand-ins that play outside services over TLS on loopback
(registry/registry.py, clouddrive/clouddrive.py): a threaded server whose handshakes
run in the request's own thread, the request handler they build on (every method to
its route(), no access log) and the command line they share:

  --dir DATA --cert PEM --key KEY [--host 127.0.0.1] [--port 0] [--port-file FILE]

The server listens only on the given host, writes the bound port to --port-file when
given (atomically), and serves until SIGTERM or SIGINT."""
import argparse
import http.server
import os
import signal
import socket
import ssl
import threading
import time


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, ctx, state):
        super().__init__(addr, handler)
        self.ctx = ctx
        self.state = state

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out as separate writes: without this each answer waits
        # for the client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake happens in the request's own thread, on its first read.
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):  # a client that went away
        pass


class Handler(http.server.BaseHTTPRequestHandler):
    """Sends every request, whatever its method, to the subclass's route()."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the stand-ins keep their own record
        pass

    def route(self):
        raise NotImplementedError

    def do_GET(self):
        self.route()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    def write_file(self, path, start, length, chunk, delay=0.0):
        """Writes `length` bytes of the file at `path` from `start` (fewer when the
        file is shorter) in pieces of `chunk` bytes; with a delay (seconds) each piece
        is flushed and followed by that pause, as a slow link sends."""
        with open(path, "rb") as f:
            f.seek(start)
            while length > 0:
                data = f.read(min(chunk, length))
                if not data:
                    break
                self.wfile.write(data)
                length -= len(data)
                if delay:
                    self.wfile.flush()
                    time.sleep(delay)


def serve(argv, description, handler, make_state):
    """Parses the command line, serves `handler` with make_state(DATA) as the
    server's state until SIGTERM or SIGINT; the exit status."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    a = p.parse_args(argv)
    os.makedirs(a.dir, exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv = Server((a.host, a.port), handler, ctx, make_state(a.dir))
    port = srv.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, a.port_file)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    srv.server_close()
    return 0
