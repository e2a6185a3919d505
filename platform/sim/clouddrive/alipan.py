"""The Alipan open-platform file API of the cloud-drive stand-in (clouddrive.py).

Every call carries "Authorization: Bearer <access token>" of an Alipan account and a
JSON body; the account's default drive is its drive folder DATA/alipan/<name>/drive.
Ids of files and folders are made on first sight and kept in DATA/state.json (key
"alipan"); the root folder is "root".

  POST /business/v1.0/user/getVipInfo       -> {"identity","level","expire"}
  POST /adrive/v1.0/user/getDriveInfo       -> {"user_id","name","avatar","default_drive_id",
                                                "resource_drive_id","backup_drive_id"}
  POST /adrive/v1.0/user/getSpaceInfo       -> {"personal_space_info":{"used_size","total_size"}}
  POST /adrive/v1.0/openFile/get_by_path    {"drive_id","file_path"} -> the item
  POST /adrive/v1.0/openFile/list           {"drive_id","parent_file_id","marker",...}
                                            -> {"items","next_marker"} (page size: control)
  POST /adrive/v1.0/openFile/search         {"drive_id","query": name match "<text>"}
                                            -> {"items","next_marker"} (names holding text)
  POST /adrive/v1.0/openFile/create         {"drive_id","parent_file_id","name","type",
                                             "check_name_mode","part_info_list","size",...}
                                            folder: made (an existing folder is answered
                                            with "exist": true); file: a pending upload
                                            -> {"drive_id","file_id","status","parent_file_id",
                                                "upload_id","file_name","available","exist",
                                                "rapid_upload","part_info_list":[{"part_number",
                                                "upload_url","part_size"}]}
                                            every part link takes one PUT (Content-Length)
  POST /adrive/v1.0/openFile/complete       {"drive_id","file_id","upload_id"}: the parts in
                                            order become the file (every announced part
                                            uploaded, their sum the announced size)
                                            -> {"drive_id","file_id","name","size",...}
  POST /adrive/v1.0/openFile/getDownloadUrl {"drive_id","file_id"} -> {"url","expiration","method"}
  POST /adrive/v1.0/openFile/recyclebin/trash {"drive_id","file_id"} -> {"drive_id","file_id"}
                                            (the item moves to DATA/alipan/<name>/trash)
  POST /adrive/v1.0/openFile/move           {"drive_id","file_id","to_parent_file_id",
                                             "new_name","check_name_mode"} (auto_rename
                                            appends " (n)") -> {"drive_id","file_id","exist"}
  POST /adrive/v1.0/openFile/getVideoPreviewPlayInfo {"drive_id","file_id",...}
                                            -> {"domain_id","drive_id","file_id",
                                                "video_preview_play_info":{"category",
                                                "live_transcoding_task_list":[{"template_id",
                                                "status","url","description"}],
                                                "live_transcoding_subtitle_task_list":[]}}
  POST /adrive/v1.0/openFile/getVideoPreviewPlayMeta {"drive_id","file_id","template_id"}
                                            -> {"domain_id","drive_id","file_id",
                                                "video_preview_play_meta":{"category",
                                                "live_transcoding_task_list":[{"template_id",
                                                "status"}]}}
                                            (videos: .mp4 .mkv .mov .avi .ts; others 400)

Error answers, as the provider gives them ({"code","message"}): 401 AccessTokenInvalid
(unknown token) or AccessTokenExpired, 404 NotFound.File / NotFound.Drive /
NotFound.Upload, 400 InvalidParameter..., 409 AlreadyExist.File; 429 TooManyRequests
and 5xx come from the fault rules of clouddrive.py.

Control (loopback): POST /_sim/alipan {"page_size"?, "link_seconds"?, "expire_links"?}
sets the listing page size (default 100), the lifetime of download links (default 900
s) or ends every download link issued so far.
"""
import json
import os
import re
import secrets
import shutil
import time

VIDEO = (".mp4", ".mkv", ".mov", ".avi", ".ts")
COPY_CHUNK = 1 << 20


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def settings(st):
    return st.data.setdefault("alipan", {"ids": {}, "paths": {}, "uploads": {}, "page_size": 100,
                                         "link_seconds": 900})


