"""The Baidu Netdisk open API of the cloud-drive stand-in (clouddrive.py): the API
host's file manager, upload steps, quota and user info, and the upload host's locate
call and block upload. The OAuth device login and refresh live in clouddrive.py.

Every call names the account by "access_token" in its query; the account's drive is
its drive folder DATA/baidu/<name>/drive, and a path "/a/b" of the API is the file
a/b in it. Answers keep the public API's field types (precreate's "block_list" holds
numbers, "request_id" is a number except in uinfo).

API host (answers HTTP 200 with "errno"; -6 unknown token, 111 expired token,
2 a bad parameter, -7 a path that is no usable name):
  POST /rest/2.0/xpan/file?method=filemanager&opera=delete|move   form async, filelist,
       ondup -> {"errno","info":[{"errno","path"}],"request_id"[,"taskid"]}; filelist a
       JSON array of paths or {"path"} (delete), of {"path","dest","newname","ondup"?}
       (move); a missing source -9, a taken target -8 (ondup "fail", the default; also
       "overwrite", "newcopy", "skip"); any failed entry makes errno 12
  POST /rest/2.0/xpan/file?method=precreate   form path, isdir, size, autoinit 1,
       block_list (JSON array of texts), rtype -> {"errno","path","uploadid",
       "return_type": 1,"block_list":[0..n-1],"request_id"}; -10 beyond the free space
  POST /rest/2.0/xpan/file?method=create      form path, isdir, size, uploadid,
       block_list, rtype -> {"errno","fs_id","md5","server_filename","category","path",
       "size","ctime","mtime","isdir","from_type","name"}; isdir 1 makes the folder
       (parents too); a file needs every block of its upload sent (else 31363), their
       sum the size (else 31355) and the precreate's block count (else 2); a taken path
       is -8 with rtype 0 or absent, renamed "<stem>_YYYYMMDD_HHMMSS<ext>" with rtype
       1 or 2, overwritten with rtype 3
  GET  /api/quota?checkexpire=&checkfree=     -> {"errno","total","free","used",
       "expire","request_id"} (total: the account's "total", used: its drive's bytes)
  GET  /rest/2.0/xpan/nas?method=uinfo        -> {"errno","errmsg","uk","request_id" (text),
       "avatar_url","baidu_name","netdisk_name","vip_type"} (vip_type: the account's
       "vip" of POST /_sim/account, 0 when none)
Upload host (errors as {"error_code","error_msg","request_id"}: 401 with 110 unknown
token, 111 expired token; 400 with 31023 a bad parameter, 31299 an upload id unknown
to the server):
  GET  /rest/2.0/pcs/file?method=locateupload&path=&uploadid=&upload_version=2.0
       -> {"error_code": 0,"host","servers":[{"server": "https://<name>:<port>"}],
       "bak_servers","quic_servers","expire","request_id","server_time"}: the upload
       server of that upload; uploads are given 127.0.0.1 and localhost in turn
  POST /rest/2.0/pcs/superfile2?method=upload&type=tmpfile&path=&uploadid=&partseq=
       multipart part "file" -> {"md5","request_id"}; a block of an upload sent to
       another server than its own is refused as an unknown upload id (31299)

Helpers for the other Baidu routes: account_of, drive_path, fs_id, category, new_id.
"""
import hashlib
import json
import os
import re
import secrets
import shutil
import time

# Bodies read into memory; clouddrive.py sets its own bound here when it loads.
MEMORY_LIMIT = 64 << 20


UPLOAD_SERVERS = ("127.0.0.1", "localhost")
CATEGORIES = {
    1: (".mp4", ".mkv", ".mov", ".avi", ".ts", ".flv", ".wmv", ".rmvb"),
    2: (".mp3", ".flac", ".wav", ".aac", ".ogg", ".m4a"),
    3: (".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic"),
    4: (".txt", ".doc", ".docx", ".pdf", ".xls", ".xlsx", ".ppt", ".pptx", ".md"),
    5: (".exe", ".apk", ".dmg", ".deb"),
    7: (".torrent",),
}
ERRMSG = {110: "Access token invalid or no longer valid", 111: "Access token expired",
          31023: "param error", 31299: "upload id not exist"}


def new_id():
    return secrets.randbelow(1 << 62)


def state(st):
    """The Baidu part of DATA/state.json: fs ids and open uploads."""
    return st.data.setdefault("baidu", {"ids": {}, "uploads": {}, "next": 0})


def category(name):
    ext = os.path.splitext(name)[1].lower()
    for cat, exts in CATEGORIES.items():
        if ext in exts:
            return cat
    return 6


def account_of(h):
    """(name, None) of the access token's account, else (None, code): -6 unknown, 111
    expired."""
    st = h.server.state
    token = h.query.get("access_token", "")
    with st.lock:
        for name, acc in st.data["accounts"].get("baidu", {}).items():
            exp = acc["access"].get(token)
            if exp is not None:
                return (name, None) if exp > time.time() else (None, 111)
    return None, -6


