#!/usr/bin/python3
"""The local stand-in for the cloud-drive providers (Alipan, Google, Baidu Netdisk).

One threaded HTTPS server (a certificate of the test CA made by registry/mkcerts)
plays every provider role on 127.0.0.1; the paths tell the roles apart, as the
providers' public APIs name them:

  Alipan open platform
    POST /oauth/authorize/qrcode          {"client_id","client_secret","scopes",...}
                                          -> {"qrCodeUrl","sid"}  (a pending login)
    GET  /oauth/qrcode/<sid>/status       -> {"status","authCode"}
                                             WaitLogin | LoginSuccess (authCode set) |
                                             LoginFailed | QRCodeExpired
    POST /oauth/access_token              {"client_id","client_secret","grant_type",
                                           "code","refresh_token","code_verifier"}
                                          grant_type authorization_code | refresh_token
                                          -> {"token_type","access_token","refresh_token",
                                              "expires_in"}
    GET  /oauth/users/info                (bearer) -> {"id","name","avatar"}
  Google OAuth 2.0 (device flow)
    POST /device/code                     form client_id, scope
                                          -> {"device_code","user_code","verification_url",
                                              "expires_in","interval"}
    POST /token                           form grant_type
                                          urn:ietf:params:oauth:grant-type:device_code
                                          (device_code) | refresh_token (refresh_token),
                                          client_id, client_secret
                                          -> {"access_token","expires_in","token_type",
                                              "scope","refresh_token"}; pending: 428
                                              {"error":"authorization_pending"}, refused 403
                                              "access_denied", expired 403 "expired_token"
  Baidu Netdisk OAuth
    GET  /oauth/2.0/device/code?response_type=device_code&client_id=&scope=
                                          -> {"device_code","user_code","verification_url",
                                              "qrcode_url","expires_in","interval"}
    GET  /oauth/2.0/token?grant_type=device_token&code=&client_id=&client_secret=
    GET  /oauth/2.0/token?grant_type=refresh_token&refresh_token=&client_id=&client_secret=
                                          -> {"expires_in","refresh_token","access_token",
                                              "session_secret","session_key","scope"};
                                              pending: 400 {"error":"authorization_pending"},
                                              refused "authorization_declined", expired
                                              "expired_token"
  Content links (what the providers hand out for downloads and part uploads)
    GET  /_link/<id>                      the file, single ranges (206, 416)
    PUT  /_link/<id>                      the body (Content-Length required: 411) becomes
                                          the file

  Google Drive API v3: see google.py.
  Baidu Netdisk API and upload hosts (file manager, upload steps, quota, user info,
  locate and block upload): see baidu.py.

Client credentials other than the installation's defaults are refused (Alipan 400
"InvalidClient", Google and Baidu 401 "invalid_client"). Every provider's file API
comes with the backend that calls it.

Control routes for tests and `make run`, loopback callers only (403 otherwise):
  POST /_sim/account {"provider": "alipan"|"google"|"baidu", "name", "vip"?, "total"?}
       makes or resets an account (fresh tokens, an empty drive folder):
       -> {"access_token","refresh_token","expires_in","drive"}
  GET  /_sim/account?provider=&name=      its current tokens (the same keys)
  POST /_sim/expire {"provider","name","token"?}   its access tokens (or that one) expire
  POST /_sim/link {"provider","name","path","method": "GET"|"PUT"} -> {"url"}
  POST /_sim/login {"provider","code","action": "confirm"|"deny"|"expire","account"}
       plays the user of a pending login (code: the Alipan sid, or the Google or Baidu
       device code or user code); confirming makes the account when it is new

An account's files are plain files in its drive folder, DATA/<provider>/<name>/drive;
ids, tokens, logins and links stay in DATA/state.json. The account's name is its name
at the provider: the Alipan nickname, the Baidu account name, the Google display name
(address <name>@example.com).

Faults: DATA/mode.json, read at every request (counters start again whenever its text
changes): {"rules": [{"method", "path" (prefix), "status", "body", "times", "delayMs",
"chunkDelayMs"}]}. The first rule whose method (any when absent) and path prefix match
and whose times (always when absent) are not used up applies: it waits delayMs, then
answers status with body (JSON when it is no text) instead of the route, or, without a
status, lets the route answer with a pause of chunkDelayMs after every 64 KiB of body.

Record: DATA/requests.jsonl, one line a request: method, path, query (raw), headers
(lower-case names), and a JSON or form body up to 64 KiB ("json" / "form" / "text"),
multipart parts by name ({"name","filename","size"}), or the size of any other body.

Usage: clouddrive.py --dir DATA --cert PEM --key KEY [--host 127.0.0.1] [--port 0]
                     [--port-file FILE]
The server writes the bound port to --port-file when given, and serves until SIGTERM
or SIGINT.
"""
import ipaddress
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
import simhttps  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import google  # noqa: E402
import alipan  # noqa: E402  (the Alipan file API)
import baidu  # noqa: E402  (the Baidu Netdisk API and upload hosts)
import baidu_files  # noqa: E402  (the Baidu Netdisk calls the backend sends itself)

