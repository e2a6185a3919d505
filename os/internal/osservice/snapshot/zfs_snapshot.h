// ZFSSnapshot: the snapshot handler on the `zfs` tool. No state; every operation runs
// one command. The parsers are exposed for checks on fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/internal/osservice/snapshot_service.h"

namespace tvl::osservice {

class ZFSSnapshot : public SnapshotService {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }

  Status CreateSnapshot(const std::string& dataset, const std::string& name, bool recursive) override;
  Status DestroySnapshot(const std::string& dataset, const std::string& name, bool recursive) override;
  std::vector<osentity::DatasetInfo> ListSnapshot(const std::string& dataset, bool recursive) override;
  Status RollbackSnapshot(const std::string& dataset, const std::string& name) override;
  Status DiffSnapshot(std::stop_token stop, const std::string& dataset, const std::string& name,
                      const std::string& newer, const std::function<bool(const SnapshotDiffInfo&)>& sink) override;
};

// Lines of `zfs list -Hp -o name,used,avail,refer,mountpoint,creation -t snapshot`.
std::vector<osentity::DatasetInfo> ParseSnapshotList(std::string_view out);

// One line of `zfs diff -Ht` (tab-separated), paths made relative to `mount`; nothing
// for a line with fewer than three fields.
std::optional<SnapshotDiffInfo> ParseDiffLine(std::string_view line, std::string_view mount);

// Undoes zfs's escapes: a backslash and three or four octal digits stands for that
// byte ("\0040" a blank, "\0134" a backslash).
std::string DecodeZfsEscapes(std::string_view s);


}  // namespace tvl::osservice
