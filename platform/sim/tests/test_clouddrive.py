"""The cloud-drive providers' stand-in (clouddrive/clouddrive.py) over HTTPS, as the
core server's REST client and `make run` use it: control routes, the logins and token
routes of each provider, content links, faults and the request record."""

import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

SIM = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
FAKE = os.path.join(SIM, "clouddrive", "clouddrive.py")
MKCERTS = os.path.join(SIM, "registry", "mkcerts")

ALIPAN = ("5b8c2e71a6d94f03b1e7c28d94a6f315", "e61a7f3c9b05d482a7c3e19f60b8d24c")
GOOGLE = ("582016739204-k7rq2xv9ntb4hw6mzd1pcf8lys3ej0ga.apps.googleusercontent.com",
          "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")
BAIDU = ("Kd7XvQm3JtN9wLp2ZrB6yHc4FsG8eTa1", "Mb2RyT8nXq5VdKw9LhJ3pCz6GfU4sEo7")


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body.decode())


class FakeCase(unittest.TestCase):
    """One fake for the class; every test starts without faults and with an empty
    record."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tvl-clouddrive-")
        subprocess.run([MKCERTS, cls.tmp + "/certs"], check=True, timeout=120, capture_output=True)
        cls.data = cls.tmp + "/data"
        port_file = cls.tmp + "/port"
        cls.proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--dir", cls.data, "--cert", cls.tmp + "/certs/server.pem",
                                     "--key", cls.tmp + "/certs/server.key", "--port-file", port_file],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 20
        while not os.path.exists(port_file) and time.time() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            cls.port = int(f.read())
        cls.ctx = ssl.create_default_context(cafile=cls.tmp + "/certs/ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        try:
            cls.proc.wait(10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.mode({})
        try:
            os.unlink(self.data + "/requests.jsonl")
        except FileNotFoundError:
            pass

    def mode(self, m):
        with open(self.data + "/mode.json.tmp", "w") as f:
            json.dump(m, f)
        os.replace(self.data + "/mode.json.tmp", self.data + "/mode.json")

    def requests(self):
        try:
            with open(self.data + "/requests.jsonl") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def call(self, method, target, body=None, headers=None, timeout=20):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=timeout)
        h = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        c.request(method, target, body=body, headers=h)
        r = c.getresponse()
        out = Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        c.close()
        return out

    def form(self, target, fields):
        return self.call("POST", target, urllib.parse.urlencode(fields).encode(),
                         {"Content-Type": "application/x-www-form-urlencoded"})

    def account(self, provider, name, **extra):
        r = self.call("POST", "/_sim/account", dict(provider=provider, name=name, **extra))
        self.assertEqual(r.status, 200, r.body)
        return r.json()


class Accounts(FakeCase):
    def test_an_account_is_made_reset_and_read(self):
        a = self.account("alipan", "nick", vip="svip", total=1 << 30)
        self.assertTrue(a["access_token"].startswith("alipan-at-"))
        self.assertGreater(a["expires_in"], 7000)
        self.assertTrue(os.path.isdir(a["drive"]))
        with open(os.path.join(a["drive"], "left.txt"), "w") as f:
            f.write("x")
        again = self.account("alipan", "nick")
        self.assertNotEqual(again["access_token"], a["access_token"])
        self.assertEqual(os.listdir(again["drive"]), [], "a reset empties the drive")
        got = self.call("GET", "/_sim/account?provider=alipan&name=nick").json()
        self.assertEqual(got["access_token"], again["access_token"])
        self.assertEqual(got["refresh_token"], again["refresh_token"])

    def test_bad_control_requests_are_refused(self):
        cases = [
            ("POST", "/_sim/account", {"provider": "dropbox", "name": "x"}, 400),
            ("POST", "/_sim/account", {"provider": "alipan", "name": "../up"}, 400),
            ("POST", "/_sim/account", {"provider": "alipan"}, 400),
            ("POST", "/_sim/account", b"not json", 400),
            ("GET", "/_sim/account?provider=alipan&name=nobody", None, 404),
            ("POST", "/_sim/expire", {"provider": "google", "name": "nobody"}, 404),
            ("POST", "/_sim/link", {"provider": "alipan", "name": "nobody", "path": "a"}, 404),
            ("POST", "/_sim/login", {"provider": "alipan", "code": "none", "action": "confirm", "account": "a"}, 404),
            ("POST", "/_sim/login", {"provider": "alipan", "code": "none", "action": "later"}, 400),
        ]
        for method, target, body, status in cases:
            with self.subTest(target=target, body=body):
                self.assertEqual(self.call(method, target, body).status, status)

    def test_expired_tokens_are_refused_and_a_refresh_gives_new_ones(self):
        a = self.account("alipan", "nick")
        auth = {"Authorization": "Bearer " + a["access_token"]}
        self.assertEqual(self.call("GET", "/oauth/users/info", headers=auth).json()["name"], "nick")
        self.assertEqual(self.call("POST", "/_sim/expire", {"provider": "alipan", "name": "nick"}).status, 200)
        self.assertEqual(self.call("GET", "/oauth/users/info", headers=auth).status, 401)
        r = self.call("POST", "/oauth/access_token", {"client_id": ALIPAN[0], "client_secret": ALIPAN[1],
                                                      "grant_type": "refresh_token", "code": "",
                                                      "refresh_token": a["refresh_token"], "code_verifier": "d"})
        self.assertEqual(r.status, 200, r.body)
        t = r.json()
        self.assertEqual(t["token_type"], "Bearer")
        self.assertNotEqual(t["refresh_token"], a["refresh_token"], "Alipan rotates its refresh tokens")
        self.assertEqual(self.call("GET", "/oauth/users/info",
                                   headers={"Authorization": "Bearer " + t["access_token"]}).status, 200)
        # The used refresh token is gone.
        r = self.call("POST", "/oauth/access_token", {"client_id": ALIPAN[0], "client_secret": ALIPAN[1],
                                                      "grant_type": "refresh_token",
                                                      "refresh_token": a["refresh_token"]})
        self.assertEqual(r.status, 400)

    def test_one_token_expires_alone(self):
        a = self.account("alipan", "two")
        self.call("POST", "/oauth/access_token", {"client_id": ALIPAN[0], "client_secret": ALIPAN[1],
                                                  "grant_type": "refresh_token", "refresh_token": a["refresh_token"]})
        b = self.call("GET", "/_sim/account?provider=alipan&name=two").json()
        self.call("POST", "/_sim/expire", {"provider": "alipan", "name": "two", "token": a["access_token"]})
        self.assertEqual(self.call("GET", "/oauth/users/info",
                                   headers={"Authorization": "Bearer " + a["access_token"]}).status, 401)
        self.assertEqual(self.call("GET", "/oauth/users/info",
                                   headers={"Authorization": "Bearer " + b["access_token"]}).status, 200)


class Logins(FakeCase):
    def alipan_login(self):
        r = self.call("POST", "/oauth/authorize/qrcode",
                      {"client_id": ALIPAN[0], "client_secret": ALIPAN[1], "scopes": ["user:base"],
                       "width": 430, "height": 430})
        self.assertEqual(r.status, 200, r.body)
        return r.json()["sid"]

    def test_alipan_qr_login_confirm_deny_expire(self):
        for action, status in (("confirm", "LoginSuccess"), ("deny", "LoginFailed"), ("expire", "QRCodeExpired")):
            with self.subTest(action=action):
                sid = self.alipan_login()
                self.assertEqual(self.call("GET", "/oauth/qrcode/%s/status" % sid).json(), {"status": "WaitLogin"})
                r = self.call("POST", "/_sim/login", {"provider": "alipan", "code": sid, "action": action,
                                                      "account": "qr-user"})
                self.assertEqual(r.status, 200, r.body)
                st = self.call("GET", "/oauth/qrcode/%s/status" % sid).json()
                self.assertEqual(st["status"], status)
                if action != "confirm":
                    self.assertNotIn("authCode", st)
                    continue
                tok = self.call("POST", "/oauth/access_token",
                                {"client_id": ALIPAN[0], "client_secret": ALIPAN[1], "grant_type": "authorization_code",
                                 "code": st["authCode"], "refresh_token": "", "code_verifier": ""})
                self.assertEqual(tok.status, 200, tok.body)
                who = self.call("GET", "/oauth/users/info",
                                headers={"Authorization": "Bearer " + tok.json()["access_token"]}).json()
                self.assertEqual(who["name"], "qr-user")
                # A code is exchanged once.
                again = self.call("POST", "/oauth/access_token",
                                  {"client_id": ALIPAN[0], "client_secret": ALIPAN[1],
                                   "grant_type": "authorization_code", "code": st["authCode"]})
                self.assertEqual(again.status, 400)

    def test_google_device_login(self):
        r = self.form("/device/code", {"client_id": GOOGLE[0], "scope": "email profile"})
        self.assertEqual(r.status, 200, r.body)
        d = r.json()
        grant = {"client_id": GOOGLE[0], "client_secret": GOOGLE[1], "device_code": d["device_code"],
                 "grant_type": "urn:ietf:params:oauth:grant-type:device_code"}
        pending = self.form("/token", grant)
        self.assertEqual((pending.status, pending.json()["error"]), (428, "authorization_pending"))
        # The user confirms with the code shown on the screen.
        self.call("POST", "/_sim/login", {"provider": "google", "code": d["user_code"], "action": "confirm",
                                          "account": "Ada"})
        t = self.form("/token", grant)
        self.assertEqual(t.status, 200, t.body)
        tok = t.json()
        self.assertTrue(tok["refresh_token"])
        r = self.form("/token", {"client_id": GOOGLE[0], "client_secret": GOOGLE[1], "grant_type": "refresh_token",
                                 "refresh_token": tok["refresh_token"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertNotIn("refresh_token", r.json(), "Google keeps its refresh token")
        for action, error in (("deny", "access_denied"), ("expire", "expired_token")):
            d = self.form("/device/code", {"client_id": GOOGLE[0], "scope": "email"}).json()
            self.call("POST", "/_sim/login", {"provider": "google", "code": d["device_code"], "action": action})
            r = self.form("/token", dict(grant, device_code=d["device_code"]))
            self.assertEqual((r.status, r.json()["error"]), (403, error))

    def test_baidu_device_login(self):
        q = urllib.parse.urlencode({"response_type": "device_code", "client_id": BAIDU[0], "scope": "basic,netdisk",
                                    "openapi": "xpansdk"})
        d = self.call("GET", "/oauth/2.0/device/code?" + q).json()
        for k in ("device_code", "user_code", "verification_url", "qrcode_url", "expires_in", "interval"):
            self.assertIn(k, d)
        token_q = urllib.parse.urlencode({"grant_type": "device_token", "code": d["device_code"],
                                          "client_id": BAIDU[0], "client_secret": BAIDU[1], "openapi": "xpansdk"})
        pending = self.call("GET", "/oauth/2.0/token?" + token_q)
        self.assertEqual((pending.status, pending.json()["error"]), (400, "authorization_pending"))
        self.call("POST", "/_sim/login", {"provider": "baidu", "code": d["device_code"], "action": "confirm",
                                          "account": "pan-user"})
        t = self.call("GET", "/oauth/2.0/token?" + token_q)
        self.assertEqual(t.status, 200, t.body)
        tok = t.json()
        for k in ("expires_in", "refresh_token", "access_token", "session_secret", "session_key", "scope"):
            self.assertIn(k, tok)
        self.assertEqual(tok["access_token"],
                         self.call("GET", "/_sim/account?provider=baidu&name=pan-user").json()["access_token"])
        refresh_q = urllib.parse.urlencode({"grant_type": "refresh_token", "refresh_token": tok["refresh_token"],
                                            "client_id": BAIDU[0], "client_secret": BAIDU[1]})
        self.assertEqual(self.call("GET", "/oauth/2.0/token?" + refresh_q).status, 200)
        self.assertEqual(self.call("GET", "/oauth/2.0/token?" + refresh_q).status, 400, "a refresh token is used once")

    def test_other_client_credentials_are_refused(self):
        cases = [
            lambda: self.call("POST", "/oauth/authorize/qrcode", {"client_id": ALIPAN[0], "client_secret": "x" * 32}),
            lambda: self.call("POST", "/oauth/access_token", {"client_id": "y" * 32, "client_secret": ALIPAN[1],
                                                              "grant_type": "refresh_token"}),
            lambda: self.form("/device/code", {"client_id": "other.apps.googleusercontent.com"}),
            lambda: self.form("/token", {"client_id": GOOGLE[0], "client_secret": "GOCSPX-other",
                                         "grant_type": "refresh_token"}),
            lambda: self.call("GET", "/oauth/2.0/device/code?response_type=device_code&client_id=other"),
            lambda: self.call("GET", "/oauth/2.0/token?grant_type=refresh_token&client_id=%s&client_secret=bad" % BAIDU[0]),
        ]
        for i, c in enumerate(cases):
            with self.subTest(case=i):
                self.assertIn(c().status, (400, 401))


class BaiduFiles(FakeCase):
    """The Baidu API and upload hosts' answers that the client's tests leave to the
    stand-in: token errors, limits, name conflicts and the upload servers."""

    def xpan(self, token, method, fields, extra=""):
        return self.form("/rest/2.0/xpan/file?method=%s&access_token=%s%s" % (method, token, extra), fields).json()

    def upload(self, token, path, data, rtype):
        pre = self.xpan(token, "precreate", {"path": path, "isdir": 0, "size": len(data), "autoinit": 1,
                                             "block_list": '["x"]'})
        self.assertEqual((pre["errno"], pre["block_list"]), (0, [0]), pre)
        loc = self.call("GET", "/rest/2.0/pcs/file?method=locateupload&access_token=%s&uploadid=%s"
                        % (token, pre["uploadid"])).json()
        host = urllib.parse.urlsplit(loc["servers"][0]["server"]).hostname
        body = (b'--b\r\nContent-Disposition: form-data; name="file"; filename="blk"\r\n\r\n' + data
                + b"\r\n--b--\r\n")
        q = urllib.parse.urlencode({"method": "upload", "access_token": token, "type": "tmpfile", "path": path,
                                    "uploadid": pre["uploadid"], "partseq": 0})
        other = {"127.0.0.1": "localhost", "localhost": "127.0.0.1"}[host]
        wrong = self.call("POST", "/rest/2.0/pcs/superfile2?" + q, body,
                          {"Content-Type": "multipart/form-data; boundary=b", "Host": "%s:%d" % (other, self.port)})
        self.assertEqual((wrong.status, wrong.json()["error_code"]), (400, 31299))
        up = self.call("POST", "/rest/2.0/pcs/superfile2?" + q, body,
                       {"Content-Type": "multipart/form-data; boundary=b", "Host": "%s:%d" % (host, self.port)})
        self.assertEqual(up.status, 200, up.body)
        return self.xpan(token, "create", {"path": path, "isdir": 0, "size": len(data), "uploadid": pre["uploadid"],
                                           "block_list": '["x"]', "rtype": rtype})

    def test_token_errors_and_space(self):
        acc = self.account("baidu", "lim", total=10)
        self.assertEqual(self.call("GET", "/api/quota?access_token=nobody").json()["errno"], -6)
        self.assertEqual(self.xpan(acc["access_token"], "precreate", {"path": "/big", "isdir": 0, "size": 11,
                                                                      "autoinit": 1, "block_list": '["x"]'})["errno"], -10)
        self.assertEqual(self.xpan(acc["access_token"], "create", {"path": "/../out", "isdir": 1})["errno"], -7)
        self.call("POST", "/_sim/expire", {"provider": "baidu", "name": "lim"})
        self.assertEqual(self.call("GET", "/rest/2.0/xpan/nas?method=uinfo&access_token=" + acc["access_token"])
                         .json()["errno"], 111)
        pcs = self.call("GET", "/rest/2.0/pcs/file?method=locateupload&uploadid=x&access_token=" + acc["access_token"])
        self.assertEqual((pcs.status, pcs.json()["error_code"]), (401, 111))

    def test_uploads_go_to_their_server_and_conflicts_follow_rtype(self):
        tok = self.account("baidu", "up")["access_token"]
        drive = self.data + "/baidu/up/drive"
        self.assertEqual(self.upload(tok, "/d/a.txt", b"one", 0)["errno"], 0)
        self.assertEqual(self.upload(tok, "/d/a.txt", b"two", 0)["errno"], -8)
        renamed = self.upload(tok, "/d/a.txt", b"three", 1)
        self.assertEqual(renamed["errno"], 0)
        self.assertRegex(renamed["server_filename"], r"^a_\d{8}_\d{6}\.txt$")
        self.assertEqual(self.upload(tok, "/d/a.txt", b"four", 3)["errno"], 0)
        with open(drive + "/d/a.txt", "rb") as f:
            self.assertEqual(f.read(), b"four")

    def test_move_follows_ondup(self):
        tok = self.account("baidu", "mv")["access_token"]
        drive = self.data + "/baidu/mv/drive"
        os.makedirs(drive + "/to")
        for name in ("a", "b", "to/a"):
            with open(drive + "/" + name, "w") as f:
                f.write(name)
        move = lambda src, ondup: self.xpan(tok, "filemanager", {  # noqa: E731
            "async": 0, "ondup": ondup, "filelist": json.dumps([{"path": src, "dest": "/to", "newname": "a"}])},
            "&opera=move")
        fail = move("/a", "fail")
        self.assertEqual((fail["errno"], fail["info"][0]["errno"]), (12, -8))
        self.assertEqual(move("/a", "newcopy")["errno"], 0)
        self.assertTrue(os.path.exists(drive + "/to/a(1)"))
        self.assertEqual(move("/b", "overwrite")["errno"], 0)
        with open(drive + "/to/a") as f:
            self.assertEqual(f.read(), "b")
        self.assertEqual(move("/missing", "skip")["info"][0]["errno"], -9)


class Links(FakeCase):
    def test_get_links_serve_single_ranges(self):
        a = self.account("google", "links")
        data = bytes(range(256)) * 40  # 10240 bytes
        with open(os.path.join(a["drive"], "f.bin"), "wb") as f:
            f.write(data)
        url = self.call("POST", "/_sim/link", {"provider": "google", "name": "links", "path": "/f.bin",
                                               "method": "GET"}).json()["url"]
        target = urllib.parse.urlsplit(url).path
        cases = [
            ("", 200, data, None),
            ("bytes=0-99", 206, data[:100], "bytes 0-99/10240"),
            ("bytes=10000-", 206, data[10000:], "bytes 10000-10239/10240"),
            ("bytes=-40", 206, data[-40:], "bytes 10200-10239/10240"),
            ("bytes=10000-99999", 206, data[10000:], "bytes 10000-10239/10240"),
            ("bytes=10240-", 416, b"", "bytes */10240"),
            ("bytes=5-2", 416, b"", "bytes */10240"),
        ]
        for rng, status, body, cr in cases:
            with self.subTest(range=rng):
                r = self.call("GET", target, headers={"Range": rng} if rng else {})
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)
                self.assertEqual(r.headers.get("content-range"), cr)
        self.assertEqual(self.call("PUT", target, b"x").status, 405, "a GET link takes no upload")

    def test_put_links_need_a_length_and_write_the_file_whole(self):
        a = self.account("baidu", "up")
        url = self.call("POST", "/_sim/link", {"provider": "baidu", "name": "up", "path": "/in/dir/new.bin",
                                               "method": "PUT"}).json()["url"]
        target = urllib.parse.urlsplit(url).path
        payload = os.urandom(300000)
        r = self.call("PUT", target, payload)
        self.assertEqual(r.status, 200, r.body)
        with open(os.path.join(a["drive"], "in/dir/new.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        # Chunked (no length) is refused and writes nothing.
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=20)
        c.putrequest("PUT", target)
        c.putheader("Transfer-Encoding", "chunked")
        c.endheaders()
        c.send(b"3\r\nabc\r\n0\r\n\r\n")
        self.assertEqual(c.getresponse().status, 411)
        c.close()
        with open(os.path.join(a["drive"], "in/dir/new.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        sizes = [q.get("size") for q in self.requests() if q["path"] == target]
        self.assertEqual(sizes[0], 300000)

    def test_a_link_cannot_leave_the_drive(self):
        self.account("alipan", "safe")
        for path in ("../../state.json", "", "/"):
            with self.subTest(path=path):
                r = self.call("POST", "/_sim/link", {"provider": "alipan", "name": "safe", "path": path,
                                                     "method": "GET"})
                if r.status == 200:
                    url = urllib.parse.urlsplit(r.json()["url"]).path
                    self.assertNotEqual(self.call("GET", url).status, 200)
                else:
                    self.assertEqual(r.status, 400)


class FaultsAndRecord(FakeCase):
    def test_rules_answer_instead_of_the_route(self):
        self.account("alipan", "f")
        self.mode({"rules": [
            {"path": "/oauth/users", "status": 503, "body": "busy", "times": 2},
            {"method": "POST", "path": "/oauth/access_token", "status": 500, "body": {"code": "Internal"}},
        ]})
        seen = [self.call("GET", "/oauth/users/info").status for _ in range(3)]
        self.assertEqual(seen, [503, 503, 401], "two faults, then the route itself")
        r = self.call("POST", "/oauth/access_token", {"grant_type": "refresh_token"})
        self.assertEqual((r.status, r.json()), (500, {"code": "Internal"}))
        # A changed mode starts the counters again.
        self.mode({"rules": [{"path": "/oauth/users", "status": 503, "times": 1}]})
        self.assertEqual(self.call("GET", "/oauth/users/info").status, 503)
        self.assertEqual(self.call("GET", "/oauth/users/info").status, 401)

    def test_delays_and_slow_bodies(self):
        a = self.account("alipan", "slow")
        with open(os.path.join(a["drive"], "s.bin"), "wb") as f:
            f.write(b"s" * (3 * 65536))
        url = urllib.parse.urlsplit(self.call("POST", "/_sim/link", {"provider": "alipan", "name": "slow",
                                                                     "path": "s.bin"}).json()["url"]).path
        self.mode({"rules": [{"path": "/_link/", "chunkDelayMs": 200}, {"path": "/oauth", "delayMs": 300}]})
        t0 = time.time()
        self.assertEqual(len(self.call("GET", url).body), 3 * 65536)
        self.assertGreaterEqual(time.time() - t0, 0.39, "a pause after each of the first two pieces")
        t0 = time.time()
        self.call("GET", "/oauth/users/info")
        self.assertGreaterEqual(time.time() - t0, 0.3)

    def test_every_request_is_recorded_with_its_body(self):
        self.call("POST", "/x/json?access_token=t1", {"k": "v"})
        self.form("/x/form", {"a": "1", "b": "two"})
        boundary = "bnd123"
        mp = ("--bnd123\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/a.txt\r\n"
              "--bnd123\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blk\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" + "z" * 5000 + "\r\n--bnd123--\r\n").encode()
        self.call("POST", "/x/multi", mp, {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.call("POST", "/x/big", b"b" * (70 << 10), {"Content-Type": "application/octet-stream"})
        recs = {r["path"]: r for r in self.requests()}
        self.assertEqual(recs["/x/json"]["json"], {"k": "v"})
        self.assertEqual(recs["/x/json"]["query"], "access_token=t1")
        self.assertEqual(recs["/x/form"]["form"], {"a": "1", "b": "two"})
        self.assertEqual(recs["/x/multi"]["parts"], [{"name": "path", "filename": "", "size": 6},
                                                     {"name": "file", "filename": "blk", "size": 5000}])
        self.assertNotIn("text", recs["/x/big"])
        self.assertEqual(recs["/x/big"]["size"], 70 << 10)
        self.assertEqual(recs["/x/json"]["headers"]["content-type"], "application/json")


class StartedAsMakeRunStartsIt(unittest.TestCase):
    """scripts/clouddrive.sh, which run.sh sources before the OS service starts."""

    def test_the_settings_point_at_the_stand_in_and_stop_ends_it(self):
        repo = os.path.dirname(os.path.dirname(SIM))
        root = tempfile.mkdtemp(prefix="tvl-clouddrive-run-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("TVL_")}
            script = r"""
