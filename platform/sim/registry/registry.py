#!/usr/bin/python3
"""The local stand-in for the makers' cloud registry and its download host.

One HTTPS server (a certificate of the test CA made by `mkcerts`) answers:

  GET /tvl/tarvelle/module/diff/latest?moduleName=&srcModuleVersion=&...
      the envelope {"code","data","msg"} with the update record of the release that
      `pack` registered for that module and source version (needUpdate false and the
      source version as the latest when there is none);
  GET /tvl/tarvelle/module/diff/latest/url?<same query>
      the envelope with the release package's download address as text;
  GET /dl/<package>.zip
      the package, with single-range support ("Range: bytes=N-" and "bytes=N-M").

  GET /tvl/docker/images/selected?projectType=&page=&pageSize=
      the featured container apps: the envelope with the page {"page","pageSize",
      "total","data"} of the entries of "featured.json" (a JSON list the tests
      write; none without it) whose "projectType" matches ("all" matches every
      entry); the entries are answered as written; page 1 is the first;
  GET|POST|PUT|DELETE /tvl/<any other path>
      a registry call of the OS service: the envelope of mode "forward" (by default
      {"code":"A00200","data":{"path": <path>, "method": <method>},"msg":"ok"});
  POST /tvl/frp/device/cluster/list?channel=&type=
  POST /tvl/frp/device/cluster/optimal?channel=&type=&excludes=a,b
  POST /tvl/frp/device/cluster/particular?address=&channel=
  POST /tvl/frp/bind/port?domain=&address=, POST /tvl/frp/unbind/port?domain=
      the relay node routes over the node table of "frp.json" (below; without the
      file they are plain forwards like any other path); each needs
      the device token (an "Authorization: Bearer" header) and answers "A00401"
      without it;
  HEAD|GET /<uuid>/tvl/status/ready on a relay node's name (the Host header)
      the relay node itself: 200 while an frpc stand-in marked that node as
      connected (a live pid in "<nodesDir>/<address>.json"), else 502;
  GET /geo/first, GET /geo/second
      the two geo-IP look-ups: the JSON record of mode "geo.first" / "geo.second"
      (by default a Chinese address), in the key sets of the two public services.

The data folder (--dir) holds "index.json" and the packages written by `pack`, the
optional "mode.json" that tests write to switch faults on, and "requests.jsonl",
one line a request (method, path, query, headers) for tests to read.

frp.json (read at every request), the relay nodes:
  {"nodes": [{"id", "name", "address", "webPort", "type": 1|2, "port", "token",
              "speedLimit", "loadLevel", ... "refreshFailedCluster": false}],
   "nodesDir": "<root>/sim/frp/nodes",   where the frpc stand-ins mark their nodes
   "down": ["address"],                  nodes whose status answers 502 regardless
   "ports": {"rtsp": 41554},             the port bound per domain (none: "A00500")
   "code": "A00500", "msg": "..."}       every frp route answers this error
  optimal: the node of that type with the lowest loadLevel (then table order) not in
  excludes; when every node of that type is excluded, the first one with
  refreshFailedCluster true; when the table has none of that type, an empty record.

mode.json (read at every request; the counters start again whenever its text changes):
  {"api":      {"status": 503, "times": 2,          answer HTTP 503 this many times
                "code": "A00500", "msg": "...",     answer this error envelope
                "emptyUrl": 3,                      answer "" as the address this many times
                "notReadyTimes": 2,                 answer a release as still being built
                "delayMs": 0},
   "forward":  {"status": 502, "html": true,       answer this status (an HTML page
                "code": "A00500", "msg": "...",      when html), or this envelope
                "data": {...}, "delayMs": 0},
   "geo":      {"first": {"status": 429, "delayMs": 0, "hang": true, "record": {...}},
                "second": {... the same, "loc": "unknown"}},
   "download": {"ignoreRange": true,                answer 200 with the whole package
                "breakAfter": 1000, "breakTimes": 2,  close after this many body bytes
                "status": 500, "times": 1,          answer this status this many times
                "noContentLength": true,            no Content-Length, close at the end
                "chunkDelayMs": 50, "chunk": 65536}} slow: pause between chunks

Usage: registry.py --dir DIR --cert PEM --key PEM [--host 127.0.0.1] [--port 0]
                   [--port-file FILE]
The server listens only on the given host (127.0.0.1 by default), writes the bound
port to --port-file when given, and serves until SIGTERM or SIGINT.
"""
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
import simhttps  # noqa: E402

