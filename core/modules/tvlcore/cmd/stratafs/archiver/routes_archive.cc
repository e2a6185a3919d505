/*
 * Serves the archive routes in two layers: the sfsapi handlers check parameters and reply, while
 * the archiver functions read the archive through task::WalkArchive. Listing and the single-entry
 * check share one walk that collects the entries; the download of one entry walks twice, first for
 * the size and then for the bytes. Extract and Compress settle the destination and queue a task,
 * so their success reply means that the work was accepted, not that it is finished.
 */
#include <sys/stat.h>

#include "common/mime/ext.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/archiver/archive_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/pkg/stratafs/task/archive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::archiver {
namespace {

// Looks at the file type bits alone: 040755 masks to 040000 and gives 2. A mode without type bits,
// such as plain 0644, ends in the default and counts as a regular file.
uint8_t PreviewType(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return 2;
    case S_IFLNK: return 7;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFCHR: return 3;
    default: return 1;
  }
}

}  // namespace

// The callback continues after each entry, so the whole archive is visited. When the walk fails,
// the entries collected so far are dropped and the error is returned. "dir/photo.jpg" becomes Name
// "photo.jpg", PUFI "dir" and UFI "dir/photo.jpg".
Result<std::vector<osentity::TarveFileBasicInfoV2>> Preview(web::Context& ctx, const ufi::UFI& u,
                                                            const std::string& password) {
  std::vector<osentity::TarveFileBasicInfoV2> list;
  auto w = task::WalkArchive({}, sfsapi::Owner(ctx), u, password,
                             [&](std::stop_token, const task::ArchiveEntry& e) -> vfs::WalkResult {
                               std::string full = task::ParseFullpathInArchiver(e);
                               // Folder entries may end in "/". Without the trim "dir/" would get
                               // an empty name; the UFI keeps the slash, since it is taken from
                               // the untrimmed text.
                               std::string trimmed = full;
                               while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
                               auto slash = trimmed.rfind('/');
                               osentity::TarveFileBasicInfoV2 r;
                               r.Name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
                               r.Type = PreviewType(e.mode);
                               r.IsDir = e.info.IsDir;
                               // The type comes from the last dot on: "a.tar.gz" is looked up as
                               // ".gz".
                               auto dot = r.Name.rfind('.');
                               r.Mime = dot == std::string::npos ? "" : mime::TypeByExtension(r.Name.substr(dot));
                               r.Size = e.info.Size;
                               r.UFI = full;
                               // An entry at the top has no slash and gets "." as its parent. For
                               // "/a" the part before the slash is empty, so the next line covers
                               // an empty result as well.
                               r.PUFI = slash == std::string::npos ? "." : sutils::CleanPath(trimmed.substr(0, slash));
                               if (r.PUFI.empty()) r.PUFI = ".";
                               list.push_back(std::move(r));
                               return vfs::WalkAction::kContinue;
                             });
  if (!w) return std::unexpected(w.error());
  return list;
}

