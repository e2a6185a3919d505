"""The Google Drive API (version 3) subset of the cloud-drive stand-in
(clouddrive.py), as the public API names it. Every call carries an access token of a
Google account ("Authorization: Bearer"); others answer 401.

  GET    /drive/v3/about?fields=          fields required (400 without): kind, user
                                          {displayName (the account name), emailAddress
                                          (<name>@example.com)}, storageQuota {limit,
                                          usage, usageInDrive, usageInDriveTrash} (texts)
  GET    /drive/v3/files?q=&fields=&pageToken=&pageSize=
                                          the query language's subset: '<id>' in parents,
                                          name = '<text>' (also !=), mimeType = '<text>'
                                          (also !=), trashed = true|false, joined by
                                          "and"; strings in single quotes with backslash
                                          escapes. Anything else: 400 "Invalid Value".
                                          Files in creation order; trashed files are
                                          listed unless the query leaves them out.
                                          Pages of pageSize (default the stand-in's page
                                          size, 100) with nextPageToken.
  POST   /drive/v3/files                  JSON {name, mimeType, parents (one at most:
                                          403 cannotAddParent)} -> the new file
  GET    /drive/v3/files/<id>[?alt=media] the file record, or its content (single
                                          ranges, 206, 416; a folder 403)
  PATCH  /drive/v3/files/<id>?addParents=&removeParents=
                                          JSON {name, mimeType, trashed}; "parents" in the
                                          body: 403 fieldNotWritable; a file in two
                                          folders: 403 cannotAddParent
  DELETE /drive/v3/files/<id>             204; a folder goes with everything below it
  POST   /upload/drive/v3/files?uploadType=resumable           a session for a new file
  PATCH  /upload/drive/v3/files/<id>?uploadType=resumable      one for new content
         (JSON metadata as for create/update; answer 200 with the session in Location)
  PUT    <session>                        Content-Range "bytes a-b/total|*": a chunk
                                          (Content-Length = b-a+1; all but the last a
                                          multiple of 256 KiB, else 400); a chunk not at
                                          the received offset is dropped; "bytes */total|*"
                                          asks how far it got. Answers 308 with "Range:
                                          bytes=0-<last received>" (none when nothing
                                          came), and 200 with the file once the total came.

Fields ("fields" of any call): a comma list of names, "files(...)" for the files of a
list; absent: kind, id, name, mimeType (a list: kind, nextPageToken, incompleteSearch,
files(kind, id, name, mimeType)). Numbers of 64 bits are texts, as the API writes them.

Errors have the API's form {"error": {"code", "message", "errors": [{"domain",
"reason", "message"}]}}: 401 authError, 404 notFound "File not found: <id>.", 400
invalid, 403 as above. Rate limits (403 userRateLimitExceeded, 429) and server errors
(5xx) are played through the faults of clouddrive.py (mode.json).

An account's drive is an index of file records (DATA/google/<name>/drive/index.json:
ids, names, parents, trash flags, times) and one content file per id beside it, so
names may repeat and files keep their ids when moved, as in the API.

Control routes (loopback only):
  POST /_sim/google/config {"pageSize"}          the page size of lists without one
  POST /_sim/google/file {"account", "name", "parent"? (id, "root"), "folder"?,
       "content"?, "mimeType"?, "trashed"?}      -> {"id"}: a file or folder made as
                                                 the user would (tests' fixtures)
  GET  /_sim/google/files?account=               -> {"files": [records]} the index
  POST /_sim/google/slowdown {"code"}            the next poll of that device code
                                                 answers 403 "slow_down"
"""
import json
import os
import re
import secrets
import time
import urllib.parse

FOLDER = "application/vnd.google-apps.folder"
CHUNK_UNIT = 256 << 10
DEFAULT_FIELDS = ["kind", "id", "name", "mimeType"]
SESSION_PATH = "/upload/drive/v3/files"


def streamed(path):
    """Whether a PUT of this path streams its body (an upload session's chunks)."""
    return path == SESSION_PATH


def now_text():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def api_error(h, status, reason, message, domain="global"):
    h.send(status, {"error": {"code": status, "message": message,
                              "errors": [{"domain": domain, "reason": reason, "message": message}]}})


def settings(st):
    if not hasattr(st, "google"):
        st.google = {"pageSize": 100, "slow": set(), "sessions": {}}
    return st.google