PREFIX = "/tvl"
DIFF_PATH = "/tarvelle/module/diff/latest"
URL_PATH = "/tarvelle/module/diff/latest/url"
FEATURED_PATH = "/docker/images/selected"
MAX_BODY = 64 << 20
READY = re.compile(r"^/[^/]+/tvl/status/ready$")
NODE_KEYS = ("id", "name", "address", "webPort", "ip", "areaCode", "type", "port",
             "maxConnections", "bandwidthLimit", "speedLimit", "loadLevel")


class State:
    """The data folder, the current faults and their counters."""

    def __init__(self, folder):
        self.dir = folder
        self.lock = threading.Lock()
        self.mode_text = None
        self.mode = {}
        self.used = {}

    def current_mode(self):
        path = os.path.join(self.dir, "mode.json")
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            text = ""
        with self.lock:
            if text != self.mode_text:
                self.mode_text = text
                try:
                    self.mode = json.loads(text) if text.strip() else {}
                except ValueError:
                    self.mode = {}
                self.used = {}
            return self.mode

    def take(self, counter, limit):
        """True (and counts) while `counter` has been taken fewer than `limit` times."""
        if not limit:
            return False
        with self.lock:
            n = self.used.get(counter, 0)
            if n >= limit:
                return False
            self.used[counter] = n + 1
            return True

    def index(self):
        try:
            with open(os.path.join(self.dir, "index.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"releases": []}

    def log_request(self, handler, path, query, body=None):
        rec = {"method": handler.command, "path": path, "query": query,
               "headers": {k.lower(): v for k, v in handler.headers.items()}}
        if body is not None:
            rec["body"] = body.decode("utf-8", "replace")
        with self.lock:
            with open(os.path.join(self.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(rec) + "\n")


def envelope(code, data, msg):
    return {"code": code, "data": data, "msg": msg}


def find_release(index, q):
    name = q.get("moduleName", "")
    src = q.get("srcModuleVersion", "")
    for r in index.get("releases", []):
        if r.get("moduleName") != name:
            continue
        if r.get("srcModuleVersion", "") not in ("", src):
            continue
        model = r.get("mainDeviceModel", "")
        if model and model != q.get("mainDeviceModel", ""):
            continue
        return r
    return None


class Handler(simhttps.Handler):
    server_version = "simregistry"

    # ---- helpers ------------------------------------------------------------
    def send_json(self, obj, status=200):
        body = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_plain(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # ---- routes -------------------------------------------------------------
    def route(self):
        st = self.server.state
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        body = None
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n > 0:
            body = self.rfile.read(min(n, MAX_BODY))
        st.log_request(self, u.path, u.query, body)
        mode = st.current_mode()
        try:
            if READY.match(u.path) and self.command in ("GET", "HEAD"):
                self.node_ready()
            elif u.path.startswith(PREFIX + "/frp/") and self.frp_table() is not None:
                self.frp(u.path[len(PREFIX):], q)
            elif self.command == "GET" and u.path in (PREFIX + DIFF_PATH, PREFIX + URL_PATH):
                self.api(u.path[len(PREFIX):], q, mode.get("api", {}))
            elif self.command == "GET" and u.path.startswith("/dl/"):
                self.download(u.path[len("/dl/"):], mode.get("download", {}))
            elif self.command == "GET" and u.path in ("/geo/first", "/geo/second"):
                self.geo(u.path[len("/geo/"):], mode.get("geo", {}))
            elif self.command == "GET" and u.path == PREFIX + FEATURED_PATH and not mode.get("forward"):
                self.featured(q)
            elif u.path.startswith(PREFIX + "/"):
                self.forward(u.path[len(PREFIX):], mode.get("forward", {}))
            else:
                self.send_json(envelope("A00404", None, "not found"), 404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    # ---- relay nodes -----------------------------------------------------------
    def frp_table(self):
        """The node table; None without "frp.json" (the routes are then plain forwards)."""
        try:
            with open(os.path.join(self.server.state.dir, "frp.json")) as f:
                return json.load(f)
        except OSError:
            return None
        except ValueError:
            return {}

    def frp(self, path, q):
        t = self.frp_table()
        if not self.headers.get("Authorization", "").startswith("Bearer "):
            self.send_json(envelope("A00401", None, "token required"))
            return
        if t.get("code"):
            self.send_json(envelope(t["code"], None, t.get("msg", "")))
            return
        nodes = t.get("nodes", [])

        def kind_of(n):
            return int(n.get("type", 1))

        def detail(n, refresh=False):
            rec = {k: n.get(k, "" if k in ("name", "address", "ip", "areaCode") else 0) for k in NODE_KEYS}
            rec["token"] = n.get("token", "")
            rec["refreshFailedCluster"] = bool(refresh or n.get("refreshFailedCluster", False))
            return rec

        if path == "/frp/device/cluster/list":
            kind = int(q.get("type", "1") or 1)
            self.send_json(envelope("A00200", [{k: detail(n)[k] for k in NODE_KEYS}
                                               for n in nodes if kind_of(n) == kind], "ok"))
        elif path == "/frp/device/cluster/optimal":
            kind = int(q.get("type", "1") or 1)
            excludes = {e for e in q.get("excludes", "").split(",") if e}
            same = [n for n in nodes if kind_of(n) == kind]
            if not same:
                self.send_json(envelope("A00200", detail({}), "ok"))
                return
            left = sorted((n for n in same if n.get("address") not in excludes),
                          key=lambda n: n.get("loadLevel", 0))
            if left:
                self.send_json(envelope("A00200", detail(left[0]), "ok"))
            else:
                self.send_json(envelope("A00200", detail(same[0], refresh=True), "ok"))
        elif path == "/frp/device/cluster/particular":
            for n in nodes:
                if n.get("address") == q.get("address"):
                    self.send_json(envelope("A00200", detail(n), "ok"))
                    return
            self.send_json(envelope("A00500", None, "节点不存在"))
        elif path == "/frp/bind/port":
            port = t.get("ports", {}).get(q.get("domain", ""))
            if not port:
                self.send_json(envelope("A00500", None, "no port for " + q.get("domain", "")))
                return
            now = int(time.time() * 1000)
            self.send_json(envelope("A00200", {"id": 1, "createdAt": now, "updatedAt": now,
                                               "deviceUuid": self.headers.get("x-uuid", ""),
                                               "assignPort": port}, "ok"))
        elif path == "/frp/unbind/port":
            self.send_json(envelope("A00200", None, "ok"))
        else:
            self.send_json(envelope("A00404", None, "not found"), 404)

    def node_ready(self):
        t = self.frp_table() or {}
        host = self.headers.get("Host", "")
        host = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        up = False
        if host and host not in t.get("down", []) and "/" not in host and not host.startswith("."):
            try:
                with open(os.path.join(t.get("nodesDir", ""), host + ".json")) as f:
                    pid = int(json.load(f).get("pid", 0))
                up = pid > 0 and os.path.exists("/proc/%d" % pid) and not open(
                    "/proc/%d/stat" % pid).read().split(") ")[-1].startswith("Z")
            except (OSError, ValueError, TypeError):
                up = False
        body = b"ready" if up else b"node not connected"
        self.send_response(200 if up else 502)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def featured(self, q):
        try:
            with open(os.path.join(self.server.state.dir, "featured.json")) as f:
                entries = json.load(f)
        except OSError:
            entries = []
        except ValueError:
            self.send_json(envelope("A00500", None, "featured.json is not JSON"))
            return
        kind = q.get("projectType", "all") or "all"
        if kind != "all":
            entries = [e for e in entries if e.get("projectType") == kind]
        try:
            page, size = int(q.get("page", "1")), int(q.get("pageSize", "10"))
        except ValueError:
            self.send_json(envelope("A00400", None, "bad page"))
            return
        page, size = max(page, 1), max(size, 0)
        data = entries[(page - 1) * size:page * size]
        self.send_json(envelope("A00200", {"page": page, "pageSize": size, "total": len(entries),
                                           "data": data}, "ok"))

    def forward(self, path, m):
        if m.get("delayMs"):
            time.sleep(m["delayMs"] / 1000.0)
        if m.get("status"):
            if m.get("html"):
                body = b"<html><body><h1>%d</h1></body></html>" % int(m["status"])
                self.send_response(int(m["status"]))
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_plain(int(m["status"]), "registry unavailable")
            return
        if m.get("code"):
            self.send_json(envelope(m["code"], m.get("data"), m.get("msg", "")))
            return
        data = m.get("data", {"path": path, "method": self.command})
        self.send_json(envelope("A00200", data, "ok"))

    def geo(self, which, g):
        m = g.get(which, {})
        if m.get("hang"):
            time.sleep(3600)
            return
        if m.get("delayMs"):
            time.sleep(m["delayMs"] / 1000.0)
        if m.get("status"):
            self.send_plain(int(m["status"]), "Too Many Requests" if int(m["status"]) == 429 else "failure")
            return
        if which == "first":
            rec = {"ip": "203.0.113.7", "country_code": "CN", "country_name": "China",
                   "region_code": "GD", "region_name": "Guangdong", "city": "Shenzhen",
                   "zip_code": "518000", "time_zone": "Asia/Shanghai", "latitude": 22.54,
                   "longitude": 114.06, "metro_code": 0}
        else:
            rec = {"ip": "203.0.113.7", "city": "Shenzhen", "region": "Guangdong",
                   "country": "CN", "loc": "22.5431,114.0579", "org": "AS4134 Example",
                   "postal": "518000", "timezone": "Asia/Shanghai",
                   "readme": "https://example.invalid/readme"}
        rec.update(m.get("record", {}))
        if "loc" in m:
            rec["loc"] = m["loc"]
        self.send_json(rec)

    def api(self, path, q, m):
        st = self.server.state
        if m.get("delayMs"):
            time.sleep(m["delayMs"] / 1000.0)
        if m.get("status") and st.take("api.status", m.get("times", 1 << 30)):
            self.send_plain(int(m["status"]), "registry unavailable")
            return
        if m.get("code"):
            self.send_json(envelope(m["code"], None, m.get("msg", "")))
            return
        if not q.get("moduleName"):
            self.send_json(envelope("A00400", None, "moduleName is required"))
            return
        rel = find_release(st.index(), q)
        if path == URL_PATH:
            if st.take("api.emptyUrl", m.get("emptyUrl", 0)):
                self.send_json(envelope("A00200", "", "package address not ready"))
                return
            if rel is None or not rel.get("ready", True):
                self.send_json(envelope("A00500", "", "no package"))
                return
            host, port = self.server.server_address[:2]
            url = "https://%s:%d/dl/%s" % (host, port, urllib.parse.quote(rel["package"]))
            self.send_json(envelope("A00200", url, "ok"))
            return
        if rel is None:
            src = q.get("srcModuleVersion", "")
            data = {"moduleLatestBuild": "", "moduleLatestVersion": src, "needUpdate": False,
                    "updateInfo": "", "size": 0, "hash": "", "hashMD5": "", "requires": [],
                    "removedRequires": [], "ready": True}
        else:
            data = dict(rel["diff"])
            if path == DIFF_PATH and st.take("api.notReady", m.get("notReadyTimes", 0)):
                data["ready"] = False
        self.send_json(envelope("A00200", data, "ok"))

    def download(self, name, m):
        st = self.server.state
        name = urllib.parse.unquote(name)
        if "/" in name or name.startswith("."):
            self.send_plain(404, "not found")
            return
        path = os.path.join(st.dir, "packages", name)
        if not os.path.isfile(path):
            self.send_plain(404, "not found")
            return
        if m.get("status") and st.take("download.status", m.get("times", 1 << 30)):
            self.send_plain(int(m["status"]), "download host failure")
            return
        size = os.path.getsize(path)
        start, end = 0, size - 1
        status = 200
        rng = self.headers.get("Range", "")
        mt = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
        if mt and not m.get("ignoreRange"):
            start = int(mt.group(1))
            if mt.group(2):
                end = min(int(mt.group(2)), size - 1)
            if start >= size or start > end:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = end - start + 1
        breaking = m.get("breakAfter") is not None and st.take("download.break", m.get("breakTimes", 1))
        self.send_response(status)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        if m.get("noContentLength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        budget = length
        if breaking:
            budget = min(length, int(m["breakAfter"]))
            self.close_connection = True
        self.write_file(path, start, budget, int(m.get("chunk", 1 << 20)), m.get("chunkDelayMs", 0) / 1000.0)
        self.wfile.flush()
        if breaking:
            # Cut the connection off without a TLS close, as a dropped link would.
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main(argv):
    return simhttps.serve(argv, "local HTTPS registry stand-in", Handler, State)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
