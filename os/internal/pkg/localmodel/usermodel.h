// Tables of every space's own PostgreSQL schema (tarve_<owner>_<namespace>): the
// per-pool metadata tables (edge, node, trash; one set per storage pool) and the fixed
// per-space tables (app events, sync traces, sync history), with the two model lists
// from which a space's schema is created, brought up to date and removed.
//
//   // inside rdb->Exec(ugn, [&](tvl::db::Handle& h) { ... }):
//   for (auto& t : tvl::usermodel::PoolTables("p2")) AutoMigrate(h, t);   // tarve_meta_*_p2
//   for (auto* t : tvl::usermodel::SpaceTables()) AutoMigrate(h, *t);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/db/table.h"
#include "common/osentity/file_meta.h"

namespace tvl::usermodel {

inline constexpr std::string_view kTableAppEvent = "tarve_app_event";
inline constexpr std::string_view kTableSyncTrace = "tarve_sync_trace";
inline constexpr std::string_view kTableSyncSpaceHistory = "tarve_sync_space_history";

// One delivery of a file event to an app.
struct AppEvent : db::Model {
  int64_t Inode = 0;
  std::string SrcUFI;
  std::string UFI;
  std::string AppCode;
  int16_t EventType = 1;
  std::string MediaType;
  std::string Description;
  std::string EventCode;
  int64_t StartTime = 0;
  int64_t FinishTime = 0;
  int16_t Status = 1;
  std::string ResMsg;
  std::optional<int16_t> Priority;
  int64_t RetryTimes = 0;
  bool WithAvatar = false;
  static const db::Table<AppEvent>& Def();
};

// The unique key of the trace rows: one row per sync space and inode (index
// "idx_tarve_sync_trace_space_inode"), so that a change is recorded as an upsert.
inline constexpr std::string_view kSyncTraceKey = "space_inode";

// The sync state of one file of a sync space.
struct SyncTraceEntity : db::Model {
  int64_t SpaceID = 0;
  int64_t Inode = 0;
  std::string UFI;
  std::string Ssrid;
  std::string Fcid;
  int64_t Version = 1;
  static const db::Table<SyncTraceEntity>& Def();
};

// One change in a sync space.
struct SyncSpaceHistoryEntity : db::Model {
  int64_t SpaceID = 0;
  std::string Name;
  uint8_t FileType = 0;
  uint8_t ChangeType = 0;
  static const db::Table<SyncSpaceHistoryEntity>& Def();
};

// Column tables of the per-pool records under their base names (tarve_meta_edge, ...).
const db::Table<osentity::TarveEdge>& EdgeDef();
const db::Table<osentity::TarveNode>& NodeDef();
const db::Table<osentity::TarveTrash>& TrashDef();

// The three per-pool tables of one pool, named for it (edge, node, trash): the base
// names for "" and "syspool", base + "_" + pool otherwise.
std::vector<db::TableDef> PoolTables(std::string_view pool);
// Their names only, in the same order (for DropTable).
std::vector<std::string> PoolTableNames(std::string_view pool);
// The fixed per-space tables, in migration order.
std::vector<const db::TableDef*> SpaceTables();

}  // namespace tvl::usermodel