# ---- the query language subset ------------------------------------------------------
TOKEN = re.compile(r"\s*(?:('(?:[^'\\]|\\.)*')|(!=|=)|([A-Za-z]+))")


def parse_query(q):
    """The terms of a query as (field, op, value) tuples, or None when it is outside the
    subset."""
    toks, pos = [], 0
    while pos < len(q):
        if q[pos:].strip() == "":
            break
        m = TOKEN.match(q, pos)
        if not m or m.end() == pos:
            return None
        if m.group(1) is not None:
            toks.append(("str", re.sub(r"\\(.)", r"\1", m.group(1)[1:-1], flags=re.S)))
        elif m.group(2):
            toks.append(("op", m.group(2)))
        else:
            toks.append(("word", m.group(3)))
        pos = m.end()
    terms, i = [], 0
    while i < len(toks):
        t = toks[i:i + 3]
        if len(t) == 3 and t[0][0] == "str" and t[1] == ("word", "in") and t[2] == ("word", "parents"):
            terms.append(("parents", "in", t[0][1]))
        elif len(t) == 3 and t[0] in (("word", "name"), ("word", "mimeType")) and t[1][0] == "op" \
                and t[2][0] == "str":
            terms.append((t[0][1], t[1][1], t[2][1]))
        elif len(t) == 3 and t[0] == ("word", "trashed") and t[1][0] == "op" \
                and t[2] in (("word", "true"), ("word", "false")):
            terms.append(("trashed", t[1][1], t[2][1] == "true"))
        else:
            return None
        i += 3
        if i < len(toks):
            if toks[i] != ("word", "and") or i + 1 == len(toks):
                return None
            i += 1
    return terms


def matches(rec, terms):
    for field, op, value in terms:
        if field == "parents":
            ok = value in rec["parents"]
        else:
            ok = rec[field] == value
            ok = ok if op == "=" else not ok
        if not ok:
            return False
    return True


# ---- fields -------------------------------------------------------------------------
def parse_fields(text):
    """{"name": None | {sub fields}} of a fields parameter."""
    out, depth, cur = {}, 0, ""
    items = []
    for c in text:
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        if c == "," and depth == 0:
            items.append(cur)
            cur = ""
        else:
            cur += c
    items.append(cur)
    for it in items:
        it = it.strip()
        if not it:
            continue
        m = re.fullmatch(r"(\w+)\s*\((.*)\)", it, re.S)
        if m:
            out[m.group(1)] = parse_fields(m.group(2))
        else:
            out[it.split("/")[0]] = None
    return out


def resource(rec):
    r = {"kind": "drive#file", "id": rec["id"], "name": rec["name"], "mimeType": rec["mimeType"],
         "parents": list(rec["parents"]), "trashed": rec["trashed"], "createdTime": rec["createdTime"],
         "modifiedTime": rec["modifiedTime"]}
    if rec["mimeType"] != FOLDER:
        r["size"] = str(rec["size"])
    return r


def pick(obj, fields):
    """`obj` with only the named fields (of each item of a list)."""
    if fields is None:
        return obj
    if isinstance(obj, list):
        return [pick(o, fields) for o in obj]
    if not isinstance(obj, dict):
        return obj
    return {k: pick(obj[k], sub) for k, sub in fields.items() if k in obj}


def file_out(h, rec, status=200):
    f = h.query.get("fields", "")
    h.send(status, pick(resource(rec), parse_fields(f)) if f else {k: resource(rec)[k] for k in DEFAULT_FIELDS})


