"""The Baidu Netdisk file calls of the cloud-drive stand-in (clouddrive.py) that the
backend sends itself and baidu.py does not answer: listings, search, category lists,
file metadata with download links, and the download links.

Every call carries the query value "access_token" of a Baidu account; its drive is
the folder DATA/baidu/<name>/drive. File numbers ("fs_id") are those of baidu.py.

  GET  /rest/2.0/xpan/file?method=list&dir=&start=&limit=&order=name&desc=
                                  -> {"errno","list":[entry]} (name order; desc 1
                                     descending); a missing folder errno -9
  GET  /rest/2.0/xpan/file?method=search&key=&dir=&page=&num=&recursion=
                                  -> {"errno","list","has_more"} (names holding the key,
                                     letter case ignored)
  GET  /rest/2.0/xpan/file?method=imagelist|videolist|doclist|btlist&parent_path=&page=&num=
                                  -> {"errno","info":[entry]} (by extension, newest first)
  GET  /rest/2.0/xpan/multimedia?method=filemetas&fsids=[n,...]&dlink=1
                                  -> {"errno","list":[meta]} (unknown numbers left out;
                                     "dlink" a link of /_baidu/dl/)
  GET  /_baidu/dl/<id>?access_token=   the file, whole (200) or one range (206, 416); the
                                  account's token and the User-Agent of the API host
                                  ("pan.baidu.com" or this server's host:port) are
                                  required (403 otherwise)

entry: {"server_filename","fs_id","isdir","size","path","server_atime","server_ctime",
"server_mtime","category","md5"}; meta: the same with "filename" for the name.

Token errors as the public API gives them (status 200): an unknown token errno -6,
an expired one 111; "too many requests" (errno 31034) and other faults come from the fault
rules of clouddrive.py.
"""
import hashlib
import os
import secrets
import time

import baidu  # noqa: E402  (its helpers: accounts, paths, fs ids)

CATEGORIES = {
    "videolist": (1, (".mp4", ".mkv", ".mov", ".avi", ".ts", ".flv")),
    "imagelist": (3, (".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic")),
    "doclist": (4, (".doc", ".docx", ".pdf", ".txt", ".xls", ".xlsx", ".ppt", ".pptx")),
    "btlist": (7, (".torrent",)),
}
LINK_SECONDS = 8 * 3600


class Api:
    def __init__(self, h, name):
        self.h, self.st, self.name = h, h.server.state, name
        self.root = self.st.drive("baidu", name)

    def real(self, path):
        """The host path of a drive path, or None when it leaves the drive."""
        return baidu.drive_path(self.st, self.name, path)

    def fs_id(self, path):
        return baidu.fs_id(self.st, self.name, path)

    def path_of(self, fid):
        with self.st.lock:
            for p, i in baidu.state(self.st)["ids"].get(self.name, {}).items():
                if i == fid:
                    return p
        return None

    def entry(self, path, name_key="server_filename"):
        real = self.real(path)
        s = os.stat(real)
        isdir = os.path.isdir(real)
        name = os.path.basename(path)
        e = {name_key: name, "fs_id": self.fs_id(path), "isdir": 1 if isdir else 0,
             "size": 0 if isdir else s.st_size, "path": path,
             "server_atime": int(s.st_atime), "server_ctime": int(s.st_ctime),
             "server_mtime": int(s.st_mtime), "category": 6 if isdir else baidu.category(name),
             "md5": "" if isdir else hashlib.md5(path.encode()).hexdigest()}
        return e

    def children(self, folder):
        real = self.real(folder)
        names = [n for n in os.listdir(real) if ".part-" not in n]
        return [(folder.rstrip("/") + "/" + n) for n in names]

    def walk(self, folder):
        out = []
        for p in self.children(folder):
            out.append(p)
            if os.path.isdir(self.real(p)):
                out.extend(self.walk(p))
        return out


def num(q, key, default):
    try:
        return int(q.get(key, default))
    except ValueError:
        return default


def account(h):
    """The account of the call's token, or None after answering its errno."""
    name, code = baidu.account_of(h)
    if name is None:
        h.send(200, {"errno": code, "request_id": secrets.randbelow(1 << 62)})
    return name


def handle(h, path):
    """Answers the calls of this module; False for a call of another module."""
    q = h.query
    method = q.get("method", "")
    if path == "/rest/2.0/xpan/file" and h.command == "GET" and (
            method in ("list", "search") or method in CATEGORIES):
        name = account(h)
        if name is not None:
            api = Api(h, name)
            if method == "list":
                listing(api, q)
            elif method == "search":
                search(api, q)
            else:
                by_category(api, method, q)
        return True
    if path == "/rest/2.0/xpan/multimedia" and h.command == "GET" and method == "filemetas":
        name = account(h)
        if name is not None:
            filemetas(Api(h, name), q)
        return True
    if path.startswith("/_baidu/dl/") and h.command in ("GET", "HEAD"):
        download(h, path[len("/_baidu/dl/"):])
        return True
    return False