Status TryStreamingExtractOne(web::Context& ctx, const ufi::UFI& u, const std::string& inner,
                              const std::string& password) {
  // A first walk finds the entry and its size; a second one, while the reply goes
  // out, copies its bytes.
  const auto owner = sfsapi::Owner(ctx);
  // Stays unset when no entry matches, which keeps a missing entry apart from one of size 0.
  std::optional<int64_t> size;
  auto w = task::WalkArchive({}, owner, u, password,
                             [&](std::stop_token, const task::ArchiveEntry& e) -> vfs::WalkResult {
                               if (task::ParseFullpathInArchiver(e) != inner) return vfs::WalkAction::kContinue;
                               size = e.info.Size;
                               // The first match ends the walk. The second walk stops at its first
                               // match too, so with duplicate names both settle on the same entry.
                               return vfs::WalkAction::kSkipAll;
                             });
  if (!w) return w;
  if (!size) {
    ctx.Data(200, "application/octet-stream", "");
    return Ok();
  }
  // Promises the length found by the first walk, so the second must deliver exactly that many
  // bytes.
  ctx.SetHeader("Content-Length", std::to_string(*size));
  auto dot = inner.rfind('.');
  std::string type = dot == std::string::npos ? "" : mime::TypeByExtension(inner.substr(dot));
  if (type.empty()) type = "application/octet-stream";
  // The callback holds its own copies of the owner, UFI, name and password, so it does not depend
  // on this function's arguments. An error inside it can no longer become an envelope reply.
  ctx.Stream(200, type, [owner, u, inner, password, want = *size](web::StreamWriter& out) -> Status {
    int64_t sent = 0;
    (void)task::WalkArchive({}, owner, u, password,
                            [&](std::stop_token, const task::ArchiveEntry& e) -> vfs::WalkResult {
                              if (task::ParseFullpathInArchiver(e) != inner) return vfs::WalkAction::kContinue;
                              std::vector<char> buf(64 * 1024);
                              while (sent < want) {
                                auto n = e.read(std::span<char>(buf.data(), buf.size()));
                                if (!n || *n == 0) break;
                                // Caps the piece at what is left of the promised length. With
                                // 300000 bytes and full 65536-byte reads, four pieces make 262144
                                // and the fifth is at most 37856. A failed read, an early end or a
                                // failed write leaves the loop with sent below want.
                                size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*n), want - sent));
                                if (!out.Write(std::string_view(buf.data(), take))) break;
                                sent += static_cast<int64_t>(take);
                              }
                              return vfs::WalkAction::kSkipAll;
                            });
    // A shortfall closes the connection (the client sees the length was not met).
    return sent == want ? Ok() : Err("entry shorter than its size");
  });
  return Ok();
}

}  // namespace tvl::stratafs::archiver

