// What the NFS, FTP and DLNA share types reach beyond the share environment (env.h):
// the device's identity for the media server's name and the kept Export_Ids of the
// NFS exports. Unset members take the appliance's own. Set once before serving (or by
// a test through ScopedDaemonEnv); every reload works on the copy it took when it
// began.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::core::fsshare {

// The Export_Ids handed out so far: login name -> id, and the next id never given.
struct ExportIds {
  std::map<std::string, int64_t> ids;
  int64_t next = 0;
  bool operator==(const ExportIds&) const = default;
};

// Where the ids live: one system key-value row of their own ("fs-share-app",
// "nfs-export-id", "ids"), apart from the virtual users' records.
class ExportIdStore {
 public:
  virtual ~ExportIdStore() = default;
  // The ids kept; none when no row was written yet. An error when the row cannot be read.
  virtual Result<ExportIds> Load() = 0;
  virtual Status Save(const ExportIds& ids) = 0;
};

std::shared_ptr<ExportIdStore> NewKVExportIdStore();

struct DaemonEnv {
  // The device UUID. Unset: the OS service's (gateway::GetUUID).
  std::function<Result<std::string>()> uuid;
  // The board's name. Unset: the board configuration (product::LoadConfig).
  std::function<Result<std::string>()> board_name;
  // The names of the network interfaces, in the OS service's order. Unset:
  // gateway::GetNetworkInfo.
  std::function<Result<std::vector<std::string>>()> interfaces;
  // Unset: the system key-value row.
  std::shared_ptr<ExportIdStore> export_ids;
};

// The environment in use, every member filled.
DaemonEnv CurrentDaemonEnv();

// Replaces the environment for a scope and puts the earlier one back (tests).
class ScopedDaemonEnv {
 public:
  explicit ScopedDaemonEnv(DaemonEnv env);
  ~ScopedDaemonEnv();
  ScopedDaemonEnv(const ScopedDaemonEnv&) = delete;
  ScopedDaemonEnv& operator=(const ScopedDaemonEnv&) = delete;

 private:
  DaemonEnv saved_;
};

}  // namespace tvl::core::fsshare