PROVIDERS = ("alipan", "google", "baidu")
RECORD_LIMIT = 64 << 10
MEMORY_LIMIT = 64 << 20  # bodies read into memory (JSON, forms, multipart)
baidu.MEMORY_LIMIT = MEMORY_LIMIT
CHUNK = 64 << 10
COPY_CHUNK = 1 << 20

# The installation's default client credentials (the core server's settings).
CLIENTS = {
    "alipan": ("5b8c2e71a6d94f03b1e7c28d94a6f315", "e61a7f3c9b05d482a7c3e19f60b8d24c"),
    "google": ("582016739204-k7rq2xv9ntb4hw6mzd1pcf8lys3ej0ga.apps.googleusercontent.com",
               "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"),
    "baidu": ("Kd7XvQm3JtN9wLp2ZrB6yHc4FsG8eTa1", "Mb2RyT8nXq5VdKw9LhJ3pCz6GfU4sEo7"),
}
LIFETIME = {"alipan": 7200, "google": 3599, "baidu": 2592000}
LOGIN_SECONDS = {"alipan": 180, "google": 1800, "baidu": 300}
GOOGLE_DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
SAFE_NAME = re.compile(r"^[^/\x00]{1,128}$")


def now():
    return time.time()


class State:
    """Accounts, tokens, pending logins and links (DATA/state.json), the faults and
    their counters, and the request record."""

    def __init__(self, folder):
        self.dir = folder
        self.lock = threading.RLock()
        self.mode_text = None
        self.rules = []
        self.used = {}
        self.data = {"accounts": {}, "logins": {}, "links": {}}
        try:
            with open(self.path("state.json")) as f:
                loaded = json.load(f)
            for k in self.data:
                if isinstance(loaded.get(k), dict):
                    self.data[k] = loaded[k]
        except (OSError, ValueError):
            pass

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def save(self):
        tmp = self.path("state.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.data, f, ensure_ascii=False, indent=1)
        os.replace(tmp, self.path("state.json"))

    # ---- faults ---------------------------------------------------------------
    def rule_for(self, method, path):
        try:
            with open(self.path("mode.json")) as f:
                text = f.read()
        except OSError:
            text = ""
        with self.lock:
            if text != self.mode_text:
                self.mode_text = text
                try:
                    mode = json.loads(text) if text.strip() else {}
                    self.rules = [r for r in mode.get("rules", []) if isinstance(r, dict)]
                except (ValueError, AttributeError):
                    self.rules = []
                self.used = {}
            for i, r in enumerate(self.rules):
                if r.get("method") and r["method"] != method:
                    continue
                if not path.startswith(r.get("path", "")):
                    continue
                times = r.get("times")
                if times is not None:
                    if self.used.get(i, 0) >= int(times):
                        continue
                    self.used[i] = self.used.get(i, 0) + 1
                return r
        return None

    # ---- record ---------------------------------------------------------------
    def log(self, rec):
        line = json.dumps(rec, ensure_ascii=False) + "\n"
        with self.lock:
            with open(self.path("requests.jsonl"), "a") as f:
                f.write(line)

    # ---- accounts and tokens --------------------------------------------------
    def drive(self, provider, name):
        return self.path(provider, name, "drive")

    def account(self, provider, name):
        return self.data["accounts"].get(provider, {}).get(name)

    def issue(self, provider, name):
        """New tokens for the account (the earlier access tokens stay valid)."""
        acc = self.account(provider, name)
        tok = "%s-at-%s" % (provider, secrets.token_hex(16))
        acc["access"][tok] = now() + LIFETIME[provider]
        acc["refresh_token"] = "%s-rt-%s" % (provider, secrets.token_hex(16))
        acc["last_access"] = tok
        return tok

    def make_account(self, provider, name, vip=None, total=None):
        with self.lock:
            accounts = self.data["accounts"].setdefault(provider, {})
            accounts[name] = {"id": secrets.token_hex(8), "access": {}, "refresh_token": "",
                              "last_access": "", "vip": vip or "", "total": int(total or (1 << 40))}
            d = self.drive(provider, name)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d, exist_ok=True)
            self.issue(provider, name)
            self.save()
            return self.tokens(provider, name)

    def tokens(self, provider, name):
        acc = self.account(provider, name)
        tok = acc["last_access"]
        left = int(acc["access"].get(tok, 0) - now())
        return {"access_token": tok, "refresh_token": acc["refresh_token"],
                "expires_in": max(left, 0), "drive": self.drive(provider, name)}

    def owner_of(self, token):
        """(provider, name) of a valid access token, or None."""
        with self.lock:
            for provider, accounts in self.data["accounts"].items():
                for name, acc in accounts.items():
                    exp = acc["access"].get(token)
                    if exp is not None and exp > now():
                        return provider, name
        return None

    def refresh(self, provider, refresh_token, rotate=True):
        with self.lock:
            for name, acc in self.data["accounts"].get(provider, {}).items():
                if refresh_token and acc["refresh_token"] == refresh_token:
                    old = acc["refresh_token"]
                    self.issue(provider, name)
                    if not rotate:
                        acc["refresh_token"] = old
                    self.save()
                    return name
        return None