# ---- the drive of an account --------------------------------------------------------
class Drive:
    """The index of one account (call under the state's lock)."""

    def __init__(self, st, name):
        self.st, self.name = st, name
        self.dir = st.drive("google", name)
        self.path = os.path.join(self.dir, "index.json")
        try:
            with open(self.path) as f:
                self.files = json.load(f)
        except (OSError, ValueError):
            self.files = {}

    def save(self):
        os.makedirs(self.dir, exist_ok=True)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.files, f, ensure_ascii=False)
        os.replace(tmp, self.path)

    def content(self, fid):
        return os.path.join(self.dir, "c-" + fid)

    def get(self, fid):
        return self.files.get(fid)

    def folder(self, fid):
        if fid == "root":
            return True
        r = self.get(fid)
        return r is not None and r["mimeType"] == FOLDER

    def make(self, name, mime, parent, data=b"", trashed=False):
        fid = secrets.token_urlsafe(24).replace("-", "x").replace("_", "y")
        t = now_text()
        self.files[fid] = {"id": fid, "name": name, "mimeType": mime or "application/octet-stream",
                           "parents": [parent], "trashed": bool(trashed), "createdTime": t,
                           "modifiedTime": t, "size": 0,
                           "seq": max((r["seq"] for r in self.files.values()), default=-1) + 1}
        if self.files[fid]["mimeType"] != FOLDER:
            with open(self.content(fid), "wb") as f:
                f.write(data)
            self.files[fid]["size"] = len(data)
        return self.files[fid]

    def ordered(self):
        return sorted(self.files.values(), key=lambda r: r["seq"])

    def delete(self, fid):
        for child in [r for r in self.files.values() if fid in r["parents"]]:
            child["parents"].remove(fid)
            if not child["parents"]:
                self.delete(child["id"])
        self.files.pop(fid, None)
        try:
            os.unlink(self.content(fid))
        except OSError:
            pass

    def usage(self):
        used = sum(r["size"] for r in self.files.values() if not r["trashed"])
        trash = sum(r["size"] for r in self.files.values() if r["trashed"])
        return used, trash


def account_of(h):
    who = h.server.state.owner_of(h.bearer())
    if who is None or who[0] != "google":
        api_error(h, 401, "authError", "Request had invalid authentication credentials. Expected OAuth 2 access "
                  "token, login cookie or other valid authentication credential.")
        return None
    return who[1]


def authorised(route):
    """The route called with the account of the request's token (401 without one)."""
    def call(h, *args):
        name = account_of(h)
        if name is not None:
            route(h, name, *args)
    return call


def not_found(h, fid):
    api_error(h, 404, "notFound", "File not found: %s." % fid)


# ---- routes -------------------------------------------------------------------------
def dispatch(h, path):
    """Serves the Google Drive paths; False for any other path."""
    if path.startswith("/_sim/google/"):
        if not h.loopback():
            h.send(403, {"error": "control routes answer loopback callers only"})
        else:
            control(h, path[len("/_sim/google/"):])
        return True
    if path == "/drive/v3/about" and h.command == "GET":
        about(h)
    elif path == "/drive/v3/files" and h.command in ("GET", "POST"):
        (list_files if h.command == "GET" else create)(h)
    elif path.startswith("/drive/v3/files/") and h.command in ("GET", "PATCH", "DELETE"):
        fid = urllib.parse.unquote(path[len("/drive/v3/files/"):])
        {"GET": get, "PATCH": update, "DELETE": delete}[h.command](h, fid)
    elif path == SESSION_PATH and h.command == "POST":
        start_session(h, None)
    elif path.startswith(SESSION_PATH + "/") and h.command == "PATCH":
        start_session(h, urllib.parse.unquote(path[len(SESSION_PATH) + 1:]))
    elif path == SESSION_PATH and h.command == "PUT":
        put_chunk(h)
    else:
        return False
    return True


def control(h, what):
    st = h.server.state
    g = settings(st)
    if what == "files" and h.command == "GET":
        with st.lock:
            if st.account("google", h.query.get("account", "")) is None:
                return h.send(404, {"error": "no such account"})
            return h.send(200, {"files": Drive(st, h.query["account"]).ordered()})
    req = h.json_in()
    if req is None or h.command != "POST":
        return h.send(400, {"error": "POST a JSON object"})
    if what == "config":
        if "pageSize" in req:
            g["pageSize"] = max(1, int(req["pageSize"]))
        return h.send(200, {"pageSize": g["pageSize"]})
    if what == "slowdown":
        with st.lock:
            g["slow"].add(str(req.get("code", "")))
        return h.send(200, {"slowDown": True})
    if what == "file":
        with st.lock:
            if st.account("google", req.get("account", "")) is None:
                return h.send(404, {"error": "no such account"})
            d = Drive(st, req["account"])
            parent = req.get("parent", "root")
            if not d.folder(parent) or not isinstance(req.get("name"), str) or not req["name"]:
                return h.send(400, {"error": "a name and a parent folder"})
            mime = FOLDER if req.get("folder") else req.get("mimeType", "")
            rec = d.make(req["name"], mime, parent, str(req.get("content", "")).encode(), req.get("trashed"))
            d.save()
            return h.send(200, {"id": rec["id"]})
    h.send(404, {"error": "no such control route"})


