// The pool space backends: a space's folder /home/<owner>/<namespace>/<pool> seen as
// "pool-meta" (listings, records and removal through the OS service's index) or
// "pool-raw" (everything on the host folder). Both read and write file contents on
// the host folder through an inner MountedFS, and ask the OS service for previews,
// time changes and the pool's label.
//
// Assemble takes the owner from "ugn" and the pool from the uuid argument; both must
// pass the one validator of owner triples and pool names, so the host folder is built
// only from names the system itself creates. Immutable afterwards; thread-safe.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::tarvelle {

using fs::FilePtr;

class TarvellePool : public fs::FS,
                     public fs::AvatarFS,
                     public fs::ThumbnailFS,
                     public fs::ReadFileFS,
                     public fs::ReadDirFS,
                     public fs::ReadDirInfoFS,
                     public fs::StatFS,
                     public fs::SpaceFS {
 public:
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  Status Chmod(std::string_view path, uint32_t mode) override { return inner_.Chmod(path, mode); }
  // Through the OS service, so that the index follows.
  Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) override;
  Result<FilePtr> Create(std::string_view path) override { return inner_.Create(path); }
  std::shared_ptr<fs::FSDescription> Description() override;
  Status Destroy() override { return Ok(); }
  Status Mkdir(std::string_view path, uint32_t mode) override { return inner_.Mkdir(path, mode); }
  Status MkdirAll(std::string_view path, uint32_t mode) override { return inner_.MkdirAll(path, mode); }
  std::string Name() override { return pool_label_; }
  Result<FilePtr> Open(std::string_view path) override { return inner_.Open(path); }
  Result<FilePtr> OpenFile(std::string_view path, int flag, uint32_t mode) override {
    return inner_.OpenFile(path, flag, mode);
  }
  Status Remove(std::string_view path) override { return inner_.Remove(path); }
  Status RemoveAll(std::string_view path) override { return inner_.RemoveAll(path); }
  Status Rename(std::string_view from, std::string_view to) override { return inner_.Rename(from, to); }

  // The avatar image from the OS service (its Stat describes the source file); on any
  // failure the file itself.
  Result<FilePtr> Avatar(std::string_view path) override;
  // The thumbnail file from the OS service; its errors "too early" and
  // "not implemented" pass through.
  Result<FilePtr> Thumbnail(std::string_view path, const osentity::ThumbnailType& t) override;
  Result<std::string> ReadFile(std::string_view path) override { return inner_.ReadFile(path); }
  Result<std::vector<std::unique_ptr<fs::TvlDirEntry>>> ReadDir(std::string_view path) override {
    return inner_.ReadDir(path);
  }
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override {
    return inner_.ReadDirInfo(opts);
  }
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override { return inner_.Stat(path); }
  Result<fs::SpaceUsage> Space() override { return inner_.Space(); }

  const fs::CommonParameters& Params() const { return params_; }
  const mountedfs::MountedFS& Inner() const { return inner_; }

 protected:
  explicit TarvellePool(std::string type, std::string desc_key)
      : type_(std::move(type)), desc_key_(std::move(desc_key)) {}
  // The OS path of a backend path: absolute and cleaned.
  static std::string CleanedPath(std::string_view path);

  std::string type_, desc_key_;
  std::string pool_label_;
  fs::CommonParameters params_;
  mountedfs::MountedFS inner_;
};

// "pool-meta": listings, records and removal from the OS service's index.
class TarvelleMeta : public TarvellePool {
 public:
  TarvelleMeta();
  // The OS service's listing of the folder; its failure is the error.
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override;
  // The index record of the host file's inode; the host record when the index has none.
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override;
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path) override;
};

// "pool-raw": everything on the host folder.
class TarvelleRaw : public TarvellePool {
 public:
  TarvelleRaw();
};

// A further view of a space over one host folder (its trash, safe box or a
// snapshot): every operation goes to the inner MountedFS unless a view says
// otherwise; thumbnails come from the OS service with the view's uuid as pool. No
// avatar capability. Immutable after Assemble; thread-safe.
class HostView : public fs::FS,
                 public fs::ThumbnailFS,
                 public fs::ReadFileFS,
                 public fs::ReadDirFS,
                 public fs::ReadDirInfoFS,
                 public fs::StatFS,
                 public fs::SpaceFS {
 public:
  Status Chmod(std::string_view path, uint32_t mode) override { return inner_.Chmod(path, mode); }
  Status Chtimes(std::string_view path, int64_t a, int64_t m) override { return inner_.Chtimes(path, a, m); }
  Result<FilePtr> Create(std::string_view path) override { return inner_.Create(path); }
  std::shared_ptr<fs::FSDescription> Description() override;
  Status Destroy() override { return Ok(); }
  Status Mkdir(std::string_view path, uint32_t mode) override { return inner_.Mkdir(path, mode); }
  Status MkdirAll(std::string_view path, uint32_t mode) override { return inner_.MkdirAll(path, mode); }
  std::string Name() override { return params_.UUID; }
  Result<FilePtr> Open(std::string_view path) override { return inner_.Open(path); }
  Result<FilePtr> OpenFile(std::string_view path, int flag, uint32_t mode) override {
    return inner_.OpenFile(path, flag, mode);
  }
  Status Remove(std::string_view path) override { return inner_.Remove(path); }
  Status RemoveAll(std::string_view path) override { return inner_.RemoveAll(path); }
  Status Rename(std::string_view from, std::string_view to) override { return inner_.Rename(from, to); }
  Result<FilePtr> Thumbnail(std::string_view path, const osentity::ThumbnailType& t) override;
  Result<std::string> ReadFile(std::string_view path) override { return inner_.ReadFile(path); }
  Result<std::vector<std::unique_ptr<fs::TvlDirEntry>>> ReadDir(std::string_view path) override {
    return inner_.ReadDir(path);
  }
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override {
    return inner_.ReadDirInfo(opts);
  }
  Result<fs::TarveFileDetailInfoV2> Stat(std::string_view path) override { return inner_.Stat(path); }
  Result<fs::SpaceUsage> Space() override { return inner_.Space(); }

  const fs::CommonParameters& Params() const { return params_; }
  const mountedfs::MountedFS& Inner() const { return inner_; }

 protected:
  explicit HostView(std::string desc_key) : desc_key_(std::move(desc_key)) {}
  std::string desc_key_;
  fs::CommonParameters params_;
  mountedfs::MountedFS inner_;
};

// True for one plain path element: not empty, not "." or "..", no "/".
bool IsPlainName(std::string_view name);

}  // namespace tvl::stratafs::tarvelle
