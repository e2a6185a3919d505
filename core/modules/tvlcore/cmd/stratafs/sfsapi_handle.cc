/*
 * Remote file handles over HTTP: a client opens a file, gets a number back, and sends it as "fd"
 * with later reads, seeks, writes and a close. The handle table resolves that number together with
 * the caller's owner, and the operation then runs on the file through the handle's With. Results
 * share one record of n, error and content, with content in base64, so a failed operation still
 * arrives as an ordinary reply. Sizes of read buffers and whole bodies are bounded by limits that
 * SetHandleLimits swaps under a mutex.
 */
#include <fcntl.h>
#include <openssl/evp.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "common/tvlerrors/codes.h"
#include "core/modules/tvlcore/cmd/stratafs/handle_routes.h"
#include "core/internal/verifier/verifier.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"

namespace tvl::stratafs::sfsapi {
namespace {

// FileWrite holds one piece of this size in memory at a time, however long the body is.
constexpr size_t kWritePiece = 32 * 1024;

std::mutex limits_mu;
HandleLimits& Limits() {
  static auto* l = new HandleLimits();
  return *l;
}
// Hands out a copy, so no caller reads the fields while SetHandleLimits is replacing them.
HandleLimits GetLimits() {
  std::lock_guard lk(limits_mu);
  return Limits();
}

std::string Base64(std::string_view raw) {
  // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give 4 * ((5 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The reply record; `content` nullopt is null.
void Ret(web::Context& ctx, int64_t n, std::string error, std::optional<std::string_view> content = std::nullopt) {
  nlohmann::json data{{"n", n}, {"error", std::move(error)},
                      {"content", content ? nlohmann::json(Base64(*content)) : nlohmann::json(nullptr)}};
  OkData(ctx, std::move(data));
}
void RetErr(web::Context& ctx, const Error& e, int64_t n = 0) { Ret(ctx, n, e.msg); }

template <class T>
T IntOr(const web::Context& ctx, std::string_view key, T def) {
  // The whole value has to parse, so "12x", "+5", an empty string and a number too large for T all
  // fall back to def.
  std::string v = ctx.Query(key);
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return def;
  return out;
}

// The handle of "fd" for the caller, or the reply already written.
vfs::FileHandlePtr Handle(web::Context& ctx) {
  auto* t = vfs::Handles();
  if (!t) {
    Ret(ctx, 0, "not init");
    return nullptr;
  }
  // The owner goes into the lookup along with the number; a missing or malformed fd is looked up
  // as 0.
  auto h = t->GetFile(IntOr<int>(ctx, "fd", 0), Owner(ctx));
  if (!h) {
    RetErr(ctx, h.error());
    return nullptr;
  }
  return *h;
}

// "bufLen" within its bounds, or the reply already written.
std::optional<size_t> BufLen(web::Context& ctx) {
  int64_t n = IntOr<int64_t>(ctx, "bufLen", 1024);
  // The sign is tested first because a negative n would turn into a huge unsigned number in the
  // cast. Both 0 and the limit itself are accepted.
  if (n < 0 || static_cast<uint64_t>(n) > GetLimits().max_buf_len) {
    Ret(ctx, 0, core::i18n::Tr(ctx.Language(), kKeyParamErr));
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

// The buffer was allocated at the full requested length, so only its first *r bytes are sent. End
// of file carries the EOF text with empty content, whereas other errors carry null content.
void ReadReply(web::Context& ctx, const Result<size_t>& r, const std::string& buf) {
  if (r) return Ret(ctx, static_cast<int64_t>(*r), "", std::string_view(buf).substr(0, *r));
  if (fs::IsEOF(r.error())) return Ret(ctx, 0, std::string(fs::kEOF), std::string_view());
  RetErr(ctx, r.error());
}

// The whole body within its bound, or the envelope "A00500" already written.
std::optional<std::string> WholeBody(web::Context& ctx) {
  auto b = ctx.Body(GetLimits().max_whole_body);
  if (!b) {
    ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", b.error().msg}});
    return std::nullopt;
  }
  return std::move(*b);
}

constexpr int kOpenFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_SYNC | O_DSYNC | O_NONBLOCK |
                          O_NOCTTY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// Any of these makes OpenLevel ask for write permission, even with O_RDONLY: O_CREAT can make a
// file and O_TRUNC can empty one.
constexpr int kWritingFlags = O_CREAT | O_TRUNC | O_APPEND;

// Whether an open takes these flags: known bits only, and a real access mode.
bool KnownOpenFlags(int flag) { return (flag & ~kOpenFlags) == 0 && (flag & O_ACCMODE) != O_ACCMODE; }

int OpenFlag(const web::Context& ctx) { return IntOr<int>(ctx, "flag", 0); }

bool OpenAvatar(const web::Context& ctx) {
  std::string av = ctx.Query("avatar");
  return av == "1" || av == "t" || av == "T" || av == "true" || av == "TRUE" || av == "True";
}

// An open of the preview or of a thumbnail reads them whatever its flags.
bool OpensThePathItself(const web::Context& ctx) { return !OpenAvatar(ctx) && ctx.Query("thumbnailType").empty(); }

}  // namespace

// Gives the permission an open with this query calls for: O_RDONLY | O_CREAT yields write, plain
// O_RDONLY yields read. Unknown flags yield read because FileOpen refuses them before it opens
// anything. Both must judge the query by the same helpers, or the level given and the open
// performed could differ.
osconst::VFSPerm OpenLevel(const web::Context& ctx) {
  using core::verifier::kPermRead, core::verifier::kPermWrite;
  const int flag = OpenFlag(ctx);
  if (!OpensThePathItself(ctx) || !KnownOpenFlags(flag)) return kPermRead;
  return (flag & O_ACCMODE) != O_RDONLY || (flag & kWritingFlags) != 0 ? kPermWrite : kPermRead;
}

void SetHandleLimits(HandleLimits l) {
  std::lock_guard lk(limits_mu);
  Limits() = l;
}

void FileOpen(web::Context& ctx) {
  auto* t = vfs::Handles();
  if (!t) return Ret(ctx, 0, "not init");
  std::string u = ctx.Query("ufi");
  if (u.empty()) return Ret(ctx, 0, core::i18n::Tr(ctx.Language(), kKeyParamErr));
  std::string perm = ctx.Query("perm", "0644");
  uint64_t mode = 0;
  // The mode is octal and has to fit 32 bits: "0644" gives 420, "0698" stops at the 9 and is
  // invalid syntax, and "77777777777" parses to 8589934591 and is out of range.
  auto [p, ec] = std::from_chars(perm.data(), perm.data() + perm.size(), mode, 8);
  if (perm.empty() || ec != std::errc() || p != perm.data() + perm.size() || mode > 0xffffffffu) {
    return Ret(ctx, 0, "strconv.ParseUint: parsing \"" + perm + "\": " +
                           (ec == std::errc::result_out_of_range || mode > 0xffffffffu ? "value out of range"
                                                                                      : "invalid syntax"));
  }
  const int flag = OpenFlag(ctx);
  if (OpensThePathItself(ctx) && !KnownOpenFlags(flag)) {
    return Ret(ctx, 0, core::i18n::Tr(ctx.Language(), kKeyParamErr));
  }
  // The core writes as root, and root keeps setuid and setgid on what it writes: a
  // client's mode never carries them.
  auto fd = t->OpenFile(Owner(ctx), u, flag, static_cast<uint32_t>(mode) & 0777, OpenAvatar(ctx),
                        ctx.Query("thumbnailType"));
  if (!fd) return RetErr(ctx, fd.error());
  Ret(ctx, *fd, "");
}

void FileClose(web::Context& ctx) {
  auto* t = vfs::Handles();
  if (!t) return Ret(ctx, 0, "not init");
  auto r = t->CloseFile(IntOr<int>(ctx, "fd", 0), Owner(ctx));
  Ret(ctx, 0, r ? "" : r.error().msg);
}

void FileRead(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto len = BufLen(ctx);
  if (!len) return;
  std::string buf(*len, '\0');
  auto r = h->With([&](fs::File& f) { return f.Read(std::span<char>(buf.data(), buf.size())); });
  ReadReply(ctx, r, buf);
}

void FileReadAt(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto len = BufLen(ctx);
  if (!len) return;
  int64_t off = IntOr<int64_t>(ctx, "offset", 0);
  std::string buf(*len, '\0');
  auto r = h->With([&](fs::File& f) { return f.ReadAt(std::span<char>(buf.data(), buf.size()), off); });
  ReadReply(ctx, r, buf);
}

void FileSeek(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  int64_t off = IntOr<int64_t>(ctx, "offset", 0);
  int whence = IntOr<int>(ctx, "whence", 0);
  auto r = h->With([&](fs::File& f) { return f.Seek(off, whence); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, *r, "");
}

void FileName(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto r = h->With([](fs::File& f) -> Result<std::string> { return f.Name(); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, 0, "", *r);
}

void FileReaddir(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  int n = IntOr<int>(ctx, "n", 0);
  auto r = h->With([&](fs::File& f) { return f.Readdir(n); });
  if (!r) return RetErr(ctx, r.error());
  // The listing is dumped to JSON text and Ret encodes that text in base64, so a client decodes
  // twice. n stays 0.
  Ret(ctx, 0, "", fs::RawJson(*r).dump());
}

void FileReaddirnames(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  int n = IntOr<int>(ctx, "n", 0);
  auto r = h->With([&](fs::File& f) { return f.Readdirnames(n); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, 0, "", nlohmann::json(*r).dump());
}

void FileStat(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto r = h->With([](fs::File& f) { return f.Stat(); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, 0, "", fs::RawJson(*r).dump());
}

void FileWrite(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  std::string buf(kWritePiece, '\0');
  // Declared outside the lambda so the count survives a failure: when two full pieces of 32768
  // bytes are written and the third fails, the reply carries the error with n = 65536.
  int64_t written = 0;
  auto r = h->With([&](fs::File& f) -> Result<int64_t> {
    for (;;) {
      auto n = ctx.ReadBody(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return written;
      auto w = f.Write(std::string_view(buf.data(), *n));
      if (!w) return std::unexpected(w.error());
      written += static_cast<int64_t>(*w);
    }
  });
  if (!r) return RetErr(ctx, r.error(), written);
  Ret(ctx, written, "");
}

void FileWriteAt(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  // The body is read in full before the file is touched, so one over the limit writes nothing.
  auto body = WholeBody(ctx);
  if (!body) return;
  int64_t off = IntOr<int64_t>(ctx, "offset", 0);
  auto r = h->With([&](fs::File& f) { return f.WriteAt(*body, off); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, static_cast<int64_t>(*r), "");
}

void FileSync(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto r = h->With([](fs::File& f) { return f.Sync(); });
  // Success and failure share this line: an empty error text means the sync worked, and n is 0
  // either way.
  Ret(ctx, 0, r ? "" : r.error().msg);
}

void FileTruncate(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  int64_t size = IntOr<int64_t>(ctx, "size", 0);
  auto r = h->With([&](fs::File& f) { return f.Truncate(size); });
  Ret(ctx, 0, r ? "" : r.error().msg);
}

void FileWriteString(web::Context& ctx) {
  auto h = Handle(ctx);
  if (!h) return;
  auto body = WholeBody(ctx);
  if (!body) return;
  auto r = h->With([&](fs::File& f) { return f.WriteString(*body); });
  if (!r) return RetErr(ctx, r.error());
  Ret(ctx, static_cast<int64_t>(*r), "");
}

}  // namespace tvl::stratafs::sfsapi