def drive_id(acc):
    return str(int(acc["id"], 16) % 100000000)


def err(h, status, code, message):
    return h.send(status, {"code": code, "message": message})


def control(h, req):
    st = h.server.state
    with st.lock:
        s = settings(st)
        if "page_size" in req:
            s["page_size"] = max(1, int(req["page_size"]))
        if "link_seconds" in req:
            s["link_seconds"] = int(req["link_seconds"])
        if req.get("expire_links"):
            for ln in st.data["links"].values():
                if ln.get("provider") == "alipan" and ln.get("method") == "GET":
                    ln["expires"] = 0
        st.save()
        return h.send(200, {"page_size": s["page_size"], "link_seconds": s["link_seconds"]})


class Api:
    """One call of an account: its name, drive folder and the ids."""

    def __init__(self, h, name):
        self.h, self.st, self.name = h, h.server.state, name
        self.acc = self.st.account("alipan", name)
        self.root = self.st.drive("alipan", name)
        self.s = settings(self.st)

    def id_of(self, rel):
        if rel == "":
            return "root"
        key = self.name + "\0" + rel
        fid = self.s["paths"].get(key)
        if fid is None:
            fid = secrets.token_hex(20)
            self.s["paths"][key] = fid
            self.s["ids"][fid] = [self.name, rel]
        return fid

    def rel_of(self, fid):
        if fid == "root":
            return ""
        v = self.s["ids"].get(fid)
        if not v or v[0] != self.name or not os.path.exists(self.abs(v[1])):
            return None
        return v[1]

    def forget(self, rel):
        """Drops the ids of rel and everything below it."""
        for key in [k for k in self.s["paths"] if k.startswith(self.name + "\0")]:
            r = key.split("\0", 1)[1]
            if r == rel or r.startswith(rel + "/"):
                self.s["ids"].pop(self.s["paths"].pop(key), None)

    def moved(self, old, new):
        for key in [k for k in self.s["paths"] if k.startswith(self.name + "\0")]:
            r = key.split("\0", 1)[1]
            if r == old or r.startswith(old + "/"):
                fid = self.s["paths"].pop(key)
                nr = new + r[len(old):]
                self.s["paths"][self.name + "\0" + nr] = fid
                self.s["ids"][fid] = [self.name, nr]

    def abs(self, rel):
        return os.path.join(self.root, rel) if rel else self.root

    def item(self, rel):
        p = self.abs(rel)
        stt = os.stat(p)
        folder = os.path.isdir(p)
        name = os.path.basename(rel)
        parent = os.path.dirname(rel)
        ext = os.path.splitext(name)[1].lstrip(".") if not folder else ""
        return {"drive_id": drive_id(self.acc), "file_id": self.id_of(rel), "parent_file_id": self.id_of(parent),
                "name": name, "size": 0 if folder else stt.st_size, "file_extension": ext,
                "content_hash": "", "category": "video" if name.lower().endswith(VIDEO) else ("" if folder else "others"),
                "type": "folder" if folder else "file", "thumbnail": "", "url": "",
                "created_at": stamp(stt.st_mtime), "updated_at": stamp(stt.st_mtime)}

    def path_in(self, file_path):
        rel = os.path.normpath("/" + str(file_path)).lstrip("/")
        if rel.startswith("..") or "\0" in rel:
            return None
        return rel