def listing(api, q):
    folder = q.get("dir", "/") or "/"
    real = api.real(folder)
    if real is None or not os.path.isdir(real):
        return api.h.send(200, {"errno": -9, "request_id": 1})
    paths = sorted(api.children(folder), key=lambda p: os.path.basename(p).encode(),
                   reverse=q.get("desc") == "1")
    start, limit = max(num(q, "start", 0), 0), max(num(q, "limit", 1000), 0)
    items = [api.entry(p) for p in paths[start:start + limit]]
    api.h.send(200, {"errno": 0, "guid_info": "", "list": items, "request_id": 1, "guid": 0})


def page_of(q, items):
    page, size = max(num(q, "page", 1), 1), num(q, "num", 0)
    if size <= 0:
        size = 1000
    return items[(page - 1) * size:page * size], len(items) > page * size


def search(api, q):
    folder = q.get("dir", "/") or "/"
    key = q.get("key", "").lower()
    real = api.real(folder)
    if real is None or not os.path.isdir(real):
        return api.h.send(200, {"errno": -9, "request_id": 1})
    if q.get("recursion") == "1":
        found = api.walk(folder)
    else:
        found = api.children(folder)
    found = sorted(p for p in found if key in os.path.basename(p).lower())
    page, more = page_of(q, found)
    api.h.send(200, {"errno": 0, "list": [api.entry(p) for p in page], "has_more": 1 if more else 0,
                     "request_id": 1})


def by_category(api, method, q):
    folder = q.get("parent_path", "/") or "/"
    real = api.real(folder)
    if real is None or not os.path.isdir(real):
        return api.h.send(200, {"errno": -9, "request_id": 1})
    exts = CATEGORIES[method][1]
    found = api.walk(folder) if q.get("recursion") == "1" else api.children(folder)
    found = [p for p in found if os.path.isfile(api.real(p)) and p.lower().endswith(exts)]
    found.sort(key=lambda p: (-os.stat(api.real(p)).st_mtime, p))
    page, _ = page_of(q, found)
    api.h.send(200, {"errno": 0, "info": [api.entry(p) for p in page], "request_id": 1})


def filemetas(api, q):
    try:
        ids = [int(x) for x in q.get("fsids", "[]").strip("[]").split(",") if x.strip()]
    except ValueError:
        return api.h.send(200, {"errno": 2, "request_id": 1})
    out = []
    for fid in ids:
        p = api.path_of(fid)
        if p is None or not os.path.exists(api.real(p)):
            continue
        m = api.entry(p, "filename")
        if not m["isdir"] and q.get("dlink") == "1":
            m["dlink"] = new_link(api, p)
        out.append(m)
    api.h.send(200, {"errno": 0, "errmsg": "succ", "list": out, "names": {}, "request_id": "1"})


def new_link(api, path):
    lid = secrets.token_hex(12)
    with api.st.lock:
        api.st.data["links"][lid] = {"provider": "baidu", "name": api.name, "path": path.lstrip("/"),
                                     "method": "GET", "expires": time.time() + LINK_SECONDS}
        api.st.save()
    return api.h.base() + "/_baidu/dl/" + lid + "?fid=" + str(api.fs_id(path))


def download(h, lid):
    st = h.server.state
    with st.lock:
        ln = st.data["links"].get(lid)
    if ln is None or ln.get("provider") != "baidu":
        return h.send(404, {"error_code": 31066, "error_msg": "file does not exist"})
    if ln["expires"] < time.time():
        return h.send(403, {"error_code": 31360, "error_msg": "url is expired"})
    owner = st.owner_of(h.query.get("access_token", ""))
    if owner != ("baidu", ln["name"]):
        return h.send(403, {"error_code": 31045, "error_msg": "access token invalid"})
    host = "%s:%d" % h.server.server_address[:2]
    if h.headers.get("User-Agent", "") not in ("pan.baidu.com", host):
        return h.send(403, {"error_code": 31326, "error_msg": "user is not authorized, hitcode:122"})
    path = os.path.join(st.drive("baidu", ln["name"]), ln["path"])
    if not os.path.isfile(path):
        return h.send(404, {"error_code": 31066, "error_msg": "file does not exist"})
    h.send_file(path)