def slow_down(h, device_code):
    """Answers a device-token poll with "slow_down" when the test asked for it once."""
    g = settings(h.server.state)
    with h.server.state.lock:
        if device_code not in g["slow"]:
            return False
        g["slow"].discard(device_code)
    h.send(403, {"error": "slow_down", "error_description": "Forbidden"})
    return True


@authorised
def about(h, name):
    if not h.query.get("fields"):
        return api_error(h, 400, "required", "The 'fields' parameter is required for this operation.")
    st = h.server.state
    with st.lock:
        acc = st.account("google", name)
        used, trash = Drive(st, name).usage()
    out = {"kind": "drive#about",
           "user": {"kind": "drive#user", "displayName": name, "emailAddress": name + "@example.com",
                    "me": True, "permissionId": acc["id"]},
           "storageQuota": {"limit": str(acc["total"]), "usage": str(used + trash),
                            "usageInDrive": str(used + trash), "usageInDriveTrash": str(trash)}}
    h.send(200, pick(out, parse_fields(h.query["fields"])))


@authorised
def list_files(h, name):
    terms = parse_query(h.query.get("q", ""))
    if terms is None:
        return api_error(h, 400, "invalid", "Invalid Value")
    st = h.server.state
    size = settings(st)["pageSize"]
    if h.query.get("pageSize"):
        try:
            size = max(1, min(1000, int(h.query["pageSize"])))
        except ValueError:
            return api_error(h, 400, "invalid", "Invalid value for pageSize")
    start = 0
    tok = h.query.get("pageToken", "")
    if tok:
        m = re.fullmatch(r"page-(\d+)", tok)
        if not m:
            return api_error(h, 400, "invalid", "Invalid Value")
        start = int(m.group(1))
    with st.lock:
        found = [r for r in Drive(st, name).ordered() if matches(r, terms)]
    page = found[start:start + size]
    out = {"kind": "drive#fileList", "incompleteSearch": False, "files": [resource(r) for r in page]}
    if start + size < len(found):
        out["nextPageToken"] = "page-%d" % (start + size)
    f = h.query.get("fields", "")
    if f:
        out = pick(out, parse_fields(f))
    else:
        out["files"] = [{k: r[k] for k in DEFAULT_FIELDS} for r in out["files"]]
    h.send(200, out)


def meta_in(h, d, creating):
    """The metadata of the body, or None after answering its error."""
    req = h.json_in()
    if req is None:
        api_error(h, 400, "parseError", "Parse Error")
        return None
    if creating:
        parents = req.get("parents") or ["root"]
        if not isinstance(parents, list) or len(parents) > 1:
            api_error(h, 403, "cannotAddParent", "Increasing the number of parents is not allowed.")
            return None
        if not d.folder(parents[0]):
            not_found(h, parents[0])
            return None
        req["parents"] = parents
    elif "parents" in req:
        api_error(h, 403, "fieldNotWritable", "The resource body includes fields which are not directly writable.")
        return None
    return req


@authorised
def create(h, name):
    st = h.server.state
    with st.lock:
        d = Drive(st, name)
        req = meta_in(h, d, True)
        if req is None:
            return
        rec = d.make(str(req.get("name", "Untitled")), req.get("mimeType", ""), req["parents"][0])
        d.save()
    file_out(h, rec)


@authorised
def get(h, name, fid):
    st = h.server.state
    with st.lock:
        d = Drive(st, name)
        rec = d.get(fid)
        path = d.content(fid)
    if rec is None:
        return not_found(h, fid)
    if h.query.get("alt") != "media":
        return file_out(h, rec)
    if rec["mimeType"] == FOLDER or not os.path.isfile(path):
        return api_error(h, 403, "fileNotDownloadable", "Only files with binary content can be downloaded.")
    h.send_file(path)


@authorised
def update(h, name, fid):
    st = h.server.state
    with st.lock:
        d = Drive(st, name)
        rec = d.get(fid)
        if rec is None:
            return not_found(h, fid)
        req = meta_in(h, d, False)
        if req is None:
            return
        err = change(d, rec, req, h.query.get("addParents", ""), h.query.get("removeParents", ""))
        if err:
            return api_error(h, *err)
        d.save()
    file_out(h, rec)


