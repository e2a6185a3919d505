// The ZFS snapshot handler (no state).
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"

namespace tvl::osservice {

// One changed path between two snapshots (or a snapshot and the live dataset). Paths
// are below the dataset's mount point and begin with "/"; escapes are decoded.
struct SnapshotDiffInfo {
  int64_t ChangeTime = 0;  // inode change time, Unix milliseconds
  std::string ChangeType;  // "-" removed, "+" created, "M" modified, "R" renamed
  std::string Path;
  std::string NewPath;     // for "R"

  bool operator==(const SnapshotDiffInfo&) const = default;
};

class SnapshotService : public OSService {
 public:
  virtual Status CreateSnapshot(const std::string& dataset, const std::string& name, bool recursive) = 0;
  virtual Status DestroySnapshot(const std::string& dataset, const std::string& name, bool recursive) = 0;
  // Empty when the dataset cannot be listed.
  virtual std::vector<osentity::DatasetInfo> ListSnapshot(const std::string& dataset, bool recursive) = 0;
  // Rolls the dataset back to the snapshot, destroying the later snapshots.
  virtual Status RollbackSnapshot(const std::string& dataset, const std::string& name) = 0;
  // Streams the changes from snapshot `name` to `newer` (the live dataset when empty)
  // into `sink`, one entry at a time, until the output ends, `sink` returns false or
  // `stop` is requested; the diff process is ended in the last two cases. Only a
  // failure to start is an error; a diff that fails later ends the stream early.
  virtual Status DiffSnapshot(std::stop_token stop, const std::string& dataset, const std::string& name,
                              const std::string& newer, const std::function<bool(const SnapshotDiffInfo&)>& sink) = 0;
};

// Whether a snapshot name is one ZFS accepts as a single name: letters, digits, "_",
// "-", ".", ":" and blanks, at most 200 characters, without "@", "/", "%" or ",".
// Names from requests must pass it before they reach the service.
inline bool IsValidSnapshotName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':' || c == ' ';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

}  // namespace tvl::osservice