namespace tvl::stratafs::sfsapi {
namespace {

constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
constexpr std::string_view kKeyDestExist = "error.fs.dest_path_exist";
constexpr std::string_view kKeyDefaultName = "message.fs.archiver_default_name";
constexpr int kMaxNameTries = 10000;

void FromError(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
// Sends the text as it is given, without looking up a translation.
void ReplyText(web::Context& ctx, std::string_view code, std::string text) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", nullptr}, {"msg", std::move(text)}});
}

// Accepts these exact spellings; other text, also an empty or absent value, counts as false.
bool TrueParam(const std::string& v) { return v == "true" || v == "1" || v == "True" || v == "TRUE"; }

// The text after the last "/" of a UFI text.
std::string BaseOf(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace

// The source is checked for presence alone here; whether it is a usable archive is left to
// StartExtractTask, whose error text is passed on.
void Extract(web::Context& ctx) {
  const std::string src = ctx.Query("srcUFI");
  const std::string dest_pufi = ctx.Query("destPUFI");
  if (src.empty() || dest_pufi.empty()) return ParamErr(ctx);
  std::string dest = dest_pufi;
  if (TrueParam(ctx.Query("package"))) {
    // With "package" the archive gets a folder of its own, named without its last extension:
    // "photos.zip" into "/albums" goes to "/albums/photos". A name without a dot yields no such
    // folder name and is refused.
    const std::string base = BaseOf(src);
    auto dot = base.rfind('.');
    if (dot == std::string::npos) return Reply(ctx, codes::kFail, task::kKeyArchiverFormatErr);
    dest = sutils::JoinPath({dest_pufi, base.substr(0, dot)});
  }
  // An existing destination must be a folder; one that cannot be opened is made.
  if (auto u = ufi::NewUFIFromSerialize(dest); u) {
    if (auto v = vfs::LoadFromConfig({.UGN = Owner(ctx), .StorageType = u->StorageType, .UUID = u->UUID}); v) {
      if (auto f = (*v)->Open(u->FullPath); f) {
        // The handle is closed before the result is examined, so the early returns below leave
        // nothing open.
        auto st = (*f)->Stat();
        (void)(*f)->Close();
        if (!st) return Reply(ctx, codes::kFail, kKeyPathNotExist);
        if (!st->IsDir && !st->Name.empty()) return Reply(ctx, codes::kFail, kKeyDestExist);
      }
    }
  }
  if (auto st = task::StartExtractTask(Owner(ctx), src, dest, ctx.Query("password")); !st) {
    return ReplyText(ctx, codes::kFail, st.error().msg);
  }
  OkData(ctx, nullptr);
}

// Uses the first UFI of the request. An error returned here comes from before the reply began, so
// the envelope can still be sent; a failure while streaming shows as a short body.
void StreamingExtractOne(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  if (auto st = archiver::TryStreamingExtractOne(ctx, ufis[0], ctx.Query("innerPath"), ctx.Query("password")); !st) {
    core::log::Debugf("解压 {} 失败: {}", ufis[0].FullPath, st.error().msg);
    return FromError(ctx, st.error());
  }
}

void Preview(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  auto list = archiver::Preview(ctx, ufis[0], ctx.Query("password"));
  if (!list) return FromError(ctx, list.error());
  // An archive without entries is answered with null, not an empty array.
  if (list->empty()) return OkData(ctx, nullptr);
  OkData(ctx, nlohmann::json(*list));
}

void ArchiverRootCheck(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  auto list = archiver::Preview(ctx, ufis[0], ctx.Query("password"));
  if (!list) return FromError(ctx, list.error());
  // Counts entries at every depth, not just top-level ones: "dir/" with "dir/photo.jpg" makes two
  // and gives false. An empty archive gives true.
  OkData(ctx, nlohmann::json{{"isMono", list->size() < 2}});
}

void Compress(web::Context& ctx) {
  auto body = ctx.ReadJSON();
  if (!body) return ParamErr(ctx);
  task::CompressTaskRecord rec;
  // The conversion throws when the JSON does not fit the record; that is answered as a parameter
  // error.
  try {
    rec = body->get<task::CompressTaskRecord>();
  } catch (const std::exception&) {
    return ParamErr(ctx);
  }
  if (rec.SrcUFIs.empty() || rec.DestPUFI.empty()) return ParamErr(ctx);
  const auto owner = Owner(ctx);
  // Without a given name, one is made from the single source, or from the translated default when
  // there are several.
  if (rec.DestFilename.empty()) {
    auto d = ufi::NewUFIFromSerialize(rec.DestPUFI);
    if (!d) return ParamErr(ctx);
    auto v = vfs::LoadFromConfig({.UGN = owner, .StorageType = d->StorageType, .UUID = d->UUID});
    if (!v) return ParamErr(ctx);
    std::string name = rec.SrcUFIs.size() == 1 ? BaseOf(rec.SrcUFIs[0]) : core::i18n::Tr(ctx.Language(), kKeyDefaultName);
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // The number goes before the source's extension: "a.txt" tries "a.txt.zip", then "a
    // 2.txt.zip", then "a 3.txt.zip". A name is taken as free when Stat fails. If no try succeeds,
    // DestFilename stays empty and the request is refused below.
    for (int j = 1; j <= kMaxNameTries; ++j) {
      std::string cand = j == 1 ? name + ".zip" : stem + " " + std::to_string(j) + ext + ".zip";
      if (!(*v)->Stat(sutils::JoinPath({"/", d->FullPath, cand}))) {
        rec.DestFilename = cand;
        break;
      }
    }
    if (rec.DestFilename.empty()) return Reply(ctx, codes::kFail, kKeyDestExist);
  }
  auto out = ufi::NewUFIFromSerialize(sutils::JoinPath({rec.DestPUFI, rec.DestFilename}));
  if (!out) return ParamErr(ctx);
  auto v = vfs::LoadFromConfig({.UGN = owner, .StorageType = out->StorageType, .UUID = out->UUID});
  if (!v) return ParamErr(ctx);
  // Also covers a name given by the caller, which is not numbered: if it exists, the request
  // fails.
  if (auto st = (*v)->Stat(out->FullPath); st && !st->Name.empty()) return Reply(ctx, codes::kFail, kKeyDestExist);
  if (auto st = task::StartCompressTask(owner, std::move(rec)); !st) return FromError(ctx, st.error());
  OkData(ctx, nullptr);
}

}  // namespace tvl::stratafs::sfsapi