def json_body(obj):
    return json.dumps(obj, ensure_ascii=False).encode()


def parse_multipart(body, ctype):
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m:
        return None
    boundary = b"--" + m.group(1).encode()
    parts = []
    for chunk in body.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        disp = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                disp = line
        name = re.search(r'\bname="([^"]*)"', disp)
        fname = re.search(r'filename="([^"]*)"', disp)
        parts.append({"name": name.group(1) if name else "",
                      "filename": fname.group(1) if fname else "",
                      "size": len(data), "data": data})
    return parts


class Handler(simhttps.Handler):
    server_version = "simclouddrive"

    # ---- plumbing -------------------------------------------------------------
    def send(self, status, obj=None, ctype="application/json; charset=utf-8", headers=()):
        body = b"" if obj is None else (obj if isinstance(obj, bytes) else json_body(obj))
        self.send_response(status)
        if body or obj is not None:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.write(body)

    def write(self, data):
        """Writes the body, pausing after every 64 KiB when a rule asks for it."""
        delay = (self.rule or {}).get("chunkDelayMs", 0) / 1000.0
        if not delay:
            self.wfile.write(data)
            return
        for i in range(0, len(data), CHUNK):
            self.wfile.write(data[i:i + CHUNK])
            self.wfile.flush()
            time.sleep(delay)

    def read_body(self):
        """The body in memory (bounded); None for a body sent to a link (streamed)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            self.chunked = True
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                if len(out) + size > MEMORY_LIMIT:
                    raise ValueError("body too large")
                out += self.rfile.read(size)
                self.rfile.readline()
            return bytes(out)
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n > MEMORY_LIMIT:
            raise ValueError("body too large")
        return self.rfile.read(n) if n > 0 else b""

    def record(self, body=None, size=None):
        u = self.url
        rec = {"method": self.command, "path": u.path, "query": u.query,
               "headers": {k.lower(): v for k, v in self.headers.items()}}
        ctype = self.headers.get("Content-Type", "")
        if body is not None and body:
            if ctype.startswith("multipart/"):
                parts = parse_multipart(body, ctype) or []
                rec["parts"] = [{k: p[k] for k in ("name", "filename", "size")} for p in parts]
            elif len(body) <= RECORD_LIMIT:
                text = body.decode("utf-8", "replace")
                if "json" in ctype:
                    try:
                        rec["json"] = json.loads(text)
                    except ValueError:
                        rec["text"] = text
                elif "x-www-form-urlencoded" in ctype:
                    rec["form"] = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
                else:
                    rec["text"] = text
            rec["size"] = len(body)
        elif size is not None:
            rec["size"] = size
        self.server.state.log(rec)

    def route(self):
        st = self.server.state
        self.url = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(self.url.query, keep_blank_values=True))
        self.chunked = False
        path = self.url.path
        try:
            self.rule = st.rule_for(self.command, path)
            streamed = ((path.startswith("/_link/") or google.streamed(path)) and self.command == "PUT") or \
                baidu.streamed(self.command, path)
            body = None
            if not streamed:
                try:
                    body = self.read_body()
                except ValueError:
                    self.record(size=int(self.headers.get("Content-Length", "0") or "0"))
                    self.close_connection = True
                    self.send(413, {"error": "body too large"})
                    return
                self.record(body)
            if self.rule:
                if self.rule.get("delayMs"):
                    time.sleep(self.rule["delayMs"] / 1000.0)
                if self.rule.get("status"):
                    if streamed:
                        self.record(size=int(self.headers.get("Content-Length", "0") or "0"))
                        self.close_connection = True
                    b = self.rule.get("body", "")
                    if isinstance(b, str):
                        self.send(int(self.rule["status"]), b.encode(), "text/plain; charset=utf-8")
                    else:
                        self.send(int(self.rule["status"]), b)
                    return
            self.body = body or b""
            self.dispatch(path)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def dispatch(self, path):
        if google.dispatch(self, path):
            return
        if path.startswith("/_sim/"):
            if not self.loopback():
                self.send(403, {"error": "control routes answer loopback callers only"})
                return
            return self.control(path)
        if path.startswith("/_link/"):
            return self.link(path[len("/_link/"):])
        if path.startswith("/_baidu/") and baidu_files.handle(self, path):
            return
        routes = {
            ("POST", "/oauth/authorize/qrcode"): self.alipan_qrcode,
            ("POST", "/oauth/access_token"): self.alipan_token,
            ("GET", "/oauth/users/info"): self.alipan_user,
            ("POST", "/device/code"): self.google_device,
            ("POST", "/token"): self.google_token,
            ("GET", "/oauth/2.0/device/code"): self.baidu_device,
            ("GET", "/oauth/2.0/token"): self.baidu_token,
        }
        h = routes.get((self.command, path))
        if h:
            return h()
        if path.startswith(("/adrive/", "/business/")) and alipan.handle(self, path):
            return
        if path.startswith(("/rest/2.0/", "/api/")) and (baidu.handle(self, path) or baidu_files.handle(self, path)):
            return
        m = re.fullmatch(r"/oauth/qrcode/([^/]+)/status", path)
        if m and self.command == "GET":
            return self.alipan_status(m.group(1))
        self.send(404, {"code": "NotFound", "message": "no such route: " + path})

    def loopback(self):
        try:
            return ipaddress.ip_address(self.client_address[0]).is_loopback
        except ValueError:
            return False

    def json_in(self):
        try:
            v = json.loads(self.body.decode("utf-8")) if self.body else {}
            return v if isinstance(v, dict) else None
        except ValueError:
            return None

    def form_in(self):
        return dict(urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True))

    def bearer(self):
        a = self.headers.get("Authorization", "")
        return a[len("Bearer "):] if a.startswith("Bearer ") else ""

    def base(self):
        host, port = self.server.server_address[:2]
        return "https://%s:%d" % (host, port)

    # ---- control routes ---------------------------------------------------------
    def control(self, path):
        st = self.server.state
        if path == "/_sim/account" and self.command == "GET":
            p, n = self.query.get("provider", ""), self.query.get("name", "")
            with st.lock:
                if st.account(p, n) is None:
                    return self.send(404, {"error": "no such account"})
                return self.send(200, st.tokens(p, n))
        req = self.json_in()
        if req is None:
            return self.send(400, {"error": "the body is no JSON object"})
        provider, name = req.get("provider", ""), req.get("name", "")
        if path == "/_sim/login":
            return self.control_login(req)
        if path == "/_sim/alipan":
            return alipan.control(self, req)
        if provider not in PROVIDERS or not isinstance(name, str) or not SAFE_NAME.match(name) \
                or name in (".", ".."):
            return self.send(400, {"error": "provider or name missing or not usable"})
        if path == "/_sim/account" and self.command == "POST":
            return self.send(200, st.make_account(provider, name, req.get("vip"), req.get("total")))
        with st.lock:
            acc = st.account(provider, name)
            if acc is None:
                return self.send(404, {"error": "no such account"})
            if path == "/_sim/expire":
                for tok in list(acc["access"]):
                    if not req.get("token") or req["token"] == tok:
                        acc["access"][tok] = 0
                st.save()
                return self.send(200, {"expired": True})
            if path == "/_sim/link":
                method = req.get("method", "GET")
                rel = os.path.normpath("/" + str(req.get("path", ""))).lstrip("/")
                if method not in ("GET", "PUT") or not rel or rel.startswith(".."):
                    return self.send(400, {"error": "method GET or PUT and a path inside the drive"})
                lid = secrets.token_urlsafe(18)
                st.data["links"][lid] = {"provider": provider, "name": name, "path": rel, "method": method}
                st.save()
                return self.send(200, {"url": self.base() + "/_link/" + lid})
        self.send(404, {"error": "no such control route"})

    def control_login(self, req):
        st = self.server.state
        code, action, account = req.get("code", ""), req.get("action", ""), req.get("account", "")
        if action not in ("confirm", "deny", "expire"):
            return self.send(400, {"error": "action confirm, deny or expire"})
        with st.lock:
            for key, lg in st.data["logins"].items():
                if lg["provider"] != req.get("provider") or code not in (key, lg.get("user_code")):
                    continue
                if action == "confirm":
                    if not isinstance(account, str) or not SAFE_NAME.match(account) or account in (".", ".."):
                        return self.send(400, {"error": "the account to log in"})
                    if st.account(lg["provider"], account) is None:
                        st.make_account(lg["provider"], account)
                    lg["state"] = "confirmed"
                    lg["account"] = account
                    lg["auth_code"] = secrets.token_hex(12)
                else:
                    lg["state"] = "denied" if action == "deny" else "expired"
                st.save()
                return self.send(200, {"state": lg["state"]})
        self.send(404, {"error": "no pending login of that code"})

    def new_login(self, provider, key, **extra):
        st = self.server.state
        with st.lock:
            rec = {"provider": provider, "state": "pending", "expires": now() + LOGIN_SECONDS[provider]}
            rec.update(extra)
            st.data["logins"][key] = rec
            st.save()
            return rec

    def login_state(self, lg):
        if lg["state"] == "pending" and lg["expires"] < now():
            return "expired"
        return lg["state"]

    # ---- content links --------------------------------------------------------
    def link(self, lid):
        st = self.server.state
        with st.lock:
            ln = st.data["links"].get(lid)
        if ln is None:
            return self.send(404, {"code": "NotFound", "message": "link unknown"})
        if ln.get("expires") is not None and ln["expires"] < now():
            return self.send(403, {"code": "Forbidden", "message": "the link has expired"})
        if self.command != ln["method"] and not (ln["method"] == "GET" and self.command == "HEAD"):
            self.close_connection = True
            return self.send(405, {"code": "MethodNotAllowed", "message": "this link is for " + ln["method"]})
        path = ln.get("file") or os.path.join(st.drive(ln["provider"], ln["name"]), ln["path"])
        if self.command == "PUT":
            return self.link_put(path)
        if not os.path.isfile(path):
            return self.send(404, {"code": "NotFound", "message": "file gone"})
        self.send_file(path)

    def send_file(self, path):
        """The file at `path`, whole (200) or a single range of it (206, 416)."""
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        rng = self.headers.get("Range", "").strip()
        if rng:
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng)
            if not m or (not m.group(1) and not m.group(2)):
                return self.send(416, b"", headers=[("Content-Range", "bytes */%d" % size)])
            if m.group(1):
                start = int(m.group(1))
                if m.group(2):
                    end = min(int(m.group(2)), size - 1)
            else:
                start = max(size - int(m.group(2)), 0)
            if start >= size or start > end:
                return self.send(416, b"", headers=[("Content-Range", "bytes */%d" % size)])
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        if self.command == "HEAD":
            return
        delay = (self.rule or {}).get("chunkDelayMs", 0) / 1000.0
        self.write_file(path, start, end - start + 1, CHUNK if delay else COPY_CHUNK, delay)

    def copy_body(self, f, n):
        """Reads `n` bytes of the body into the file `f` (or drops them when None); the
        count read before the body ended."""
        got = 0
        while got < n:
            data = self.rfile.read(min(COPY_CHUNK, n - got))
            if not data:
                break
            if f is not None:
                f.write(data)
            got += len(data)
        return got

    def link_put(self, path):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked" or "Content-Length" not in self.headers:
            self.record(size=0)
            self.close_connection = True
            return self.send(411, {"code": "MissingContentLength", "message": "Content-Length required"})
        n = int(self.headers.get("Content-Length", "0") or "0")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".part-" + secrets.token_hex(4)
        got = 0
        try:
            with open(tmp, "wb") as f:
                got = self.copy_body(f, n)
            self.record(size=got)
            if got < n:
                os.unlink(tmp)
                self.close_connection = True
                return
            os.replace(tmp, path)
        except OSError:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        self.send(200, {"size": got})

    # ---- Alipan ---------------------------------------------------------------
    def alipan_client_ok(self, req):
        cid, secret = CLIENTS["alipan"]
        return req.get("client_id") == cid and req.get("client_secret") == secret

    def alipan_qrcode(self):
        req = self.json_in()
        if req is None or not self.alipan_client_ok(req):
            return self.send(400, {"code": "InvalidClient", "message": "client_id or client_secret is wrong"})
        sid = secrets.token_hex(16)
        self.new_login("alipan", sid)
        self.send(200, {"qrCodeUrl": self.base() + "/_qr/" + sid, "sid": sid})

    def alipan_status(self, sid):
        st = self.server.state
        with st.lock:
            lg = st.data["logins"].get(sid)
            if lg is None or lg["provider"] != "alipan":
                return self.send(404, {"code": "NotFound", "message": "sid unknown"})
            state = self.login_state(lg)
        words = {"pending": "WaitLogin", "confirmed": "LoginSuccess", "denied": "LoginFailed",
                 "expired": "QRCodeExpired"}
        out = {"status": words[state]}
        if state == "confirmed":
            out["authCode"] = lg["auth_code"]
        self.send(200, out)

    def alipan_token(self):
        st = self.server.state
        req = self.json_in()
        if req is None or not self.alipan_client_ok(req):
            return self.send(400, {"code": "InvalidClient", "message": "client_id or client_secret is wrong"})
        grant = req.get("grant_type")
        with st.lock:
            if grant == "authorization_code":
                for key, lg in st.data["logins"].items():
                    if lg["provider"] == "alipan" and lg.get("auth_code") and lg["auth_code"] == req.get("code"):
                        lg["auth_code"] = ""  # one exchange per code
                        st.issue("alipan", lg["account"])
                        st.save()
                        return self.send(200, self.alipan_tokens(lg["account"]))
                return self.send(400, {"code": "InvalidCode", "message": "code is invalid or used"})
            if grant == "refresh_token":
                name = st.refresh("alipan", req.get("refresh_token", ""))
                if name is None:
                    return self.send(400, {"code": "InvalidRefreshToken", "message": "refresh token is invalid"})
                return self.send(200, self.alipan_tokens(name))
        self.send(400, {"code": "InvalidParameter", "message": "grant_type"})

    def alipan_tokens(self, name):
        t = self.server.state.tokens("alipan", name)
        return {"token_type": "Bearer", "access_token": t["access_token"], "refresh_token": t["refresh_token"],
                "expires_in": t["expires_in"]}

    def alipan_user(self):
        who = self.server.state.owner_of(self.bearer())
        if who is None or who[0] != "alipan":
            return self.send(401, {"code": "AccessTokenInvalid", "message": "AccessToken is invalid or expired"})
        acc = self.server.state.account(*who)
        self.send(200, {"id": acc["id"], "name": who[1], "avatar": ""})

    # ---- Google ---------------------------------------------------------------
    def google_device(self):
        f = self.form_in()
        if f.get("client_id") != CLIENTS["google"][0]:
            return self.send(401, {"error": "invalid_client", "error_description": "The OAuth client was not found."})
        device = "AH-" + secrets.token_urlsafe(24)
        user = "%s-%s" % (secrets.token_hex(2).upper(), secrets.token_hex(2).upper())
        self.new_login("google", device, user_code=user, scope=f.get("scope", ""))
        self.send(200, {"device_code": device, "user_code": user, "verification_url": self.base() + "/device",
                        "expires_in": LOGIN_SECONDS["google"], "interval": 5})

    def google_token(self):
        st = self.server.state
        f = self.form_in()
        if (f.get("client_id"), f.get("client_secret")) != CLIENTS["google"]:
            return self.send(401, {"error": "invalid_client", "error_description": "Unauthorized"})
        grant = f.get("grant_type")
        with st.lock:
            if grant == GOOGLE_DEVICE_GRANT:
                lg = st.data["logins"].get(f.get("device_code", ""))
                if lg is None or lg["provider"] != "google":
                    return self.send(400, {"error": "invalid_grant", "error_description": "Malformed auth code."})
                state = self.login_state(lg)
                if state == "pending" and google.slow_down(self, f.get("device_code", "")):
                    return
                if state == "pending":
                    return self.send(428, {"error": "authorization_pending", "error_description": "Precondition Required"})
                if state == "denied":
                    return self.send(403, {"error": "access_denied", "error_description": "Forbidden"})
                if state == "expired" or not lg.get("auth_code"):
                    return self.send(403, {"error": "expired_token", "error_description": "Expired"})
                lg["auth_code"] = ""
                st.issue("google", lg["account"])
                st.save()
                t = st.tokens("google", lg["account"])
                return self.send(200, {"access_token": t["access_token"], "expires_in": t["expires_in"],
                                       "refresh_token": t["refresh_token"], "scope": lg.get("scope", ""),
                                       "token_type": "Bearer"})
            if grant == "refresh_token":
                name = st.refresh("google", f.get("refresh_token", ""), rotate=False)
                if name is None:
                    return self.send(400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."})
                t = st.tokens("google", name)
                return self.send(200, {"access_token": t["access_token"], "expires_in": t["expires_in"],
                                       "scope": "", "token_type": "Bearer"})
        self.send(400, {"error": "unsupported_grant_type", "error_description": "Invalid grant_type: " + str(grant)})

    # ---- Baidu ----------------------------------------------------------------
    def baidu_device(self):
        q = self.query
        if q.get("response_type") != "device_code" or q.get("client_id") != CLIENTS["baidu"][0]:
            return self.send(401, {"error": "invalid_client", "error_description": "unknown client id"})
        device = secrets.token_hex(16)
        user = secrets.token_hex(4)
        self.new_login("baidu", device, user_code=user, scope=q.get("scope", ""))
        self.send(200, {"device_code": device, "user_code": user,
                        "verification_url": self.base() + "/device",
                        "qrcode_url": self.base() + "/_qr/" + device,
                        "expires_in": LOGIN_SECONDS["baidu"], "interval": 5})

    def baidu_token(self):
        st = self.server.state
        q = self.query
        if (q.get("client_id"), q.get("client_secret")) != CLIENTS["baidu"]:
            return self.send(401, {"error": "invalid_client", "error_description": "unknown client id"})
        grant = q.get("grant_type")
        with st.lock:
            if grant == "device_token":
                lg = st.data["logins"].get(q.get("code", ""))
                if lg is None or lg["provider"] != "baidu":
                    return self.send(400, {"error": "invalid_grant", "error_description": "Invalid device code"})
                state = self.login_state(lg)
                if state == "pending":
                    return self.send(400, {"error": "authorization_pending",
                                           "error_description": "User has not yet completed the authorization"})
                if state == "denied":
                    return self.send(400, {"error": "authorization_declined", "error_description": "declined"})
                if state == "expired" or not lg.get("auth_code"):
                    return self.send(400, {"error": "expired_token", "error_description": "expired"})
                lg["auth_code"] = ""
                st.issue("baidu", lg["account"])
                st.save()
                return self.send(200, self.baidu_tokens(lg["account"], lg.get("scope", "")))
            if grant == "refresh_token":
                name = st.refresh("baidu", q.get("refresh_token", ""))
                if name is None:
                    return self.send(400, {"error": "expired_token", "error_description": "refresh token has been used"})
                return self.send(200, self.baidu_tokens(name, "basic netdisk"))
        self.send(400, {"error": "unsupported_grant_type", "error_description": "grant_type"})

    def baidu_tokens(self, name, scope):
        t = self.server.state.tokens("baidu", name)
        return {"expires_in": t["expires_in"], "refresh_token": t["refresh_token"],
                "access_token": t["access_token"], "session_secret": "", "session_key": "",
                "scope": scope.replace(",", " ")}


def main(argv):
    return simhttps.serve(argv, "local HTTPS stand-in for the cloud-drive providers", Handler, State)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
