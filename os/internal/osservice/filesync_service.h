// The sync-space handler: folders of a space that clients keep in step with a copy of
// their own. Every entry below such a folder has a trace record (quick id, content id,
// version) in the space's schema, every change a history row, and the space's clients
// hear of each change.
//
// The caller's owner triple names the space in every operation; a sync space of
// another space answers as missing. Thread-safe.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"

namespace tvl::osservice {

// One recorded change of a sync space as the history pages hand it out.
struct SyncHistoryRow {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  uint64_t SpaceID = 0;
  std::string Name;
  uint8_t FileType = 0;
  uint8_t ChangeType = 0;
};

// (total, rows of the page).
using SyncHistoryPage = std::pair<int64_t, std::vector<SyncHistoryRow>>;

// Takes one batch of the trace listing; false when the reader has gone (the listing
// stops).
using SyncTraceBatchFn = std::function<bool(std::vector<osentity::SyncTraceInfo>)>;

class FileSyncService : public OSService {
 public:
  // Records p.UFI (a folder of the caller's space) as a sync space with p.IgnoreRule,
  // watches it and starts its initial scan in the background. Errors: the UFI's
  // parse error, "A00500" "error.sync.space_exist", the database's error.
  virtual Status AddSyncSpace(const osentity::UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) = 0;
  // Forgets the sync space and, in the background, its trace and history rows.
  // "A00500" "error.sync.space_not_exist" for an id that is not the caller's.
  virtual Status RemoveSyncSpace(const osentity::UserGroupNamespace& ugn, uint64_t space_id) = 0;
  // Replaces the ignore rule of p.SpaceID (same errors as remove).
  virtual Status ModifySyncSpace(const osentity::UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) = 0;
  // The caller's sync spaces (totals 0); empty on a read error.
  virtual std::vector<osentity::SyncSpaceInfo> ListSyncSpace(const osentity::UserGroupNamespace& ugn) = 0;
  // One sync space with the number and total size of the entries below its folder;
  // nullopt when it is not the caller's or cannot be read.
  virtual std::optional<osentity::SyncSpaceInfo> GetSyncSpaceInfo(const osentity::UserGroupNamespace& ugn,
                                                                  uint64_t space_id) = 0;
  // The trace of the entry that `ufi` names: nullopt when the UFI does not parse or
  // the entry is not on disk; empty fields and version 0 when it has no trace row.
  virtual std::optional<osentity::SyncTraceInfo> GetSyncSpaceTrace(const osentity::UserGroupNamespace& ugn,
                                                                    uint64_t space_id, const std::string& ufi) = 0;
  // Hands the space's trace rows to `take` in database order, in batches of at most
  // 50, on the caller's thread; at most one batch is held at a time. Stops when
  // `take` answers false or a read fails.
  virtual void ListSyncSpaceTrace(const osentity::UserGroupNamespace& ugn, uint64_t space_id,
                                  const SyncTraceBatchFn& take) = 0;
  // One page of the space's history in ascending id order; read errors give what was
  // read.
  virtual SyncHistoryPage ListSyncSpaceHistory(const osentity::UserGroupNamespace& ugn, uint64_t space_id,
                                               const restjson::Pagination& page) = 0;
};

}  // namespace tvl::osservice
