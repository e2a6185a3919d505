// TarveMeta: the metadata queries of one space on one pool, over the space's edge,
// node and trash tables (tarve_meta_edge[_<pool>], ...).
//
//   vfs::TarveMeta meta{rdb, ugn, "tank", root_ino};
//   auto [total, page] = meta.GetFileInfos(opts);     // one transaction: count + page
//   meta.StreamGetFileInfos(opts, sink);              // a cursor, one record at a time
//
// Every operation is one Exec of the database service in the space's schema, with
// bound values only; table names are quoted identifiers, lists are bound as arrays and
// paths inside LIKE patterns are escaped. Holds no state of its own; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::vfs {

// The text of a lookup that found no row.
inline constexpr std::string_view kErrRecordNotFound = "record not found";

// Escapes "\", "%" and "_" so that the text matches itself in a LIKE pattern.
std::string LikeEscape(std::string_view s);

class TarveMeta {
 public:
  std::shared_ptr<osservice::RDBService> RDBService;
  osentity::UserGroupNamespace UGN;
  std::string PoolName;
  uint64_t RootIno = 0;

  std::string EdgeTable() const;
  std::string NodeTable() const;
  std::string TrashTable() const;

  // Total and page; total 0 and no entries on any failure. A negative page size
  // gives an empty page beside the total.
  std::pair<int64_t, std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfos(const osentity::FileListOptions& o) const;
  Status StreamGetFileInfos(const osentity::FileListOptions& o, const StreamSink& sink) const;
  int64_t CountFileInfos(const osentity::FileListOptions& o) const;
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInode(uint64_t inode) const;
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByPath(std::string_view path) const;
  Result<std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfosByInodes(const std::vector<uint64_t>& inodes) const;
  Result<std::map<uint64_t, osentity::TarveFileBasicInfoV2>> GetFileInfosMapByInodes(const std::vector<uint64_t>& inodes) const;
  Result<std::vector<std::string>> GetSubDirFilePathsByDirInode(uint64_t inode) const;
  bool InodeExist(uint64_t inode) const;
  Result<uint64_t> PathToInode(std::string_view path) const;
  // "/" with the error on failure.
  std::pair<std::string, Status> InodeToPath(uint64_t inode) const;
  // Column names must be edge / node columns; others are refused.
  Status UpdateFileBasicInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const;
  Status UpdateFileDetailInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const;
  Status DeleteFileInfoByPath(std::string_view path) const;
  Status DeleteFileInfosByPath(std::string_view pattern) const;
  Status SaveTrashFileInfo(uint64_t inode, std::string_view last_full_path) const;
  std::optional<osentity::TarveTrash> GetTrashFileInfo(uint64_t inode) const;
  Status DeleteTrashFileInfo(uint64_t inode) const;
  // Empties the trash table, keeping rows written after `before_ms` (0: keep none).
  Status TruncateTrashFileInfo(int64_t before_ms = 0) const;

  // The identifiers of a record for this session's pool.
  void SetUFI(osentity::TarveFileBasicInfoV2& rec) const;

 private:
  Status Exec(const std::function<Status(db::Handle&)>& fn) const;
};

}  // namespace tvl::vfs
