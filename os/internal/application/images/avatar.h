// Photo previews ("avatar"): one JPEG per photo file that is large or that the
// thumbnail step cannot read well (camera RAW through dcraw, TIFF, HEIC/HEIF, AVIF),
// made once into the file's cache folder and made again when the source's size or
// modification time changes.
//
//   images::AvatarControl& ac = ...;
//   auto path = ac.GenerateAvatarFile(session, inode, "/photos/a.cr2");   // host path
//
// Sources are opened beneath the space (a link never leads out of it) and handed to
// libvips on that descriptor and to dcraw as its standard input. One generation per
// file (space and inode) runs at a time; other callers wait for it. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::images {

inline constexpr std::string_view kAvatarFile = "avatar";
inline constexpr std::string_view kStampFile = ".source";
inline constexpr int64_t kAvatarPhotoSizeThreshold = 2 * 1024 * 1024;
inline constexpr int64_t kMaxHandleSize = 200 * 1024 * 1024;

// Camera RAW extensions (read through dcraw) and the other photo formats that get a
// preview whatever their size.
bool IsRawPhotoExt(std::string_view ext_lower);
bool IsSpecialPhotoExt(std::string_view ext_lower);
// Whether libvips reads the file directly: by its last extension (lower-cased) and a
// size of at most 200 MiB; a last element "avatar" always qualifies.
bool IfCanHandle(std::string_view path, int64_t size);

// The stamp of a source (size and modification time) kept in its cache folder; the
// files of the folder are stale when it differs from the source's.
std::string SourceStamp(const struct stat& st);
// True when the folder's stamp equals `stamp`. Otherwise the folder's regular files
// are removed (they were made from another content), `stamp` becomes the folder's
// stamp and false is returned; the caller then makes what it needs. Check and
// replacement are one step under a lock of the folder, so requests for several
// files of one new source never remove what another of them has just made.
bool CheckCacheStamp(const std::string& cache_dir, const std::string& stamp);
// Writes data to dir/name through a temporary file and a rename, mode 0664.
Status WriteCacheFile(const std::string& dir, std::string_view name, std::string_view data);

struct AvatarOptions {
  std::string dcraw = "dcraw";
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

class AvatarControl {
 public:
  explicit AvatarControl(AvatarOptions o = {}) : o_(std::move(o)) {}
  // The host path of the file's preview, made when missing or stale. Errors:
  // "文件不存在" (inode 0 or no file), "原始图片转换失败" (dcraw), "not implemented"
  // (a format libvips does not read), libvips and write errors as they come.
  Result<std::string> GenerateAvatarFile(const vfs::Session& s, uint64_t inode, std::string_view path);
  // Generations run so far (tests).
  uint64_t Generations() const { return generations_.load(); }

 private:
  Status Make(const vfs::Session& s, const std::string& dir, int fd, const struct stat& st, std::string_view path);
  AvatarOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> running_;  // generation key -> waiters
  std::atomic<uint64_t> generations_{0};
};

}  // namespace tvl::images
