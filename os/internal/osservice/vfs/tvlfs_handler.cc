/*
 * Builds the sessions through which callers work on one space and pool, and answers path and cache
 * questions for them. GetSessionFromHeaders trims the identity and passes it to GetSession, which
 * validates the names before GetFSRootIno turns them into a path. The resulting SpaceSession
 * carries its own copies of the names for file work and metadata queries, while the database
 * service is shared.
 */
#include "os/internal/osservice/vfs/tvlfs_handler.h"

#include <sys/stat.h>

#include "common/sutils/fileio.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"

namespace tvl::vfs {

namespace {
}  // namespace

SpaceSession::SpaceSession(std::shared_ptr<const TvlFSHandler> fsh, osentity::UserGroupNamespace ugn, std::string pool,
                           uint64_t root_ino, std::shared_ptr<osservice::RDBService> rdb)
    : UGN(ugn), PoolName(pool), FS(ugn, pool), Meta{std::move(rdb), ugn, pool, root_ino}, fsh_(std::move(fsh)) {}

// Each part gets a leading slash: {"docs", "a.txt"} becomes "/docs/a.txt", and an empty list
// becomes "".
std::string SpaceSession::GetRealPath(const std::vector<std::string>& parts) const {
  std::string joined;
  for (const auto& p : parts) joined += "/" + p;
  return FS.RealPath(joined);
}

bool SpaceSession::FileExists(std::string_view path) const {
  auto st = FS.Stat(path);
  return st && !S_ISDIR(st->st_mode);
}

bool SpaceSession::PathExist(std::string_view path) const { return FS.Stat(path).has_value(); }

// Best effort: a failed MkdirAll is not reported, so a caller that depends on the folder must
// check it.
void SpaceSession::EnsureDirExist(const std::vector<std::string>& paths) const {
  for (const auto& p : paths) {
    if (!FS.Stat(p)) (void)FS.MkdirAll(p, 0755);
  }
}

std::string SpaceSession::GetCachePath(std::string_view path) const {
  auto st = FS.Stat(path);
  if (!st) return "";
  return GetCachePathByInode(static_cast<uint64_t>(st->st_ino));
}

std::string SpaceSession::GetCachePathByInode(uint64_t inode) const {
  // Keyed by inode, so a rename that keeps the inode keeps the cache path; inode 42 gives a path
  // ending in "/42".
  return sutils::RootPath(UGN.GetSysCachePrefix(PoolName.empty() ? "syspool" : PoolName)) + "/" + std::to_string(inode);
}

uint64_t TvlFSHandler::GetFSRootIno(const osentity::UserGroupNamespace& ugn, std::string_view pool) {
  struct stat st {};
  std::string prefix = sutils::RootPath(ugn.GetRealPrefix(pool));
  if (::stat(prefix.c_str(), &st) < 0) return kMissingRootIno;
  return static_cast<uint64_t>(st.st_ino);
}

Result<std::shared_ptr<Session>> TvlFSHandler::GetSession(const osentity::UserGroupNamespace& ugn, const std::string& pool) const {
  if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) return std::unexpected(st.error());
  if (!pool.empty()) {
    if (auto st = osentity::ValidatePoolName(pool); !st) return std::unexpected(st.error());
  }
  std::shared_ptr<const TvlFSHandler> self;
  try {
    // Throws when no shared_ptr owns the handler; the session is then built with a null
    // GetFSService().
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
  }
  return std::make_shared<SpaceSession>(self, ugn, pool, GetFSRootIno(ugn, pool), rdb_);
}

Result<std::shared_ptr<Session>> TvlFSHandler::GetSessionFromHeaders(std::string_view username, std::string_view group,
                                                                     std::string_view ns, std::string_view pool) const {
  osentity::UserGroupNamespace ugn;
  ugn.Username = std::string(sutils::TrimSpace(username));
  ugn.GroupName = std::string(sutils::TrimSpace(group));
  ugn.Namespace = std::string(sutils::TrimSpace(ns));
  return GetSession(ugn, std::string(pool));
}

}  // namespace tvl::vfs