def drive_path(st, name, path):
    """The local path of an API path in the account's drive, or None when the path is
    not absolute or leaves the drive."""
    if not isinstance(path, str) or not path.startswith("/") or "\x00" in path:
        return None
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        return None
    return os.path.join(st.drive("baidu", name), *parts)


def api_path(path):
    """The canonical API form of a path ("/a/b")."""
    return "/" + "/".join(p for p in path.split("/") if p)


def fs_id(st, name, path):
    """The stable fs_id of an API path of the account."""
    with st.lock:
        ids = state(st)["ids"].setdefault(name, {})
        key = api_path(path)
        if key not in ids:
            ids[key] = new_id()
            st.save()
        return ids[key]


def used_bytes(folder):
    total = 0
    for d, _, files in os.walk(folder):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(d, f))
            except OSError:
                pass
    return total


# ---- answers ------------------------------------------------------------------------
def xpan(h, errno, **fields):
    out = {"errno": errno, "request_id": new_id()}
    out.update(fields)
    h.send(200, out)


def pcs_error(h, status, code):
    h.send(status, {"error_code": code, "error_msg": ERRMSG.get(code, "error"), "request_id": new_id()})


def handle(h, path):
    """Answers a Baidu API or upload-host route; False when the path is none of them."""
    method = h.query.get("method", "")
    routes = {
        ("POST", "/rest/2.0/xpan/file", "filemanager"): filemanager,
        ("POST", "/rest/2.0/xpan/file", "precreate"): precreate,
        ("POST", "/rest/2.0/xpan/file", "create"): create,
        ("GET", "/api/quota", ""): quota,
        ("GET", "/rest/2.0/xpan/nas", "uinfo"): uinfo,
        ("GET", "/rest/2.0/pcs/file", "locateupload"): locate,
        ("POST", "/rest/2.0/pcs/superfile2", "upload"): superfile2,
    }
    route = routes.get((h.command, path, method if path != "/api/quota" else ""))
    if route is None:
        return False  # baidu_files.py answers the backend's own calls
    pcs = path.startswith("/rest/2.0/pcs/")
    name, code = account_of(h)
    if name is None:
        if streamed(h.command, path):
            kept = spool_block(h, h.server.state.path("incoming"))  # read and recorded
            if kept:
                os.unlink(kept[0])
        if pcs:
            pcs_error(h, 401, 110 if code == -6 else 111)
        else:
            xpan(h, code)
        return True
    route(h, name)
    return True


def form_int(f, key, default=None):
    try:
        return int(f[key])
    except (KeyError, ValueError):
        return default


def json_list(text):
    try:
        v = json.loads(text)
    except (TypeError, ValueError):
        return None
    return v if isinstance(v, list) else None


# ---- file manager ---------------------------------------------------------------------
def free_copy(target):
    """"<stem>(n)<ext>" beside the target that is not taken."""
    stem, ext = os.path.splitext(target)
    n = 1
    while os.path.lexists("%s(%d)%s" % (stem, n, ext)):
        n += 1
    return "%s(%d)%s" % (stem, n, ext)


def filemanager(h, name):
    st = h.server.state
    f = h.form_in()
    opera = h.query.get("opera", "")
    entries = json_list(f.get("filelist"))
    asynchronous = form_int(f, "async")
    if opera not in ("delete", "move") or entries is None or asynchronous not in (0, 1, 2):
        return xpan(h, 2)
    default_ondup = f.get("ondup") or "fail"
    info, failed = [], False
    with st.lock:
        for e in entries:
            src_path = e.get("path") if isinstance(e, dict) else e
            src = drive_path(st, name, src_path)
            if src is None:
                info.append({"errno": -7, "path": src_path})
                failed = True
                continue
            if not os.path.lexists(src):
                info.append({"errno": -9, "path": src_path})
                failed = True
                continue
            if opera == "delete":
                shutil.rmtree(src) if os.path.isdir(src) and not os.path.islink(src) else os.unlink(src)
                info.append({"errno": 0, "path": src_path})
                continue
            errno = move_one(st, name, e, src, default_ondup)
            failed = failed or errno != 0
            info.append({"errno": errno, "path": src_path})
    extra = {"taskid": new_id()} if asynchronous == 2 else {}
    xpan(h, 12 if failed else 0, info=info, **extra)


