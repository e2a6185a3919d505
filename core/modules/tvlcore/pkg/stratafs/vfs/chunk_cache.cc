/*
 * Keeps one cache file per upload session in a folder of the target mount and forwards chunk calls
 * to backends that take chunks themselves. There is no index in memory: each operation lists the
 * folder and finds a session's file by its name, which also carries the expiry. The periodic clean
 * walks the registered mounts, parses the expiry out of the names and asks the caller's callback
 * before it removes a file. Names are thus the only state, and creating, finding and cleaning must
 * agree on their form.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/chunk_cache.h"

#include <fcntl.h>

#include <charconv>
#include <exception>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::vfs {
namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0664;

std::string CachePath(std::string_view name) { return std::string(kChunkDir) + "/" + std::string(name); }

// The names in the cache folder; an error when it cannot be opened or listed.
Result<std::vector<std::string>> ListCache(fs::FS* f) {
  auto dir = f->Open(kChunkDir);
  if (!dir) return std::unexpected(dir.error());
  auto entries = (*dir)->Readdir(-1);
  (void)(*dir)->Close();
  // The folder has been closed by now, on the failing path too, which is why the error is looked
  // at only here.
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (!e.IsDir) names.push_back(e.Name);
  return names;
}

// The first name that is the id followed by "_".
std::optional<std::string> FindSessionFile(const std::vector<std::string>& names, std::string_view id) {
  // The "_" makes the id match as a whole: "ab" finds "ab_1" but not "abc_1".
  std::string prefix = std::string(id) + "_";
  for (const auto& n : names)
    if (n.starts_with(prefix)) return n;
  return std::nullopt;
}

std::unexpected<Error> Unsupported() { return std::unexpected(Error(std::string(fs::kErrUnsupported))); }

}  // namespace

bool IsChunkCacheType(std::string_view t) {
  return t.starts_with("pool") || t == "usb" || t == "smb-client" || t == "raw-disk" || t == "ftp";
}

bool IsSessionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<ChunkCacheFile> GetTaskUUIDCache(fs::FS* f, std::string_view id, int64_t expire_at_ms, int64_t size) {
  if (!IsSessionId(id)) return std::unexpected(Error(std::string(fs::kErrInvalidArgument)));
  // Must come before the listing, which fails on a folder that does not exist.
  if (auto m = f->MkdirAll(kChunkDir, kDirMode); !m) return std::unexpected(m.error());
  auto names = ListCache(f);
  if (!names) return std::unexpected(names.error());
  ChunkCacheFile out;
  if (auto found = FindSessionFile(*names, id)) {
    out.path = CachePath(*found);
    auto opened = f->OpenFile(out.path, O_RDWR, kFileMode);
    if (!opened) return std::unexpected(opened.error());
    out.file = std::move(*opened);
    auto st = out.file->Stat();
    if (!st) {
      (void)out.file->Close();
      return std::unexpected(st.error());
    }
    // A file that already has the right length is left untouched, so chunks written earlier
    // survive when the session is opened again.
    if (st->Size != size) {
      if (auto t = out.file->Truncate(size); !t) {
        (void)out.file->Close();
        return std::unexpected(t.error());
      }
    }
    return out;
  }
  out.path = CachePath(std::string(id) + "_" + std::to_string(expire_at_ms));
  auto created = f->Create(out.path);
  if (!created) return std::unexpected(created.error());
  out.file = std::move(*created);
  // A new file that cannot get its length is closed and removed, so that a later call does not
  // find it under the session's id and take it for a reused one.
  if (auto t = out.file->Truncate(size); !t) {
    (void)out.file->Close();
    (void)f->Remove(out.path);
    return std::unexpected(t.error());
  }
  out.created = true;
  return out;
}

void RemoveTaskUUIDCache(fs::FS* f, std::string_view id) {
  // Without this check a short id such as "ab" would match, and remove, a file named "ab_1".
  if (!IsSessionId(id)) return;
  auto names = ListCache(f);
  if (!names) return;
  if (auto found = FindSessionFile(*names, id)) {
    if (auto r = f->Remove(CachePath(*found)); !r) core::log::Debugf("remove chunk cache {}: {}", *found, r.error().msg);
  }
}

void CleanExpiredTaskUUIDCache(fs::FS* f, int64_t now_ms, const LiveSession& live) {
  auto names = ListCache(f);
  if (!names) return;
  for (const auto& n : *names) {
    // Splits at the last "_": "x_y_1500" gives the id "x_y" and the expiry 1500.
    auto us = n.rfind('_');
    if (us == std::string::npos) continue;
    std::string_view tail = std::string_view(n).substr(us + 1);
    int64_t at = 0;
    auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), at);
    // The number must fill the whole tail. "12x" leaves p before the end and a value beyond int64
    // sets ec, so both files stay.
    if (tail.empty() || ec != std::errc() || p != tail.data() + tail.size()) continue;
    // A file expiring exactly at now_ms is kept: with now_ms 1500, 1499 goes and 1500 stays.
    if (at >= now_ms) continue;
    // A live session keeps its file until it ends or expires in memory.
    if (live && live(std::string_view(n).substr(0, us))) continue;
    if (auto r = f->Remove(CachePath(n)); !r) core::log::Debugf("clean chunk cache {}: {}", n, r.error().msg);
  }
}

void CleanExpiredChunks(int64_t now_ms, const LiveSession& live) {
  core::log::Debugf("开始清理过期分片");
  // The try encloses the whole loop, so a throw ends this pass and the mounts after the failing
  // one are not visited.
  try {
    for (const auto& v : AllMounts()) {
      if (!IsChunkCacheType(v->Configs().StorageType)) continue;
      CleanExpiredTaskUUIDCache(v->Backend(), now_ms, live);
    }
  } catch (const std::exception& e) {
    core::log::Errorf("clean expired chunks: {}", e.what());
  } catch (...) {
    core::log::Errorf("clean expired chunks: unknown failure");
  }
}

// Compares the message text, so an error that was reworded or wrapped on its way is not
// recognised.
bool IsUnsupported(const Error& e) { return e.msg == fs::kErrUnsupported; }

// The backend is asked for the ChunkFS interface at each call; a null answer means it does not
// take chunks. The three functions below work the same way.
Result<std::string> StartChunker(VFS& v, fs::ChunkTask& t) {
  if (auto* c = fs::As<fs::ChunkFS>(v.Backend())) return c->StartChunker(t);
  return Unsupported();
}
Status UploadChunk(VFS& v, std::stop_token stop, fs::ChunkTask& t, const fs::Chunk& ch, web::Context& body) {
  if (auto* c = fs::As<fs::ChunkFS>(v.Backend())) return c->UploadChunk(std::move(stop), t, ch, body);
  return Unsupported();
}
Status ConcatChunks(VFS& v, std::stop_token stop, fs::ChunkTask& t) {
  if (auto* c = fs::As<fs::ChunkFS>(v.Backend())) return c->ConcatChunks(std::move(stop), t);
  return Unsupported();
}
Status AbortChunker(VFS& v, fs::ChunkTask& t) {
  if (auto* c = fs::As<fs::ChunkFS>(v.Backend())) return c->AbortChunker(t);
  return Unsupported();
}

}  // namespace tvl::stratafs::vfs
