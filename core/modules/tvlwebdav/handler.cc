/*
 * Answers WebDAV requests, locks included, for one shared folder. Serve turns the URL path into a
 * cleaned name, parses the If header once and passes both on in a Req to the function for the
 * method. PUT, MKCOL, DELETE, COPY and MOVE first look at the paths concerned, then ask MayWrite
 * about preconditions and locks, and then touch the storage. Stored properties and locks are
 * adjusted after the storage step they belong to has succeeded. A helper that returns false or
 * nullopt after writing a reply leaves its caller nothing to do but return.
 */
#include "core/modules/tvlwebdav/handler.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/concurrent/blocking.h"
#include "common/content/content.h"
#include "common/mime/ext.h"
#include "common/sutils/escape.h"
#include "core/modules/tvlcore/cmd/stratafs/file_source.h"
#include "core/modules/tvlwebdav/xml.h"

namespace tvl::tvlwebdav {
namespace {

constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
constexpr std::string_view kXMLHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr size_t kCopyChunk = 256u << 10;
// Each running PUT holds one buffer of this size, 1 MiB, however large its body is.
constexpr size_t kPutChunk = 1u << 20;
// The state token that no lock ever has.
constexpr std::string_view kNoLock = "DAV:no-lock";

// The properties computed from the file record and the lock table. PROPPATCH refuses to change
// them, and PROPFIND walks this set for "allprop" and "propname", so a name added here also needs
// a branch in its `live` function.
const std::set<std::string, std::less<>>& LiveNames() {
  static const std::set<std::string, std::less<>> names = {"resourcetype", "getlastmodified", "getcontentlength",
                                                           "getcontenttype", "getetag", "supportedlock",
                                                           "lockdiscovery"};
  return names;
}

// Errors are told apart by their text. "Not a directory" counts as missing too: when "/a" is a
// file, "/a/b" does not exist.
bool IsNotFound(const Error& e) {
  return e.msg.find("No such file or directory") != std::string::npos || e.msg.find("Not a directory") != std::string::npos;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", so the share's root is its own parent.
std::string Parent(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return name.substr(0, slash);
}

// The root is treated apart so that its members become "/x" and not "//x".
std::string Child(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::chrono::system_clock::time_point ModTime(const FileInfo& fi) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(fi.Mtime));
}

// Modification time in milliseconds and size, both in hex: time 1000 and size 255 give "3e8-ff".
// The quotes are part of the value, because IfHolds compares it with the header's text, which has
// them too.
std::string ETag(const FileInfo& fi) { return fmt::format("\"{:x}-{:x}\"", fi.Mtime, fi.Size); }

std::string StatusLine(int code) {
  switch (code) {
    case 200: return "HTTP/1.1 200 OK";
    case 403: return "HTTP/1.1 403 Forbidden";
    case 404: return "HTTP/1.1 404 Not Found";
    case 424: return "HTTP/1.1 424 Failed Dependency";
    case 507: return "HTTP/1.1 507 Insufficient Storage";
    default: return fmt::format("HTTP/1.1 {} Error", code);
  }
}

void Plain(web::Context& ctx, int status, std::string_view text) { ctx.String(status, std::string(text) + "\n"); }

// One condition of an If header list.
struct Cond {
  bool negate = false;
  bool etag = false;
  std::string value;  // a state token, or an entity tag with its quotes
};
struct IfList {
  std::optional<std::string> resource;  // a tagged list's resource; unset: the request's
  std::vector<Cond> conds;
};

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Reads "<...>" or "[...]"; nullopt when malformed.
std::optional<std::string> Delimited(std::string_view& s, char open, char close) {
  // On success the view moves past the closing character, so `<a> (b)` yields a and leaves ` (b)`.
  // On failure it stays where it was.
  if (s.empty() || s.front() != open) return std::nullopt;
  size_t end = s.find(close, 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string v(s.substr(1, end - 1));
  s.remove_prefix(end + 1);
  return v;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Works on bytes, "/" being kept so that whole paths can be passed. The type must be unsigned: a
  // negative char would be invalid for isalnum and give a wrong index into kHex. The byte 0xC3
  // becomes %C3.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Lives on the stack of Serve for one request and refers to its context, so it must not be kept
// beyond the call.
struct DavHandler::Req {
  web::Context& ctx;
  std::string name;  // the cleaned rooted path below the share
  std::vector<IfList> ifs;
  std::vector<std::string> submitted;  // the state tokens the If header names
};

// The prefix is expected without a slash at its end, since Serve and NameOfURL accept it alone or
// followed by "/". Neither pointer may be null, as the methods use both without a check.
DavHandler::DavHandler(std::string prefix, std::shared_ptr<WebdavFS> fs, std::shared_ptr<LockSystem> locks)
    : prefix_(std::move(prefix)), fs_(std::move(fs)), locks_(std::move(locks)) {}

namespace {

// What a path is: its record, nothing when it does not exist, or the storage's error.
Result<std::optional<FileInfo>> Lookup(WebdavFS& fs, const std::string& name) {
  auto st = fs.Stat(name);
  if (st) return std::optional<FileInfo>(std::move(*st));
  // Missing is an answer here and not an error, which lets callers choose between 404, 409 and
  // creating the resource.
  if (IsNotFound(st.error())) return std::optional<FileInfo>();
  return std::unexpected(st.error());
}

// Maps an error to a status by its text; the first match wins. The refusal of WebdavFS::Confine
// becomes 403. "File exists" can still turn up after a handler found the name free, when something
// else has created it in between.
void StorageError(web::Context& ctx, const Error& e) {
  if (e.msg == "invalid argument") return Plain(ctx, 400, "Bad Request");
  if (e.msg == kErrOutside || e.msg.find("Permission denied") != std::string::npos) return Plain(ctx, 403, "Forbidden");
  if (IsNotFound(e)) return Plain(ctx, 404, "Not Found");
  if (e.msg.find("File exists") != std::string::npos) return Plain(ctx, 405, "Method Not Allowed");
  if (e.msg.find("No space left") != std::string::npos) return Plain(ctx, 507, "Insufficient Storage");
  Plain(ctx, 500, e.msg);
}

}  // namespace

// A name below the prefix from a Destination value or an If header's resource tag (an
// absolute URL or an absolute path); nullopt when it lies outside the share.
static std::optional<std::string> NameOfURL(std::string_view url, const std::string& prefix) {
  if (size_t p = url.find("://"); p != std::string_view::npos) {
    size_t slash = url.find('/', p + 3);
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
  url = url.substr(0, url.find_first_of("?#"));
  std::string path = sutils::PercentDecode(url, false);
  // The "/" is part of the test so that "/davx" is not taken for something below "/dav".
  if (path != prefix && !path.starts_with(prefix + "/")) return std::nullopt;
  // Cleaned after the prefix is gone, so ".." ends at the share's root: "/dav/../x" names "/x"
  // within the share.
  return CleanRooted(path.substr(prefix.size()));
}

// The If header is read before the method is looked at, so a malformed one is answered 400
// whatever the method. The prefix has to match as whole path segments.
void DavHandler::Serve(web::Context& ctx, std::string_view path) {
  if (path != prefix_ && !path.starts_with(prefix_ + "/")) return Plain(ctx, 404, "Not Found");
  // A fragment never belongs in a request target: never act on the part before it.
  if (ctx.Target().find('#') != std::string::npos) return Plain(ctx, 400, "Bad Request");
  Req r{ctx, CleanRooted(path.substr(prefix_.size())), {}, {}};
  // The If header: lists of conditions, untagged or tagged with a resource.
  std::string_view h = ctx.HeaderView("If");
  SkipSpace(h);
  // A tag stays in force for the lists after it until the next tag: in `<u> (a) (b) <v> (c)`, a
  // and b are about u, and c about v. Lists before the first tag are about the request's own
  // resource.
  std::optional<std::string> tag;
  bool bad = false;
  while (!h.empty() && !bad) {
    if (h.front() == '<') {
      auto url = Delimited(h, '<', '>');
      if (!url) {
        bad = true;
        break;
      }
      // A resource outside the share never matches.
      tag = NameOfURL(*url, prefix_).value_or(std::string("\n"));
    } else if (h.front() == '(') {
      h.remove_prefix(1);
      IfList l{tag, {}};
      for (;;) {
        SkipSpace(h);
        if (h.empty()) {
          bad = true;
          break;
        }
        if (h.front() == ')') {
          h.remove_prefix(1);
          break;
        }
        Cond c;
        if (h.starts_with("Not")) {
          c.negate = true;
          h.remove_prefix(3);
          SkipSpace(h);
        }
        std::optional<std::string> v;
        if (!h.empty() && h.front() == '<') {
          v = Delimited(h, '<', '>');
        } else if (!h.empty() && h.front() == '[') {
          c.etag = true;
          v = Delimited(h, '[', ']');
        }
        if (!v) {
          bad = true;
          break;
        }
        c.value = std::move(*v);
        // Only tokens stated positively count as submitted; `Not <t>` does not show that the
        // client holds t. The list's resource plays no part here.
        if (!c.etag && !c.negate) r.submitted.push_back(c.value);
        l.conds.push_back(std::move(c));
      }
      // An empty list is malformed. It must not get through, because IfHolds would find no false
      // condition in it and take it as true.
      if (l.conds.empty()) bad = true;
      r.ifs.push_back(std::move(l));
    } else {
      bad = true;
    }
    SkipSpace(h);
  }
  if (bad) return Plain(ctx, 400, "Bad If header");

  const std::string& m = ctx.Method();
  if (m == "OPTIONS") return Options(r);
  if (m == "GET" || m == "HEAD") return Get(r);
  if (m == "PUT") return Put(r);
  if (m == "MKCOL") return Mkcol(r);
  if (m == "DELETE") return Delete(r);
  if (m == "COPY") return CopyMove(r, false);
  if (m == "MOVE") return CopyMove(r, true);
  if (m == "PROPFIND") return Propfind(r);
  if (m == "PROPPATCH") return Proppatch(r);
  if (m == "LOCK") return LockReq(r);
  if (m == "UNLOCK") return Unlock(r);
  ctx.SetHeader("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  Plain(ctx, 405, "Method Not Allowed");
}

namespace {

// Whether the If header holds for the request: true without one, else when one of its
// lists holds (each on its own resource).
bool IfHolds(WebdavFS& fs, LockSystem& locks, const std::string& name, const std::vector<IfList>& ifs) {
  if (ifs.empty()) return true;
  // Lists are alternatives, while the conditions within one list must hold together. ETag and
  // locks of the resource are fetched when a condition first needs them and then reused for the
  // rest of that list.
  for (const auto& l : ifs) {
    const std::string& res = l.resource ? *l.resource : name;
    std::optional<std::string> etag;
    bool etag_known = false;
    std::vector<Lock> held;
    bool held_known = false;
    bool all = true;
    for (const auto& c : l.conds) {
      bool ok;
      if (c.etag) {
        if (!etag_known) {
          auto fi = Lookup(fs, res);
          // A missing resource or a storage error leaves the tag unset: a condition on an entity
          // tag is then false, and its negation true.
          if (fi && *fi) etag = ETag(**fi);
          etag_known = true;
        }
        std::string_view want = c.value;
        // Weak tags are compared by their quoted part, so W/"3e8-ff" equals "3e8-ff".
        if (want.starts_with("W/")) want.remove_prefix(2);
        ok = etag && *etag == want;
      } else {
        if (!held_known) {
          held = locks.Covering(res);
          held_known = true;
        }
        // No lock has the token DAV:no-lock, so `(Not <DAV:no-lock>)` holds for certain. Clients
        // add that list to submit a token without making the request depend on it.
        ok = std::any_of(held.begin(), held.end(), [&](const Lock& k) { return k.token == c.value; });
      }
      if (c.negate) ok = !ok;
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool Submitted(const std::vector<std::string>& tokens, const Lock& l) {
  return std::find(tokens.begin(), tokens.end(), l.token) != tokens.end();
}

}  // namespace

// The write checks of a request. The If header must hold (412 otherwise), and every
// lock that covers a path written (`paths`) or lies in a tree removed or replaced
// (`trees`) must have its token in it (423 otherwise). A false header that names lock
// tokens while a lock's own token is missing is answered 423 too: the client wrote
// with a token that is not the lock's. False when answered.
static bool MayWrite(WebdavFS& fs, LockSystem& locks, const std::string& name, const std::vector<IfList>& ifs,
                     const std::vector<std::string>& submitted, web::Context& ctx,
                     const std::vector<std::string>& paths, const std::vector<std::string>& trees) {
  // Worked out before the header is judged, because the answer to a false header depends on it
  // too.
  bool missing = false;
  for (const auto& p : paths) {
    for (const auto& l : locks.Covering(p)) missing = missing || !Submitted(submitted, l);
  }
  for (const auto& t : trees) {
    for (const auto& l : locks.Below(t)) missing = missing || !Submitted(submitted, l);
  }
  if (!IfHolds(fs, locks, name, ifs)) {
    // Suppose the path is locked and its token was not sent. `(<other>)` then gives 423, whereas
    // `(["old"])` or `(<DAV:no-lock>)` gives 412, as neither names a real lock token.
    bool tokens = std::any_of(submitted.begin(), submitted.end(), [](const std::string& t) { return t != kNoLock; });
    Plain(ctx, missing && tokens ? 423 : 412, missing && tokens ? "Locked" : "Precondition Failed");
    return false;
  }
  if (missing) {
    Plain(ctx, 423, "Locked");
    return false;
  }
  return true;
}

void DavHandler::Options(Req& r) {
  // Class 2 announces locking. MS-Author-Via makes Microsoft clients choose WebDAV over their own
  // protocol.
  r.ctx.SetHeader("DAV", "1, 2");
  r.ctx.SetHeader("MS-Author-Via", "DAV");
  // The same list is sent with the 405 in Serve; keep the two alike when a method is added.
  r.ctx.SetHeader("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  r.ctx.Empty(200);
}

// Serves HEAD as well. The record comes from the open file and not from a second lookup by name,
// so ETag and date belong to the file that is sent. Early returns close the file, while on success
// Take hands it over to the reply.
void DavHandler::Get(Req& r) {
  auto f = fs_->OpenFile(r.name, O_RDONLY, 0);
  if (!f) return StorageError(r.ctx, f.error());
  Result<FileInfo> fi;
  {
    concurrent::ScopedBlocking blocking;
    fi = (*f)->Stat();
  }
  if (!fi) {
    concurrent::ScopedBlocking blocking;
    (void)(*f)->Close();
    return StorageError(r.ctx, fi.error());
  }
  if (fi->IsDir) {
    concurrent::ScopedBlocking blocking;
    (void)(*f)->Close();
    // A folder has no content to send, so GET, HEAD and PUT are absent from this list.
    r.ctx.SetHeader("Allow", "OPTIONS, PROPFIND, PROPPATCH, LOCK, UNLOCK, COPY, MOVE, DELETE");
    return Plain(r.ctx, 405, "Method Not Allowed");
  }
  r.ctx.SetHeader("ETag", ETag(*fi));
  content::ServeContent(r.ctx, r.name, ModTime(*fi), std::make_shared<stratafs::sfsapi::FileSource>((*f)->Take()));
}

void DavHandler::Put(Req& r) {
  if (r.name == "/") return Plain(r.ctx, 405, "Method Not Allowed");
  auto cur = Lookup(*fs_, r.name);
  if (!cur) return StorageError(r.ctx, cur.error());
  // The shape of the tree is checked before the locks: a folder at the name gives 405 and a
  // missing parent 409, even where a lock would have given 423.
  if (*cur && (*cur)->IsDir) return Plain(r.ctx, 405, "Method Not Allowed");
  auto parent = Lookup(*fs_, Parent(r.name));
  if (!parent) return StorageError(r.ctx, parent.error());
  if (!*parent || !(*parent)->IsDir) return Plain(r.ctx, 409, "Conflict");
  std::vector<std::string> paths{r.name};
  // A new file also changes the member list of its folder, so a lock on the folder counts.
  // Overwriting an existing file leaves that list alone.
  if (!*cur) paths.push_back(Parent(r.name));
  if (!MayWrite(*fs_, *locks_, r.name, r.ifs, r.submitted, r.ctx, paths, {})) return;
  // O_TRUNC empties an existing file at once, so this has to come after MayWrite.
  auto f = fs_->OpenFile(r.name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) return StorageError(r.ctx, f.error());
  // The body arrives as the connection delivers it: written a full buffer at a time.
  std::vector<char> buf(kPutChunk);
  // A body of 2.5 MiB is written as 1, 1 and 0.5 MiB. When the size is an exact multiple, the last
  // round reads nothing and skips the write loop; an empty body leaves an empty file.
  for (bool end = false; !end;) {
    size_t have = 0;
    while (have < buf.size()) {
      auto n = r.ctx.ReadBody(buf.data() + have, buf.size() - have);
      if (!n) {
        concurrent::ScopedBlocking blocking;
        (void)(*f)->Close();
        return Plain(r.ctx, r.ctx.BodyTooLarge() ? 413 : 400, n.error().msg);
      }
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    concurrent::ScopedBlocking blocking;
    for (size_t off = 0; off < have;) {
      auto w = (*f)->Write(std::string_view(buf.data() + off, have - off));
      // Writing nothing is treated as a failure, since the loop would otherwise not move on.
      if (!w || *w == 0) {
        (void)(*f)->Close();
        return StorageError(r.ctx, w ? Error("short write") : w.error());
      }
      off += *w;
    }
  }
  Result<FileInfo> fi;
  Status closed;
  {
    concurrent::ScopedBlocking blocking;
    // Taken while the file is still open. If it fails, the reply just lacks its ETag, but a failed
    // close fails the request, because a storage may report a lost write only then.
    fi = (*f)->Stat();
    closed = (*f)->Close();
  }
  if (!closed) return StorageError(r.ctx, closed.error());
  if (fi) r.ctx.SetHeader("ETag", ETag(*fi));
  r.ctx.Empty(*cur ? 204 : 201);
}

void DavHandler::Mkcol(Req& r) {
  auto body = r.ctx.Body(kMaxXMLBody);
  if (!body) return Plain(r.ctx, 413, "Request Entity Too Large");
  // No body format is supported for MKCOL, so a body is refused instead of being ignored.
  if (!body->empty()) return Plain(r.ctx, 415, "Unsupported Media Type");
  if (r.name == "/") return Plain(r.ctx, 405, "Method Not Allowed");
  auto cur = Lookup(*fs_, r.name);
  if (!cur) return StorageError(r.ctx, cur.error());
  if (*cur) return Plain(r.ctx, 405, "Method Not Allowed");
  auto parent = Lookup(*fs_, Parent(r.name));
  if (!parent) return StorageError(r.ctx, parent.error());
  if (!*parent || !(*parent)->IsDir) return Plain(r.ctx, 409, "Conflict");
  // The parent is listed because it gains a member. No tree is given, as nothing exists below the
  // new name.
  if (!MayWrite(*fs_, *locks_, r.name, r.ifs, r.submitted, r.ctx, {r.name, Parent(r.name)}, {})) return;
  if (auto st = fs_->Mkdir(r.name, 0777); !st) return StorageError(r.ctx, st.error());
  r.ctx.Empty(201);
}

void DavHandler::Delete(Req& r) {
  // The shared folder itself cannot be deleted through the share.
  if (r.name == "/") return Plain(r.ctx, 403, "Forbidden");
  auto cur = Lookup(*fs_, r.name);
  if (!cur) return StorageError(r.ctx, cur.error());
  if (!*cur) return Plain(r.ctx, 404, "Not Found");
  // The parent loses a member and the whole tree goes, so a lock on the folder, or on something
  // deep inside the tree, stops the request unless its token was sent.
  if (!MayWrite(*fs_, *locks_, r.name, r.ifs, r.submitted, r.ctx, {r.name, Parent(r.name)}, {r.name})) return;
  if (auto st = fs_->RemoveAll(r.name); !st) return StorageError(r.ctx, st.error());
  // After the removal, so that a failed one keeps properties and locks. Were they left behind, a
  // later resource of the same name would start with them.
  props_.Remove(r.name);
  locks_->RemoveBelow(r.name);
  r.ctx.Empty(204);
}

namespace {

Result<std::vector<FileInfo>> Members(WebdavFS& fs, const std::string& dir) {
  auto f = fs.OpenFile(dir, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error());
  concurrent::ScopedBlocking blocking;
  // -1 asks for the whole folder in one call.
  auto list = (*f)->Readdir(-1);
  (void)(*f)->Close();
  return list;
}

Status CopyFile(WebdavFS& fs, const std::string& from, const std::string& to) {
  auto src = fs.OpenFile(from, O_RDONLY, 0);
  if (!src) return std::unexpected(src.error());
  auto dst = fs.OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  concurrent::ScopedBlocking blocking;
  if (!dst) {
    (void)(*src)->Close();
    return std::unexpected(dst.error());
  }
  std::vector<char> buf(kCopyChunk);
  Status st = Ok();
  for (;;) {
    auto n = (*src)->Read(buf);
    if (!n) {
      // The end of the source may show as an EOF error or as a read of zero bytes; both end the
      // copy without an error.
      if (!stratafs::fs::IsEOF(n.error())) st = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    auto w = (*dst)->Write(std::string_view(buf.data(), *n));
    if (!w) {
      st = std::unexpected(w.error());
      break;
    }
  }
  (void)(*src)->Close();
  // The close of the target can bring the first news of a failed write, so its error counts,
  // unless an earlier one is already being returned.
  if (auto c = (*dst)->Close(); !c && st) st = c;
  return st;
}

// Creates the folder first and then its members, depth first, stopping at the first error. `fi`
// describes `from`; the listing supplies it for members, which saves a lookup for each. With
// `infinite` false a folder is copied without its content.
Status CopyTree(WebdavFS& fs, const std::string& from, const std::string& to, bool infinite, const FileInfo& fi) {
  if (!fi.IsDir) return CopyFile(fs, from, to);
  if (auto st = fs.Mkdir(to, 0777); !st) return st;
  if (!infinite) return Ok();
  auto members = Members(fs, from);
  if (!members) return std::unexpected(members.error());
  for (const auto& m : *members) {
    if (auto st = CopyTree(fs, Child(from, m.Name), Child(to, m.Name), true, m); !st) return st;
  }
  return Ok();
}

}  // namespace

void DavHandler::CopyMove(Req& r, bool move) {
  auto src = Lookup(*fs_, r.name);
  if (!src) return StorageError(r.ctx, src.error());
  if (!*src) return Plain(r.ctx, 404, "Not Found");
  std::string dest_header = r.ctx.Header("Destination");
  if (dest_header.empty()) return Plain(r.ctx, 400, "Destination missing");
  auto dst = NameOfURL(dest_header, prefix_);
  // 502 tells the client that the destination is not one this share can write to.
  if (!dst) return Plain(r.ctx, 502, "Bad Gateway");
  std::string depth = r.ctx.Header("Depth");
  bool infinite = true;
  // "0" is valid for COPY alone. A MOVE takes the whole tree, so there "0" is answered 400, as "1"
  // is for both methods. No header means infinity.
  if (depth == "0" && !move) infinite = false;
  else if (!depth.empty() && depth != "infinity") return Plain(r.ctx, 400, "Bad Depth");
  if (*dst == r.name || (move && r.name == "/")) return Plain(r.ctx, 403, "Forbidden");
  // Copying "/a" to "/a/b" would find the new "b" among the members of "/a" and go on without end.
  if ((*src)->IsDir && IsAtOrBelow(*dst, r.name)) return Plain(r.ctx, 403, "Forbidden");
  // Overwriting is the default; just the exact value "F" forbids it.
  bool overwrite = r.ctx.Header("Overwrite") != "F";
  auto dparent = Lookup(*fs_, Parent(*dst));
  if (!dparent) return StorageError(r.ctx, dparent.error());
  if (!*dparent || !(*dparent)->IsDir) return Plain(r.ctx, 409, "Conflict");
  auto existing = Lookup(*fs_, *dst);
  if (!existing) return StorageError(r.ctx, existing.error());
  if (*existing && !overwrite) return Plain(r.ctx, 412, "Precondition Failed");
  std::vector<std::string> paths{*dst, Parent(*dst)}, trees{*dst};
  // A move also takes the source away, so locks on it, on its parent and within its tree count as
  // well. A copy leaves the source as it is and needs none of its tokens.
  if (move) {
    paths.push_back(r.name);
    paths.push_back(Parent(r.name));
    trees.push_back(r.name);
  }
  if (!MayWrite(*fs_, *locks_, r.name, r.ifs, r.submitted, r.ctx, paths, trees)) return;
  if (*existing) {
    if (auto st = fs_->RemoveAll(*dst); !st) return StorageError(r.ctx, st.error());
    props_.Remove(*dst);
    locks_->RemoveBelow(*dst);
  }
  if (move) {
    if (auto st = fs_->Rename(r.name, *dst); !st) return StorageError(r.ctx, st.error());
    // Properties travel with the resource, but locks do not: those at the old name are dropped,
    // and none are made at the new one.
    props_.Move(r.name, *dst);
    locks_->RemoveBelow(r.name);
  } else {
    if (auto st = CopyTree(*fs_, r.name, *dst, infinite, **src); !st) return StorageError(r.ctx, st.error());
    props_.Copy(r.name, *dst, infinite);
  }
  // `existing` was read before the change, so it still tells whether something was replaced (204)
  // or newly made (201).
  r.ctx.Empty(*existing ? 204 : 201);
}

namespace {

// Uses the prefix D without declaring it, so the text has to stand inside an element that does.
// The owner goes in unescaped because LockReq stores it as markup; token and address are plain
// text and are escaped.
std::string ActiveLock(const Lock& l, const std::string& root_href) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  if (!l.owner_xml.empty()) out += "<D:owner>" + l.owner_xml + "</D:owner>";
  out += fmt::format("<D:timeout>Second-{}</D:timeout>", l.timeout_s);
  out += "<D:locktoken><D:href>" + XMLEscape(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + XMLEscape(root_href) + "</D:href></D:lockroot></D:activelock>";
  return out;
}

// Whether a body is to be read as XML: read up to the bound; 413 or 400 answered.
std::optional<std::string> XMLBody(web::Context& ctx) {
  auto b = ctx.Body(DavHandler::kMaxXMLBody);
  if (!b) {
    Plain(ctx, ctx.BodyTooLarge() ? 413 : 400, ctx.BodyTooLarge() ? "Request Entity Too Large" : b.error().msg);
    return std::nullopt;
  }
  return std::move(*b);
}

}  // namespace

void DavHandler::Propfind(Req& r) {
  std::string depth = r.ctx.Header("Depth");
  // Depth infinity is refused, and so is a missing header, which means infinity for this method.
  if (depth != "0" && depth != "1") {
    r.ctx.Data(403, kXMLType,
               std::string(kXMLHead) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
    return;
  }
  auto body = XMLBody(r.ctx);
  if (!body) return;
  enum class Mode { kAll, kNames, kProps } mode = Mode::kAll;
  std::vector<PropName> want;
  // An empty or blank body asks for all properties, which is what `mode` starts with.
  if (body->find_first_not_of(" \t\r\n") != std::string::npos) {
    pugi::xml_document doc;
    if (auto st = ParseXML(doc, *body); !st) return Plain(r.ctx, 400, st.error().msg);
    auto root = doc.document_element();
    if (!IsDAV(root, "propfind")) return Plain(r.ctx, 400, "Bad Request");
    bool any = false;
    for (auto c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      if (IsDAV(c, "prop")) {
        mode = Mode::kProps;
        any = true;
        for (auto p : c.children())
          if (p.type() == pugi::node_element) want.push_back(NameOf(p));
      } else if (IsDAV(c, "allprop")) {
        mode = Mode::kAll;
        any = true;
      } else if (IsDAV(c, "propname")) {
        mode = Mode::kNames;
        any = true;
      }
    }
    if (!any) return Plain(r.ctx, 400, "Bad Request");
  }
  auto self = Lookup(*fs_, r.name);
  if (!self) return StorageError(r.ctx, self.error());
  if (!*self) return Plain(r.ctx, 404, "Not Found");
  std::vector<std::pair<std::string, FileInfo>> items{{r.name, **self}};
  if (depth == "1" && (*self)->IsDir) {
    auto members = Members(*fs_, r.name);
    if (!members) return StorageError(r.ctx, members.error());
    for (auto& m : *members) {
      // Built in a statement of its own, because the next line moves `m` away and its Name is
      // needed first.
      std::string p = Child(r.name, m.Name);
      items.emplace_back(std::move(p), std::move(m));
    }
  }
  std::string out(kXMLHead);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& [path, fi] : items) {
    // Folders end in "/": with the prefix "/dav", the folder "/a b" becomes "/dav/a%20b/" and the
    // share's root "/dav/".
    const std::string href = EscapePath(prefix_ + (path == "/" ? "" : path)) + (fi.IsDir ? "/" : "");
    // The live properties of this resource.
    auto live = [&](std::string_view n) -> std::optional<std::string> {
      // Gives the complete element, or nullopt when the resource has no such property. A folder
      // has neither length nor content type, so asking for them by name puts them under 404.
      if (n == "resourcetype") return fi.IsDir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
      if (n == "getlastmodified")
        return "<D:getlastmodified>" + content::FormatHTTPDate(ModTime(fi)) + "</D:getlastmodified>";
      if (n == "getetag") return "<D:getetag>" + XMLEscape(ETag(fi)) + "</D:getetag>";
      if (n == "getcontentlength" && !fi.IsDir) return fmt::format("<D:getcontentlength>{}</D:getcontentlength>", fi.Size);
      if (n == "getcontenttype" && !fi.IsDir) {
        // Derived from the name's extension alone; the file is not opened.
        std::string t = mime::TypeByExtension(mime::ExtOf(path));
        return "<D:getcontenttype>" + XMLEscape(t.empty() ? "application/octet-stream" : t) + "</D:getcontenttype>";
      }
      if (n == "supportedlock")
        return "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
               "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype>"
               "<D:write/></D:locktype></D:lockentry></D:supportedlock>";
      if (n == "lockdiscovery") {
        std::string s = "<D:lockdiscovery>";
        // A lock held on a folder above shows up here too, so the lock root printed is the lock's
        // own and may differ from this resource.
        for (const auto& l : locks_->Covering(path))
          s += ActiveLock(l, EscapePath(prefix_ + (l.root == "/" ? "/" : l.root)));
        return s + "</D:lockdiscovery>";
      }
      return std::nullopt;
    };
    auto dead = props_.Get(path);
    std::string found, missing;
    if (mode == Mode::kProps) {
      for (const auto& w : want) {
        std::optional<std::string> v;
        if (w.ns == kDAV) v = live(w.name);
        // Stored properties come second, so they cannot hide a live one.
        if (!v) {
          for (const auto& [k, x] : dead)
            if (k == w) v = x;
        }
        if (v) found += *v;
        else missing += EmptyElement(w);
      }
    } else {
      for (const auto& n : LiveNames()) {
        // The value is computed even when names alone are wanted, since that tells whether this
        // resource has the property.
        if (auto v = live(n)) found += mode == Mode::kNames ? EmptyElement({std::string(kDAV), n}) : *v;
      }
      for (const auto& [k, x] : dead) found += mode == Mode::kNames ? EmptyElement(k) : x;
    }
    out += "<D:response><D:href>" + XMLEscape(href) + "</D:href>";
    // When neither list has an entry, an empty 200 block is still written, so that the response
    // carries a status.
    if (!found.empty() || missing.empty())
      out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + StatusLine(200) + "</D:status></D:propstat>";
    if (!missing.empty())
      out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + StatusLine(404) + "</D:status></D:propstat>";
    out += "</D:response>";
  }
  out += "</D:multistatus>";
  r.ctx.Data(207, kXMLType, std::move(out));
}

void DavHandler::Proppatch(Req& r) {
  auto body = XMLBody(r.ctx);
  if (!body) return;
  auto self = Lookup(*fs_, r.name);
  if (!self) return StorageError(r.ctx, self.error());
  if (!*self) return Plain(r.ctx, 404, "Not Found");
  if (!MayWrite(*fs_, *locks_, r.name, r.ifs, r.submitted, r.ctx, {r.name}, {})) return;
  pugi::xml_document doc;
  if (auto st = ParseXML(doc, *body); !st) return Plain(r.ctx, 400, st.error().msg);
  auto root = doc.document_element();
  if (!IsDAV(root, "propertyupdate")) return Plain(r.ctx, 400, "Bad Request");
  // `changes` and `status` run in parallel: entry i of one belongs to entry i of the other.
  std::vector<PropStore::Change> changes;
  std::vector<int> status;
  bool forbidden = false;
  for (auto op : root.children()) {
    if (op.type() != pugi::node_element) continue;
    bool remove = IsDAV(op, "remove");
    if (!remove && !IsDAV(op, "set")) return Plain(r.ctx, 400, "Bad Request");
    for (auto prop : op.children()) {
      if (!IsDAV(prop, "prop")) continue;
      for (auto p : prop.children()) {
        if (p.type() != pugi::node_element) continue;
        PropStore::Change c{NameOf(p), remove, remove ? std::string() : StandAlone(p)};
        bool live = c.name.ns == kDAV && LiveNames().contains(c.name.name);
        forbidden = forbidden || live;
        status.push_back(live ? 403 : 200);
        changes.push_back(std::move(c));
      }
    }
  }
  // All or nothing. Setting getetag together with a property of the client's own gives 403 for the
  // first and 424 for the second, and Apply is not called. If Apply refuses the list, each entry
  // is reported as 507.
  if (forbidden) {
    for (auto& s : status)
      if (s == 200) s = 424;
  } else if (!props_.Apply(r.name, changes)) {
    for (auto& s : status) s = 507;
  }
  std::map<int, std::string> by_status;
  // Groups the names by status, as the reply has one propstat block for each status.
  for (size_t i = 0; i < changes.size(); ++i) by_status[status[i]] += EmptyElement(changes[i].name);
  std::string out(kXMLHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
         XMLEscape(EscapePath(prefix_ + (r.name == "/" ? "" : r.name)) + ((*self)->IsDir ? "/" : "")) + "</D:href>";
  for (const auto& [s, props] : by_status)
    out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + StatusLine(s) + "</D:status></D:propstat>";
  out += "</D:response></D:multistatus>";
  r.ctx.Data(207, kXMLType, std::move(out));
}

void DavHandler::LockReq(Req& r) {
  auto body = XMLBody(r.ctx);
  if (!body) return;
  const int64_t timeout = ParseTimeout(r.ctx.Header("Timeout"));
  auto discovery = [&](const Lock& l) {
    return std::string(kXMLHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
           ActiveLock(l, EscapePath(prefix_ + (l.root == "/" ? "/" : l.root))) + "</D:lockdiscovery></D:prop>";
  };
  // No body means a refresh: it takes a lock that covers this name and whose token is in the If
  // header. If none can be refreshed the answer is 412, and no new lock is made.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    // A refresh of a lock the If header names.
    for (const auto& l : locks_->Covering(r.name)) {
      if (!Submitted(r.submitted, l)) continue;
      auto fresh = locks_->Refresh(l.token, timeout);
      if (!fresh) continue;
      r.ctx.Data(200, kXMLType, discovery(*fresh));
      return;
    }
    return Plain(r.ctx, 412, "Precondition Failed");
  }
  pugi::xml_document doc;
  if (auto st = ParseXML(doc, *body); !st) return Plain(r.ctx, 400, st.error().msg);
  auto root = doc.document_element();
  if (!IsDAV(root, "lockinfo")) return Plain(r.ctx, 400, "Bad Request");
  bool shared = false, scope = false, write = false;
  std::string owner;
  for (auto c : root.children()) {
    if (IsDAV(c, "lockscope")) {
      for (auto s : c.children()) {
        if (IsDAV(s, "shared")) shared = scope = true;
        else if (IsDAV(s, "exclusive")) scope = true;
      }
    } else if (IsDAV(c, "locktype")) {
      for (auto t : c.children()) write = write || IsDAV(t, "write");
    } else if (IsDAV(c, "owner")) {
      owner = InnerStandAlone(c);
    }
  }
  // Both a scope and the write type must be given; no other lock type is known here.
  if (!scope || !write) return Plain(r.ctx, 400, "Bad Request");
  std::string depth = r.ctx.Header("Depth");
  if (!depth.empty() && depth != "0" && depth != "infinity") return Plain(r.ctx, 400, "Bad Depth");
  // The locks are not checked through MayWrite, because Create decides whether an existing lock
  // stands in the way.
  if (!IfHolds(*fs_, *locks_, r.name, r.ifs)) return Plain(r.ctx, 412, "Precondition Failed");
  auto cur = Lookup(*fs_, r.name);
  if (!cur) return StorageError(r.ctx, cur.error());
  if (!*cur) {
    auto parent = Lookup(*fs_, Parent(r.name));
    if (!parent) return StorageError(r.ctx, parent.error());
    if (!*parent || !(*parent)->IsDir) return Plain(r.ctx, 409, "Conflict");
  }
  // Taken before the file is made, so a refused lock leaves no empty file behind. A missing Depth
  // header means infinity, hence the test against "0".
  auto [refusal, lock] = locks_->Create(r.name, depth != "0", shared, std::move(owner), timeout);
  if (refusal == LockSystem::Refusal::kConflict) return Plain(r.ctx, 423, "Locked");
  if (refusal == LockSystem::Refusal::kFull) return Plain(r.ctx, 503, "Too many locks");
  if (!*cur) {
    // A lock on an unmapped name makes an empty file there.
    auto f = fs_->OpenFile(r.name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) {
      // Undoes the lock, which would otherwise stay on a name that has no file.
      locks_->Unlock(lock.token, r.name);
      return StorageError(r.ctx, f.error());
    }
    concurrent::ScopedBlocking blocking;
    (void)(*f)->Close();
  }
  // Sent for a new lock and not for a refresh, whose client already knows the token.
  r.ctx.SetHeader("Lock-Token", "<" + lock.token + ">");
  r.ctx.Data(*cur ? 200 : 201, kXMLType, discovery(lock));
}

// The token comes from the Lock-Token header, so the If header is not consulted. Without a token
// in angle brackets the answer is 400; if the lock table refuses it for this name, 409.
void DavHandler::Unlock(Req& r) {
  std::string_view t = r.ctx.HeaderView("Lock-Token");
  SkipSpace(t);
  auto token = Delimited(t, '<', '>');
  if (!token) return Plain(r.ctx, 400, "Lock-Token missing");
  if (!locks_->Unlock(*token, r.name)) return Plain(r.ctx, 409, "Conflict");
  r.ctx.Empty(204);
}

}  // namespace tvl::tvlwebdav