def handle(h, path):
    """Serves an Alipan file-API path; False when it is none of them."""
    routes = {
        "/business/v1.0/user/getVipInfo": vip,
        "/adrive/v1.0/user/getDriveInfo": drive_info,
        "/adrive/v1.0/user/getSpaceInfo": space_info,
        "/adrive/v1.0/openFile/get_by_path": get_by_path,
        "/adrive/v1.0/openFile/list": listing,
        "/adrive/v1.0/openFile/search": search,
        "/adrive/v1.0/openFile/create": create,
        "/adrive/v1.0/openFile/complete": complete,
        "/adrive/v1.0/openFile/getDownloadUrl": download_url,
        "/adrive/v1.0/openFile/recyclebin/trash": trash,
        "/adrive/v1.0/openFile/move": move,
        "/adrive/v1.0/openFile/getVideoPreviewPlayInfo": video_info,
        "/adrive/v1.0/openFile/getVideoPreviewPlayMeta": video_meta,
    }
    fn = routes.get(path)
    if fn is None:
        return False
    if h.command != "POST":
        err(h, 405, "MethodNotAllowed", "POST only")
        return True
    st = h.server.state
    token = h.bearer()
    who = st.owner_of(token)
    if who is None or who[0] != "alipan":
        known = any(token in a["access"] for a in st.data["accounts"].get("alipan", {}).values()) if token else False
        if known:
            err(h, 401, "AccessTokenExpired", "AccessToken is expired")
        else:
            err(h, 401, "AccessTokenInvalid", "AccessToken is invalid")
        return True
    req = h.json_in()
    if req is None:
        req = {}
    with st.lock:
        api = Api(h, who[1])
        if "drive_id" in req and req["drive_id"] not in ("", drive_id(api.acc)):
            err(h, 404, "NotFound.Drive", "The resource drive cannot be found")
            return True
        fn(api, req)
        st.save()
    return True


def vip(api, req):
    api.h.send(200, {"identity": api.acc.get("vip") or "member", "level": "", "expire": ""})


def drive_info(api, req):
    d = drive_id(api.acc)
    api.h.send(200, {"user_id": api.acc["id"], "name": api.name, "avatar": "", "default_drive_id": d,
                     "resource_drive_id": str(int(d) + 1), "backup_drive_id": ""})


def space_info(api, req):
    used = 0
    for base, _, files in os.walk(api.root):
        for f in files:
            try:
                used += os.path.getsize(os.path.join(base, f))
            except OSError:
                pass
    api.h.send(200, {"personal_space_info": {"used_size": used, "total_size": int(api.acc.get("total", 1 << 40))}})


def get_by_path(api, req):
    rel = api.path_in(req.get("file_path", ""))
    if rel is None or rel == "" or not os.path.exists(api.abs(rel)):
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found. file not exist")
    api.h.send(200, api.item(rel))


def folder_of(api, fid):
    rel = api.rel_of(fid or "")
    if rel is None or not os.path.isdir(api.abs(rel)):
        return None
    return rel


def listing(api, req):
    rel = folder_of(api, req.get("parent_file_id", ""))
    if rel is None:
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found. parent not exist")
    names = sorted(os.listdir(api.abs(rel)))
    try:
        start = int(req.get("marker") or 0)
    except ValueError:
        return err(api.h, 400, "InvalidParameter.Marker", "The input parameter marker is not valid")
    size = api.s["page_size"]
    page = names[start:start + size]
    out = {"items": [api.item(os.path.join(rel, n) if rel else n) for n in page]}
    if start + size < len(names):
        out["next_marker"] = str(start + size)
    api.h.send(200, out)


def search(api, req):
    m = re.fullmatch(r'name match "(.*)"', req.get("query", ""))
    if not m:
        return err(api.h, 400, "InvalidParameter.Query", "The input parameter query is not valid")
    text = json.loads('"' + m.group(1) + '"')
    items = []
    for base, dirs, files in os.walk(api.root):
        dirs.sort()
        for n in sorted(dirs + files):
            if text in n:
                items.append(api.item(os.path.relpath(os.path.join(base, n), api.root)))
    api.h.send(200, {"items": items, "next_marker": ""})


def free_name(api, parent, name):
    base, ext = os.path.splitext(name)
    n = 1
    while os.path.exists(api.abs(os.path.join(parent, name) if parent else name)):
        name = "%s (%d)%s" % (base, n, ext)
        n += 1
    return name


