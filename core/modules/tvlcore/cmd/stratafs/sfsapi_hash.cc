/*
 * Handlers that answer content hashes of stored files and look files up by hash. A request's first
 * UFI is mounted through the registry, the file is opened read-only, and its bytes are fed in
 * pieces to a hasher, except that the object hash returns a stored digest when the file details
 * hold one. An updater set by SetHashUpdater takes over the object hash; it is the one piece of
 * shared state here and is guarded by a mutex.
 */
#include <charconv>
#include <mutex>

#include "common/tvlerrors/codes.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/hash_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "common/restjson/restjson.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/check_hash.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/content_hash.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/chunk_cache.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "common/sutils/hashing/hashing.h"

namespace tvl::stratafs::sfsapi {
namespace {

constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";
constexpr std::string_view kKeyFileReadErr = "error.fs.file_read_err";
constexpr std::string_view kKeyUnsupportedType = "error.common.unsupported_storage_type";
constexpr size_t kReadBuffer = 256 * 1024;

void Fail(web::Context& ctx, std::string_view key) { Reply(ctx, codes::kFail, key); }

Result<vfs::VFSPtr> Mount(const web::Context& ctx, const ufi::UFI& u) {
  configs::VFSConfigs rec;
  rec.UGN = Owner(ctx);
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

// The file opened read-only through its mount.
Result<fs::FilePtr> OpenFileFromUFI(const web::Context& ctx, const ufi::UFI& u) {
  auto v = Mount(ctx, u);
  if (!v) return std::unexpected(v.error());
  return (*v)->Backend()->Open(u.FullPath);
}

std::mutex updater_mu;
HashUpdater& Updater() {
  static auto* h = new HashUpdater();
  return *h;
}

// A digest already in the file details is returned without opening the file; only an empty one
// leads to reading. The record is filled here instead of by Mount because no request context is
// passed in.
Result<std::string> DefaultUpdate(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                                  const osentity::TarveFileDetailInfoV2& d, const std::string& level) {
  const std::string& stored = level == "1" ? d.Hash1 : level == "2" ? d.Hash2 : d.Hash3;
  if (!stored.empty()) return stored;
  configs::VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  auto v = vfs::LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  auto f = (*v)->Backend()->Open(u.FullPath);
  if (!f) return std::unexpected(f.error());
  // The result is kept so that the file is closed on success and failure alike before it is
  // returned.
  auto h = utils::DoHashLevel(**f, level);
  (void)(*f)->Close();
  return h;
}

// Reads [start, end) of the file from `start` into `feed`; the end of the file ends it
// early. False on a read failure.
template <class Feed>
bool ReadRange(fs::File& f, int64_t start, int64_t end, Feed feed) {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  // A range of 600 KiB is read in pieces of at most 256, 256 and 88 KiB. left shrinks by what each
  // read returned, so short reads only add rounds.
  for (int64_t left = end - start; left > 0;) {
    auto n = f.Read(std::span<char>(buf.get(), static_cast<size_t>(std::min<int64_t>(left, kReadBuffer))));
    // End of file counts as success: the bytes fed so far are the whole result.
    if (!n) return fs::IsEOF(n.error());
    if (*n == 0) break;
    feed(std::string_view(buf.get(), *n));
    left -= static_cast<int64_t>(*n);
  }
  return true;
}

int64_t IntOr(const web::Context& ctx, std::string_view key, int64_t def) {
  std::string v = ctx.Query(key);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return def;
  return out;
}

template <class Hasher>
void RangeHash(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  const auto& u = ufis[0];
  if (!vfs::IsChunkCacheType(u.StorageType)) return Fail(ctx, kKeyUnsupportedType);
  auto f = OpenFileFromUFI(ctx, u);
  if (!f) return Fail(ctx, kKeyPathOpenFail);
  // Closes the file on each return path below. It is declared after f, so it runs before f is
  // destroyed.
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**f};
  auto st = (*f)->Stat();
  if (!st) return Fail(ctx, kKeyPathNotExist);
  int64_t size = st->Size;
  int64_t start = IntOr(ctx, "start", 0), end = IntOr(ctx, "end", size);
  // A start equal to size passes and hashes no bytes, while an end outside the file is cut to
  // size: with size 1000, start 200 and end -1, the 800 bytes from 200 on are hashed.
  if (start < 0 || start > size) return ParamErr(ctx);
  if (end < 0 || end > size) end = size;
  // ReadRange reads from the current position, so the seek has to come first.
  if (auto s = (*f)->Seek(start, 0); !s) return Fail(ctx, kKeyFileReadErr);
  Hasher h;
  if (!ReadRange(**f, start, end, [&](std::string_view d) { h.Write(d); })) return Fail(ctx, kKeyFileReadErr);
  OkData(ctx, h.HexDigest());
}

}  // namespace

void SetHashUpdater(HashUpdater h) {
  std::lock_guard lk(updater_mu);
  Updater() = std::move(h);
}

void GetObjectHash(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  const auto& u = ufis[0];
  if (!u.StorageType.starts_with("pool")) {
    return ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", std::string(fs::kErrUnsupported)}});
  }
  auto v = Mount(ctx, u);
  if (!v) return ParamErr(ctx);
  auto st = (*v)->Stat(u.FullPath);
  if (!st) return Fail(ctx, kKeyPathNotExist);
  std::string asked = ctx.Query("level");
  const std::string level = asked.empty() ? std::string("3") : asked;
  HashUpdater h;
  {
    std::lock_guard lk(updater_mu);
    // The updater is copied out and called after the lock is released, so a long hash does not
    // hold up SetHashUpdater or other requests.
    h = Updater();
  }
  auto r = h ? h(Owner(ctx), u, *st, level) : DefaultUpdate(Owner(ctx), u, *st, level);
  if (!r) {
    core::log::Debugf("object hash {}: {}", u.Serialize(), r.error().msg);
    return Fail(ctx, kKeyFileReadErr);
  }
  OkData(ctx, *r);
}

void ExistsByHash(web::Context& ctx) {
  std::string pool = ctx.Query("poolName"), hash = ctx.Query("hash"), level = ctx.Query("level");
  if (hash.empty() || level.empty()) return ParamErr(ctx);
  // An empty pool name is allowed and handed on as it is; only a given one has to be valid.
  if (!pool.empty() && !osentity::IsValidPoolName(pool)) return ParamErr(ctx);
  auto r = utils::CheckHash(Owner(ctx), pool, hash, level);
  if (!r) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, r.error()));
  OkData(ctx, *r);
}

void GetObjectRangeHash(web::Context& ctx) { RangeHash<hashing::Xxh128Hash>(ctx); }
void GetObjectRangeHash64(web::Context& ctx) { RangeHash<hashing::Xxh64Hash>(ctx); }

void GetObjectMD5Sum(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) return ParamErr(ctx);
  const auto& u = ufis[0];
  if (!vfs::IsChunkCacheType(u.StorageType)) return Fail(ctx, kKeyUnsupportedType);
  auto f = OpenFileFromUFI(ctx, u);
  if (!f) return Fail(ctx, kKeyFileReadErr);
  struct Closer {
    fs::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{**f};
  auto h = utils::NewMD5();
  // INT64_MAX stands for no upper bound, so no stat is needed and the loop stops at end of file.
  if (!ReadRange(**f, 0, INT64_MAX, [&](std::string_view d) { h->Write(d); })) return Fail(ctx, kKeyFileReadErr);
  OkData(ctx, h->HexDigest());
}

}  // namespace tvl::stratafs::sfsapi