set -eu
. "$REPO/scripts/clouddrive.sh"
"$REPO/platform/sim/registry/mkcerts" "$ROOT/other"
clouddrive_start "$ROOT" "$ROOT/other/ca.pem"
env | grep -E '^TVL_' | sort
curl -s -o /dev/null -w 'status=%{http_code}
' --cacert "$TVL_REGISTRY_CA_FILE"   "https://$TVL_BAIDU_API_HOST/_sim/account?provider=baidu&name=none"
pid=$clouddrive_pid
clouddrive_stop
kill -0 "$pid" 2>/dev/null && echo alive=yes || echo alive=no
"""
            p = subprocess.run(["bash", "-c", script], env=dict(env, REPO=repo, ROOT=root), capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            lines = dict(l.split("=", 1) for l in p.stdout.splitlines() if "=" in l)
            with open(root + "/sim/clouddrive/port") as f:
                addr = "127.0.0.1:" + f.read().strip()
            for v in ("TVL_ALIPAN_API_HOST", "TVL_GOOGLE_ACCOUNTS_HOST", "TVL_GOOGLE_OAUTH_HOST", "TVL_GOOGLE_API_HOST",
                      "TVL_BAIDU_OAUTH_HOST", "TVL_BAIDU_API_HOST", "TVL_BAIDU_UPLOAD_HOST"):
                self.assertEqual(lines.get(v), addr, v)
            # One bundle: the stand-in's CA and the one trusted before (the other
            # stand-ins'), so that neither is cut off.
            self.assertEqual(lines["TVL_REGISTRY_CA_FILE"], root + "/sim/certs/trust.pem")
            with open(root + "/sim/certs/trust.pem") as f:
                bundle = f.read()
            for ca in (root + "/sim/certs/ca.pem", root + "/other/ca.pem"):
                with open(ca) as f:
                    self.assertIn(f.read(), bundle, ca)
            self.assertEqual(lines["status"], "404", "reached over TLS with the test CA")
            self.assertEqual(lines["alive"], "no")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