def create(api, req):
    parent = folder_of(api, req.get("parent_file_id", ""))
    if parent is None:
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found. parent not exist")
    name = req.get("name", "")
    if not isinstance(name, str) or not name or "/" in name or name in (".", ".."):
        return err(api.h, 400, "InvalidParameter.Name", "The input parameter name is not valid")
    rel = os.path.join(parent, name) if parent else name
    p = api.abs(rel)
    kind = req.get("type")
    base = {"drive_id": drive_id(api.acc), "parent_file_id": api.id_of(parent), "file_name": name,
            "available": True, "exist": False, "rapid_upload": False, "status": ""}
    if kind == "folder":
        if os.path.isdir(p):
            return api.h.send(200, dict(base, file_id=api.id_of(rel), exist=True, part_info_list=[]))
        if os.path.exists(p):
            if req.get("check_name_mode") == "auto_rename":
                rel = os.path.join(parent, free_name(api, parent, name)) if parent else free_name(api, parent, name)
                p = api.abs(rel)
            else:
                return err(api.h, 409, "AlreadyExist.File", "The resource file has already existed")
        os.makedirs(p)
        return api.h.send(201, dict(base, file_id=api.id_of(rel), file_name=os.path.basename(rel), part_info_list=[]))
    if kind != "file":
        return err(api.h, 400, "InvalidParameter.Type", "The input parameter type is not valid")
    if os.path.isdir(p):
        return err(api.h, 409, "AlreadyExist.File", "a folder of that name exists")
    parts = req.get("part_info_list") or []
    numbers = [int(x.get("part_number", 0)) for x in parts if isinstance(x, dict)]
    if numbers != list(range(1, len(numbers) + 1)) or len(numbers) > 10000:
        return err(api.h, 400, "InvalidParameter.PartNumber", "part numbers must count from 1")
    size = int(req.get("size") or 0)
    if size > 0 and not numbers:
        return err(api.h, 400, "InvalidParameter.PartInfoList", "a file with bytes needs parts")
    upload_id = secrets.token_hex(16).upper()
    folder = os.path.join(api.st.dir, "alipan", api.name, "uploads", upload_id)
    os.makedirs(folder, exist_ok=True)
    out = []
    for n in numbers:
        lid = secrets.token_urlsafe(18)
        api.st.data["links"][lid] = {"provider": "alipan", "name": api.name, "path": "",
                                     "file": os.path.join(folder, str(n)), "method": "PUT"}
        out.append({"part_number": n, "upload_url": api.h.base() + "/_link/" + lid, "part_size": 0})
    file_id = secrets.token_hex(20)
    api.s["uploads"][upload_id] = {"name": api.name, "rel": rel, "parts": len(numbers), "size": size,
                                   "file_id": file_id, "folder": folder}
    api.h.send(201, dict(base, file_id=file_id, upload_id=upload_id, part_info_list=out))


def complete(api, req):
    up = api.s["uploads"].get(req.get("upload_id", ""))
    if up is None or up["name"] != api.name or up["file_id"] != req.get("file_id"):
        return err(api.h, 404, "NotFound.UploadId", "The resource upload_id cannot be found")
    files = [os.path.join(up["folder"], str(n)) for n in range(1, up["parts"] + 1)]
    missing = [i + 1 for i, f in enumerate(files) if not os.path.isfile(f)]
    if missing:
        return err(api.h, 400, "InvalidParameter.PartNotUploaded", "parts not uploaded: %s" % missing[:5])
    total = sum(os.path.getsize(f) for f in files)
    if total != up["size"]:
        return err(api.h, 400, "InvalidParameter.Size", "parts hold %d bytes, %d announced" % (total, up["size"]))
    target = api.abs(up["rel"])
    if not os.path.isdir(os.path.dirname(target)):
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found. parent not exist")
    tmp = target + ".complete-" + secrets.token_hex(4)
    with open(tmp, "wb") as out:
        for f in files:
            with open(f, "rb") as src:
                shutil.copyfileobj(src, out, COPY_CHUNK)
    os.replace(tmp, target)
    shutil.rmtree(up["folder"], ignore_errors=True)
    del api.s["uploads"][req["upload_id"]]
    # The file keeps the id it was announced with.
    api.forget(up["rel"])
    api.s["paths"][api.name + "\0" + up["rel"]] = up["file_id"]
    api.s["ids"][up["file_id"]] = [api.name, up["rel"]]
    it = api.item(up["rel"])
    api.h.send(200, {k: it[k] for k in ("drive_id", "file_id", "name", "size", "file_extension", "content_hash",
                                          "category", "type", "created_at", "updated_at")})


