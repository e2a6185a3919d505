// The facade of one mount (`VFS`) and the functions that work over any backend:
// Stat, ReadDir and WalkDir, and the folder listings.
//
// A VFS offers every capability to every caller: it forwards to the backend when the
// backend has the capability and falls back to the plain contract otherwise ("未实现"
// where no fallback makes sense). It keeps no state beside its mount record and
// backend, so any number of requests may use one VFS at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::web {
class Context;
}

namespace tvl::stratafs::vfs {

using configs::VFSConfigs;
using fs::FilePtr;
using fs::TarveFileBasicInfoV2;
using fs::TarveFileDetailInfoV2;
using fs::TvlDirEntry;
using DirEntries = std::vector<std::unique_ptr<TvlDirEntry>>;

inline constexpr std::string_view kErrReadDir = "获取失败";
inline constexpr std::string_view kErrThumbDir = "目录无法生成缩略图";
inline constexpr std::string_view kErrThumbType = "不支持的文件类型";
inline constexpr std::string_view kErrThumbEmpty = "图片内容错误不生成缩略图";
inline constexpr std::string_view kErrThumbTooLarge = "扩展存储文件超过5MB跳过生成缩略图";
// Sources of this size and more are never sent for a thumbnail.
inline constexpr int64_t kMaxThumbnailSource = 5 * 1024 * 1024;
// The error that ends a streamed listing once it has been written.
inline constexpr std::string_view kDone = "done";

// ---- Over any backend --------------------------------------------------------

// StatFS when present; else Open, the file's Stat, Close. Errors unchanged.
Result<TarveFileDetailInfoV2> Stat(fs::FS* f, std::string_view path);
// ReadDirFS when present; else Open, Readdir(-1), Close. Backend order.
Result<DirEntries> ReadDir(fs::FS* f, std::string_view path);

// What a walk's visit function answers.
enum class WalkAction { kContinue, kSkipDir, kSkipAll };
using WalkResult = std::expected<WalkAction, Error>;
// Called with a path, its entry (nullptr when the root cannot be described) and an
// error (nullptr on a normal visit).
using WalkFunc = std::function<WalkResult(const std::string& path, const TvlDirEntry* entry, const Error* err)>;
// Depth-first walk from `root`, the root itself first, entries in backend order.
// kSkipDir on a folder skips its content, on a file the rest of its folder; kSkipAll
// ends the walk. Returns the first error a visit returned, else Ok().
Status WalkDir(fs::FS* f, std::string_view root, const WalkFunc& visit);

// An entry that describes itself with a known record.
class InfoEntry : public TvlDirEntry {
 public:
  explicit InfoEntry(TarveFileBasicInfoV2 info) : info_(std::move(info)) {}
  Result<TarveFileBasicInfoV2> Info() const override { return info_; }
  bool IsDir() const override { return info_.IsDir; }
  std::string Name() const override { return info_.Name; }

 private:
  TarveFileBasicInfoV2 info_;
};

// The key under which the OS service keeps a generated thumbnail: the lower-case hex
// MD5 of "<storage type>-<uuid>-<path>-<thumbnail type>".
std::string ThumbnailCacheKey(std::string_view storage_type, std::string_view uuid, std::string_view path,
                              std::string_view thumbnail_type);

// ---- The facade of one mount -------------------------------------------------

class VFS {
 public:
  VFS(std::shared_ptr<VFSConfigs> cfg, fs::FSPtr backend) : cfg_(std::move(cfg)), tvfs_(std::move(backend)) {}

  // The mount record (owner, type, uuid, description), shared with the registry.
  const VFSConfigs& Configs() const { return *cfg_; }
  std::shared_ptr<VFSConfigs> SharedConfigs() const { return cfg_; }
  fs::FS* Backend() const { return tvfs_.get(); }

  Result<FilePtr> Open(std::string_view path) { return tvfs_->Open(path); }
  // AvatarFS, else the file itself.
  Result<FilePtr> Avatar(std::string_view path);
  // ThumbnailFS; else the OS service's thumbnail cache under ThumbnailCacheKey, else a
  // thumbnail the OS service makes (and caches) from the file itself, for images of
  // 1 byte up to below 5 MiB. The result is held in memory (ThumbnailDataFile).
  // Errors: "目录无法生成缩略图", "不支持的文件类型", "图片内容错误不生成缩略图",
  // "扩展存储文件超过5MB跳过生成缩略图", the open, stat or generation error.
  Result<FilePtr> Thumbnail(std::string_view path, const osentity::ThumbnailType& t);
  // CopyFS: copies the open `src` to `dst` of this mount (ended by `stop`); else "未实现".
  Result<int64_t> Copy(fs::File& src, std::string_view dst, std::stop_token stop = {},
                       const fs::CopyProgress& progress = {});
  // True when the backend copies by itself (CopyFS).
  bool ImplCopy() const;
  // OpenFileByIDFS: the entry's record (its error returned), then the file of its id;
  // else the backend's Open of `path`.
  Result<FilePtr> OpenByEntry(std::string_view path, const TvlDirEntry& entry);
  // OpenFileByIDFS: the file of the record's id with flag and mode (a stale path does
  // not matter); else the backend's OpenFile of `path`.
  Result<FilePtr> OpenFileByFileInfo(std::string_view path, const TarveFileBasicInfoV2& info, int flag,
                                     uint32_t mode);
  // StatFS, else "未实现".
  Result<TarveFileDetailInfoV2> Stat(std::string_view path);
  // ReadFileFS, else "未实现".
  Result<std::string> ReadFile(std::string_view path);
  // ReadDirFS, else the folder's Readdir; a folder that cannot be opened: "获取失败".
  Result<DirEntries> ReadDir(std::string_view path);
  std::shared_ptr<fs::FSDescription> Description() { return tvfs_->Description(); }

  // One page of "pufi":
  //  - a backend that lists by itself answers (its error included);
  //  - otherwise "pufi" naming a file lists that file; whole-folder mode (page < 1 or
  //    pageSize > 1000) returns every entry with the filters applied and no marker;
  //    page mode returns the page's direct children, and the marker "pageSize+1" when
  //    one more entry exists.
  // Errors: "pufi" does not parse, the folder cannot be described or read, a backend
  // that can neither list nor describe ("未实现").
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts);
  // Writes the listing into the reply: "pool-meta" folders are answered by the OS
  // service (the pool in "x-pool-name"); others are walked here and each entry written
  // as one JSON object on a line. Returns "done" when finished, or the UFI's parse
  // error.
  Status ReadDirInfoStream(web::Context& ctx, const osentity::FileListOptionsV2& opts);

 private:
  std::shared_ptr<VFSConfigs> cfg_;
  fs::FSPtr tvfs_;
};
using VFSPtr = std::shared_ptr<VFS>;

}  // namespace tvl::stratafs::vfs