def move_one(st, name, e, src, default_ondup):
    if not isinstance(e, dict):
        return 2
    dest_dir = drive_path(st, name, e.get("dest", ""))
    newname = e.get("newname") or os.path.basename(src)
    if dest_dir is None or "/" in newname or newname in (".", ".."):
        return -7
    if not os.path.isdir(dest_dir):
        return -9
    target = os.path.join(dest_dir, newname)
    ondup = e.get("ondup") or default_ondup
    if os.path.lexists(target) and os.path.realpath(target) != os.path.realpath(src):
        if ondup == "skip":
            return 0
        if ondup == "newcopy":
            target = free_copy(target)
        elif ondup == "overwrite":
            shutil.rmtree(target) if os.path.isdir(target) else os.unlink(target)
        else:
            return -8
    os.replace(src, target)
    return 0


# ---- uploads ------------------------------------------------------------------------
def precreate(h, name):
    st = h.server.state
    f = h.form_in()
    path = f.get("path", "")
    local = drive_path(st, name, path)
    size, isdir, autoinit = form_int(f, "size"), form_int(f, "isdir"), form_int(f, "autoinit")
    blocks = json_list(f.get("block_list"))
    if local is None:
        return xpan(h, -7)
    if size is None or size < 0 or isdir not in (0, 1) or autoinit != 1 or blocks is None \
            or not all(isinstance(b, str) for b in blocks):
        return xpan(h, 2)
    with st.lock:
        acc = st.account("baidu", name)
        if size > int(acc["total"]) - used_bytes(st.drive("baidu", name)):
            return xpan(h, -10)
        bd = state(st)
        server = UPLOAD_SERVERS[bd["next"] % len(UPLOAD_SERVERS)]
        bd["next"] += 1
        uid = "N1-" + secrets.token_hex(12)
        bd["uploads"][uid] = {"name": name, "path": api_path(path), "size": size, "blocks": len(blocks),
                              "server": server}
        st.save()
    xpan(h, 0, path=api_path(path), uploadid=uid, return_type=1, block_list=list(range(len(blocks))))


def upload_of(st, name, uid):
    with st.lock:
        up = state(st)["uploads"].get(uid)
        return up if up is not None and up["name"] == name else None


def parts_dir(st, name, uid):
    return st.path("baidu", name, "uploads", re.sub(r"[^A-Za-z0-9_-]", "_", uid))


def locate(h, name):
    st = h.server.state
    up = upload_of(st, name, h.query.get("uploadid", ""))
    server = up["server"] if up else UPLOAD_SERVERS[0]
    port = h.server.server_address[1]
    h.send(200, {"error_code": 0, "error_msg": "", "host": server, "client_ip": h.client_address[0],
                 "servers": [{"server": "https://%s:%d" % (server, port)}], "bak_servers": [],
                 "quic_servers": [], "expire": 60, "sl": 0, "request_id": new_id(),
                 "server_time": int(time.time())})


def streamed(method, path):
    """Block uploads read their body themselves (spooled to disk, of any size)."""
    return method == "POST" and path == "/rest/2.0/pcs/superfile2"


def spool_block(h, folder):
    """Reads the multipart body (recording its parts), keeping the data of its first
    part, when that is the part "file", in a new file of `folder`; (path, md5) of that
    data, or None when the body holds no such part."""
    n = int(h.headers.get("Content-Length", "0") or "0")
    m = re.search(r'boundary="?([^";]+)"?', h.headers.get("Content-Type", ""))
    head, got = b"", 0
    while b"\r\n\r\n" not in head and got < n and len(head) < 65536:
        data = h.rfile.read(min(4096, n - got))
        if not data:
            break
        head += data
        got += len(data)
    end = head.find(b"\r\n\r\n")
    first = head[:end].decode("utf-8", "replace") if end >= 0 else ""
    name = re.search(r'\bname="([^"]*)"', first)
    fname = re.search(r'filename="([^"]*)"', first)
    if not m or not name or name.group(1) != "file" or not fname or not fname.group(1):
        # No block: the rest is read too, so that the record tells the body's parts.
        left = n - got
        rest = h.rfile.read(left) if 0 < left <= MEMORY_LIMIT else b""
        if left > MEMORY_LIMIT:
            h.copy_body(None, left)
        h.record(head + rest)
        return None
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "block-" + secrets.token_hex(4))
    with open(out, "wb") as o:
        o.write(head[end + 4:])
        got += h.copy_body(o, n - got)
    # The part's data ends where the closing delimiter begins.
    sep = b"\r\n--" + m.group(1).encode()
    size = os.path.getsize(out)
    digest = hashlib.md5()
    with open(out, "r+b") as o:
        back = min(size, len(sep) + 8)
        o.seek(size - back)
        tail = o.read()
        cut = tail.find(sep)
        ok = got == n and cut >= 0 and tail[cut + len(sep):].strip() in (b"--", b"")
        if ok:
            o.truncate(size - back + cut)
            o.seek(0)
            for chunk in iter(lambda: o.read(1 << 20), b""):
                digest.update(chunk)
    parts = [{"name": "file", "filename": fname.group(1), "size": size - back + cut}] if ok else []
    h.server.state.log({"method": h.command, "path": h.url.path, "query": h.url.query,
                        "headers": {k.lower(): v for k, v in h.headers.items()}, "parts": parts, "size": got})
    if not ok:
        os.unlink(out)
        return None
    return out, digest.hexdigest()