def download_url(api, req):
    rel = api.rel_of(req.get("file_id", ""))
    if rel is None or not rel or not os.path.isfile(api.abs(rel)):
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found")
    lid = secrets.token_urlsafe(18)
    expires = time.time() + api.s["link_seconds"]
    api.st.data["links"][lid] = {"provider": "alipan", "name": api.name, "path": rel, "method": "GET",
                                 "expires": expires}
    api.h.send(200, {"url": api.h.base() + "/_link/" + lid, "expiration": stamp(expires), "method": "GET"})


def trash(api, req):
    rel = api.rel_of(req.get("file_id", ""))
    if rel is None or not rel:
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found")
    bin_dir = os.path.join(api.st.dir, "alipan", api.name, "trash")
    os.makedirs(bin_dir, exist_ok=True)
    fid = req["file_id"]
    shutil.move(api.abs(rel), os.path.join(bin_dir, fid + "-" + os.path.basename(rel)))
    api.forget(rel)
    api.h.send(200, {"drive_id": drive_id(api.acc), "file_id": fid})


def move(api, req):
    rel = api.rel_of(req.get("file_id", ""))
    if rel is None or not rel:
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found")
    parent = folder_of(api, req.get("to_parent_file_id", ""))
    if parent is None:
        return err(api.h, 404, "NotFound.File", "The resource file cannot be found. parent not exist")
    name = req.get("new_name") or os.path.basename(rel)
    if "/" in name or name in (".", ".."):
        return err(api.h, 400, "InvalidParameter.NewName", "The input parameter new_name is not valid")
    if parent == rel or parent.startswith(rel + "/"):
        return err(api.h, 400, "InvalidParameter.ToParentFileId", "cannot move a folder into itself")
    new = os.path.join(parent, name) if parent else name
    exist = False
    if new != rel and os.path.exists(api.abs(new)):
        if req.get("check_name_mode") != "auto_rename":
            return err(api.h, 409, "AlreadyExist.File", "The resource file has already existed")
        exist = True
        name = free_name(api, parent, name)
        new = os.path.join(parent, name) if parent else name
    os.rename(api.abs(rel), api.abs(new))
    api.moved(rel, new)
    api.h.send(200, {"drive_id": drive_id(api.acc), "file_id": req["file_id"], "exist": exist})


def video_of(api, req):
    rel = api.rel_of(req.get("file_id", ""))
    if rel is None or not rel or not os.path.isfile(api.abs(rel)):
        err(api.h, 404, "NotFound.File", "The resource file cannot be found")
        return None
    if not rel.lower().endswith(VIDEO):
        err(api.h, 400, "InvalidParameter.FileCategory", "the file is no video")
        return None
    return rel


TEMPLATES = (("LD", "480p"), ("SD", "540p"), ("HD", "720p"), ("FHD", "1080p"))


def video_info(api, req):
    rel = video_of(api, req)
    if rel is None:
        return
    tasks = []
    for tid, desc in TEMPLATES:
        lid = secrets.token_urlsafe(18)
        api.st.data["links"][lid] = {"provider": "alipan", "name": api.name, "path": rel, "method": "GET",
                                     "expires": time.time() + int(req.get("url_expire_sec") or 900)}
        tasks.append({"template_id": tid, "status": "finished", "url": api.h.base() + "/_link/" + lid,
                      "description": desc})
    api.h.send(200, {"domain_id": "bj29", "drive_id": drive_id(api.acc), "file_id": req["file_id"],
                     "video_preview_play_info": {"category": "live_transcoding",
                                                 "live_transcoding_task_list": tasks,
                                                 "live_transcoding_subtitle_task_list": []}})


def video_meta(api, req):
    rel = video_of(api, req)
    if rel is None:
        return
    want = req.get("template_id", "")
    tasks = [{"template_id": t, "status": "finished"} for t, _ in TEMPLATES if not want or want == t]
    api.h.send(200, {"domain_id": "bj29", "drive_id": drive_id(api.acc), "file_id": req["file_id"],
                     "video_preview_play_meta": {"category": "live_transcoding",
                                                 "live_transcoding_task_list": tasks}})