def change(d, rec, req, add, remove):
    """Applies metadata and parent changes; (status, reason, message) when refused."""
    parents = list(rec["parents"])
    for p in [p for p in remove.split(",") if p]:
        if p in parents:
            parents.remove(p)
    for p in [p for p in add.split(",") if p]:
        if not d.folder(p):
            return 404, "notFound", "File not found: %s." % p
        if p not in parents:
            parents.append(p)
    if len(parents) > 1:
        return 403, "cannotAddParent", "Increasing the number of parents is not allowed."
    if not parents:
        return 400, "invalid", "A file needs a parent."
    rec["parents"] = parents
    if isinstance(req.get("name"), str) and req["name"]:
        rec["name"] = req["name"]
    if isinstance(req.get("trashed"), bool):
        rec["trashed"] = req["trashed"]
    rec["modifiedTime"] = now_text()
    return None


@authorised
def delete(h, name, fid):
    st = h.server.state
    with st.lock:
        d = Drive(st, name)
        if d.get(fid) is None:
            return not_found(h, fid)
        d.delete(fid)
        d.save()
    h.send(204)


@authorised
def start_session(h, name, fid):
    if h.query.get("uploadType") != "resumable":
        return api_error(h, 400, "invalid", "Only resumable uploads are played here.")
    st = h.server.state
    with st.lock:
        d = Drive(st, name)
        if fid is not None and d.get(fid) is None:
            return not_found(h, fid)
        req = meta_in(h, d, fid is None)
        if req is None:
            return
        sid = secrets.token_urlsafe(18)
        settings(st)["sessions"][sid] = {"account": name, "file": fid, "meta": req, "received": 0, "done": None,
                                         "add": h.query.get("addParents", ""),
                                         "remove": h.query.get("removeParents", ""),
                                         "part": os.path.join(d.dir, "part-" + sid)}
    h.send(200, {}, headers=[("Location", h.base() + SESSION_PATH + "?uploadType=resumable&upload_id=" + sid)])


def put_chunk(h):
    st = h.server.state
    n = int(h.headers.get("Content-Length", "0") or "0")
    with st.lock:
        s = settings(st)["sessions"].get(h.query.get("upload_id", ""))
    if s is None:
        h.record(size=n)
        h.close_connection = True
        return api_error(h, 404, "notFound", "No such upload session.")
    m = re.fullmatch(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)", h.headers.get("Content-Range", "bytes */*").strip())
    if not m:
        h.record(size=n)
        h.close_connection = True
        return api_error(h, 400, "badContent", "Malformed Content-Range.")
    total = None if m.group(3) == "*" else int(m.group(3))
    if s["done"] is not None:
        drain(h, n)
        return file_out(h, s["done"])
    if m.group(1) is not None:
        first, last = int(m.group(1)), int(m.group(2))
        length = last - first + 1
        final = total is not None and last + 1 == total
        if length != n or length <= 0 or (not final and length % CHUNK_UNIT) or (total is not None and last >= total):
            drain(h, n)
            return api_error(h, 400, "badContent", "The chunk does not fit its Content-Range.")
        if first != s["received"]:
            drain(h, n)
        else:
            with open(s["part"], "ab") as f:
                got = h.copy_body(f, n)
            h.record(size=got)
            s["received"] += got
            if got < n:
                h.close_connection = True
                return
    else:
        drain(h, n)
    if total is not None and s["received"] == total:
        return finish(h, s)
    headers = [("Range", "bytes=0-%d" % (s["received"] - 1))] if s["received"] else []
    h.send(308, b"", headers=headers)


def drain(h, n):
    h.record(size=h.copy_body(None, n))


def finish(h, s):
    st = h.server.state
    with st.lock:
        d = Drive(st, s["account"])
        if not os.path.exists(s["part"]):
            open(s["part"], "wb").close()
        if s["file"] is None:
            meta = s["meta"]
            if not d.folder(meta["parents"][0]):
                return not_found(h, meta["parents"][0])
            rec = d.make(str(meta.get("name", "Untitled")), meta.get("mimeType", ""), meta["parents"][0])
        else:
            rec = d.get(s["file"])
            if rec is None:
                return not_found(h, s["file"])
            err = change(d, rec, s["meta"], s["add"], s["remove"])
            if err:
                return api_error(h, *err)
        os.replace(s["part"], d.content(rec["id"]))
        rec["size"] = s["received"]
        rec["modifiedTime"] = now_text()
        d.save()
        s["done"] = dict(rec)
    file_out(h, rec)
