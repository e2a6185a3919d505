// TvlFSHandler: the OS service's pool file system. It hands out a Session per space
// (owner triple) and pool; a Session joins the file operations (TarveFS) and the
// metadata queries (TarveMeta) of that space.
//
//   auto h = std::make_shared<vfs::TvlFSHandler>(rdb);
//   auto s = h->GetSession(ugn, "tank");        // owner triple and pool validated here
//   if (!s) ...;                                 // nothing was built from bad names
//   (*s)->FS.RenameToTrash("/docs/a.txt");
//   (*s)->Meta.GetFileInfos(opts);
//
// Sessions hold no open resources and are dropped after use. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/osservice/vfs/tarve_fs.h"
#include "os/internal/osservice/vfs/tarve_meta.h"

namespace tvl::vfs {

// The inode reported for a space whose folder cannot be examined.
inline constexpr uint64_t kMissingRootIno = 34;

class TvlFSHandler;

class Session {
 public:
  Session(std::shared_ptr<const TvlFSHandler> fsh, osentity::UserGroupNamespace ugn, std::string pool, uint64_t root_ino,
          std::shared_ptr<osservice::RDBService> rdb);

  std::shared_ptr<const TvlFSHandler> GetFSService() const { return fsh_; }
  const osentity::UserGroupNamespace& GetUserGroupNamespace() const { return UGN; }
  // The space's host folder followed by the parts, cleaned; never outside the folder.
  std::string GetRealPath(const std::vector<std::string>& parts = {}) const;
  bool FileExists(std::string_view path) const;
  bool PathExist(std::string_view path) const;
  // MkdirAll (0755) of every path that does not exist; errors are not reported.
  void EnsureDirExist(const std::vector<std::string>& paths) const;
  // The cache folder of an entry (named by its inode), "" when the entry is missing.
  std::string GetCachePath(std::string_view path) const;
  std::string GetCachePathByInode(uint64_t inode) const;

  osentity::UserGroupNamespace UGN;
  std::string PoolName;
  TarveFS FS;
  TarveMeta Meta;

 private:
  std::shared_ptr<const TvlFSHandler> fsh_;
};

class TvlFSHandler : public osservice::TvlFSService, public std::enable_shared_from_this<TvlFSHandler> {
 public:
  explicit TvlFSHandler(std::shared_ptr<osservice::RDBService> rdb) : rdb_(std::move(rdb)) {}

  void Check() override {}
  // The kernel monitor belongs to the file-event pipeline; until it is there the
  // monitor operations succeed and do nothing.
  Status Init() override { return {}; }
  Status Destroy() override { return {}; }
  Status AddFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return {}; }
  Status DeleteFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return {}; }
  void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>&) override {}

  // The inode of the space's folder (links followed), 34 when it cannot be examined.
  static uint64_t GetFSRootIno(const osentity::UserGroupNamespace& ugn, std::string_view pool);
  // Validates the owner triple and the pool name (empty: the system pool) before any
  // path or table name is built from them.
  Result<std::shared_ptr<Session>> GetSession(const osentity::UserGroupNamespace& ugn, const std::string& pool) const;
  // The session of a request's identity headers (each trimmed but the pool).
  Result<std::shared_ptr<Session>> GetSessionFromHeaders(std::string_view username, std::string_view group,
                                                         std::string_view ns, std::string_view pool) const;

 private:
  std::shared_ptr<osservice::RDBService> rdb_;
};

}  // namespace tvl::vfs
