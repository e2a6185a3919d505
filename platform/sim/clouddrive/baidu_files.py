"""The Baidu Netdisk file calls of the cloud-drive stand-in (clouddrive.py) that the
backend sends itself: listings, search, category lists, folder creation, file
metadata with download links, the download links, and the locate call of an upload.

Every call carries the query value "access_token" of a Baidu account; its drive is
the folder DATA/baidu/<name>/drive. File numbers ("fs_id") are made on first sight
and kept in DATA/state.json (key "baidu_ids").

  GET  /rest/2.0/xpan/file?method=list&dir=&start=&limit=&order=name&desc=
                                  -> {"errno","list":[entry]} (name order; desc 1
                                     descending); a missing folder errno -9
  GET  /rest/2.0/xpan/file?method=search&key=&dir=&page=&num=&recursion=
                                  -> {"errno","list","has_more"} (names holding the key,
                                     letter case ignored)
  GET  /rest/2.0/xpan/file?method=imagelist|videolist|doclist|btlist&parent_path=&page=&num=
                                  -> {"errno","info":[entry]} (by extension, newest first)
  POST /rest/2.0/xpan/file?method=create  form path, isdir=1, rtype
                                  a folder with its missing parents -> {"errno":0,"fs_id",
                                  "path","isdir":1,...}; an existing entry errno -8; a name
                                  with "\\" or a control character errno -7
  GET  /rest/2.0/xpan/multimedia?method=filemetas&fsids=[n,...]&dlink=1
                                  -> {"errno","list":[meta]} (unknown numbers left out;
                                     "dlink" a link of /_baidu/dl/)
  GET  /_baidu/dl/<id>?access_token=   the file, whole (200) or one range (206, 416); the
                                  account's token and the User-Agent of the API host
                                  ("pan.baidu.com" or this server's host:port) are
                                  required (403 otherwise)
  GET  /rest/2.0/pcs/file?method=locateupload&uploadid=&...
                                  -> {"error_code":0,"servers":[{"server"}],...}; the
                                     upload servers take turns between 127.0.0.1 and
                                     localhost of this server's port

entry: {"server_filename","fs_id","isdir","size","path","server_atime","server_ctime",
"server_mtime","category","md5"}; meta: the same with "filename" for the name.

Token errors as the public API gives them: an unknown or expired token errno -6
(status 200); "too many requests" (errno 31034) and other faults come from the fault
rules of clouddrive.py.
"""
import hashlib
import os
import secrets
import time

CATEGORIES = {
    "videolist": (1, (".mp4", ".mkv", ".mov", ".avi", ".ts", ".flv")),
    "imagelist": (3, (".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic")),
    "doclist": (4, (".doc", ".docx", ".pdf", ".txt", ".xls", ".xlsx", ".ppt", ".pptx")),
    "btlist": (7, (".torrent",)),
}
LINK_SECONDS = 8 * 3600
BAD_NAME = set('\\') | {chr(c) for c in range(32)}


def category(name):
    low = name.lower()
    for cat, exts in CATEGORIES.values():
        if low.endswith(exts):
            return cat
    return 6


class Api:
    def __init__(self, h, name):
        self.h, self.st, self.name = h, h.server.state, name
        self.root = self.st.drive("baidu", name)

    def real(self, path):
        """The host path of a drive path, or None when it leaves the drive."""
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if ".." in parts:
            return None
        return os.path.join(self.root, *parts)

    def fs_id(self, path):
        with self.st.lock:
            ids = self.st.data.setdefault("baidu_ids", {}).setdefault(self.name, {})
            if path not in ids:
                ids[path] = self.st.data.get("baidu_next_id", 100000) + 1
                self.st.data["baidu_next_id"] = ids[path]
                self.st.save()
            return ids[path]

    def path_of(self, fid):
        with self.st.lock:
            for p, i in self.st.data.get("baidu_ids", {}).get(self.name, {}).items():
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
             "server_mtime": int(s.st_mtime), "category": 6 if isdir else category(name),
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
    """The account of the call's token, or None after answering errno -6."""
    owner = h.server.state.owner_of(h.query.get("access_token", ""))
    if owner is None or owner[0] != "baidu":
        h.send(200, {"errno": -6, "request_id": secrets.randbelow(1 << 62)})
        return None
    return owner[1]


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
    if path == "/rest/2.0/xpan/file" and h.command == "POST" and method == "create" \
            and h.form_in().get("isdir") == "1":
        name = account(h)
        if name is not None:
            mkdir(Api(h, name), h.form_in())
        return True
    if path == "/rest/2.0/xpan/multimedia" and h.command == "GET" and method == "filemetas":
        name = account(h)
        if name is not None:
            filemetas(Api(h, name), q)
        return True
    if path.startswith("/_baidu/dl/") and h.command in ("GET", "HEAD"):
        download(h, path[len("/_baidu/dl/"):])
        return True
    if path == "/rest/2.0/pcs/file" and h.command == "GET" and method == "locateupload":
        if account(h) is not None:
            locate(h, q)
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


def mkdir(api, form):
    path = form.get("path", "")
    if not path.startswith("/") or any(c in BAD_NAME for c in path):
        return api.h.send(200, {"errno": -7, "request_id": 1})
    real = api.real(path)
    if real is None or path.rstrip("/") == "":
        return api.h.send(200, {"errno": -7, "request_id": 1})
    path = "/" + "/".join(p for p in path.split("/") if p not in ("", "."))
    if os.path.exists(real):
        return api.h.send(200, {"errno": -8, "request_id": 1})
    parent = os.path.dirname(real)
    if os.path.exists(parent) and not os.path.isdir(parent):
        return api.h.send(200, {"errno": -8, "request_id": 1})
    try:
        os.makedirs(real)
    except (FileExistsError, NotADirectoryError):
        return api.h.send(200, {"errno": -8, "request_id": 1})
    e = api.entry(path)
    api.h.send(200, {"errno": 0, "fs_id": e["fs_id"], "category": 6, "path": path, "isdir": 1,
                     "ctime": e["server_ctime"], "mtime": e["server_mtime"], "status": 0,
                     "name": path})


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


def locate(h, q):
    st = h.server.state
    with st.lock:
        turn = st.data.get("baidu_locate_turn", 0)
        st.data["baidu_locate_turn"] = turn + 1
        st.save()
    port = h.server.server_address[1]
    host = ("127.0.0.1", "localhost")[turn % 2]
    server = "https://%s:%d" % (host, port)
    h.send(200, {"error_code": 0, "client_ip": h.client_address[0], "expire": 60, "host": host,
                 "request_id": secrets.randbelow(1 << 62), "server_time": int(time.time()),
                 "sl": 79, "servers": [{"server": server}], "bak_servers": [], "quic_servers": [],
                 "uploadid": q.get("uploadid", "")})