def superfile2(h, name):
    st = h.server.state
    q = h.query
    # The body first: its block waits beside the account's uploads until it is placed.
    block = spool_block(h, st.path("baidu", name, "incoming"))
    up = upload_of(st, name, q.get("uploadid", ""))
    host = h.headers.get("Host", "").rsplit(":", 1)[0].strip("[]")
    seq = form_int(q, "partseq")
    code = None
    if up is None or up["server"] != host:
        code = 31299
    elif q.get("type") != "tmpfile" or seq is None or not 0 <= seq < up["blocks"] \
            or api_path(q.get("path", "")) != up["path"] or block is None:
        code = 31023
    if code is not None:
        if block is not None:
            os.unlink(block[0])
        return pcs_error(h, 400, code)
    d = parts_dir(st, name, q["uploadid"])
    os.makedirs(d, exist_ok=True)
    os.replace(block[0], os.path.join(d, str(seq)))
    h.send(200, {"md5": block[1], "request_id": new_id()})


def renamed(target):
    stem, ext = os.path.splitext(target)
    return "%s_%s%s" % (stem, time.strftime("%Y%m%d_%H%M%S", time.localtime()), ext)


def entry(st, name, local, isdir):
    rel = "/" + os.path.relpath(local, st.drive("baidu", name)).replace(os.sep, "/")
    t = int(os.path.getmtime(local))
    base = os.path.basename(local)
    out = {"fs_id": fs_id(st, name, rel), "path": rel, "server_filename": base, "ctime": t, "mtime": t,
           "isdir": isdir, "category": 6 if isdir else category(base), "name": rel}
    if not isdir:
        md5 = hashlib.md5()
        with open(local, "rb") as fh:
            for chunk in iter(lambda: fh.read(1 << 20), b""):
                md5.update(chunk)
        out.update({"size": os.path.getsize(local), "md5": md5.hexdigest(), "from_type": 1})
    else:
        out["status"] = 0
    return out


def create(h, name):
    st = h.server.state
    f = h.form_in()
    path = f.get("path", "")
    local = drive_path(st, name, path)
    isdir, rtype = form_int(f, "isdir"), form_int(f, "rtype", 0)
    if local is None or local == st.drive("baidu", name):
        return xpan(h, -7)
    if isdir not in (0, 1):
        return xpan(h, 2)
    with st.lock:
        if os.path.lexists(local):
            if rtype in (1, 2):
                local = renamed(local)
            elif rtype != 3 or isdir == 1 or os.path.isdir(local):
                return xpan(h, -8)
        if isdir == 1:
            os.makedirs(local, exist_ok=True)
            return xpan(h, 0, **entry(st, name, local, 1))
        uid = f.get("uploadid", "")
        up = upload_of(st, name, uid)
        blocks = json_list(f.get("block_list"))
        size = form_int(f, "size")
        if up is None or api_path(path) != up["path"] or blocks is None or len(blocks) != up["blocks"]:
            return xpan(h, 2)
        d = parts_dir(st, name, uid)
        files = [os.path.join(d, str(i)) for i in range(up["blocks"])]
        if not all(os.path.isfile(p) for p in files):
            return xpan(h, 31363)
        if size != up["size"] or sum(os.path.getsize(p) for p in files) != size:
            return xpan(h, 31355)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        tmp = local + ".part-" + secrets.token_hex(4)
        with open(tmp, "wb") as out:
            for p in files:
                with open(p, "rb") as src:
                    shutil.copyfileobj(src, out, 1 << 20)
        os.replace(tmp, local)
        shutil.rmtree(d, ignore_errors=True)
        del state(st)["uploads"][uid]
        st.save()
        return xpan(h, 0, **entry(st, name, local, 0))


# ---- account --------------------------------------------------------------------------
def quota(h, name):
    st = h.server.state
    with st.lock:
        total = int(st.account("baidu", name)["total"])
    used = used_bytes(st.drive("baidu", name))
    xpan(h, 0, total=total, free=max(total - used, 0), used=used, expire=False)


def uinfo(h, name):
    st = h.server.state
    with st.lock:
        acc = st.account("baidu", name)
        try:
            vip = int(acc.get("vip") or 0)
        except ValueError:
            vip = 0
        uk = int(acc["id"][:10], 16) % 10 ** 10
    h.send(200, {"avatar_url": h.base() + "/_avatar/" + str(uk) + ".jpg", "baidu_name": name, "errmsg": "succ",
                 "errno": 0, "netdisk_name": name, "request_id": str(new_id()), "uk": uk, "vip_type": vip})
