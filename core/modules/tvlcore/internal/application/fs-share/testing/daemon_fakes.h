// Test doubles of the daemons' environment (daemon_env.h), shared by their tests:
//
//   MemoryExportIds   the kept Export_Ids in memory;
//   FixedDaemonEnv    a device of the board "TVL-Box" with this UUID and the interface
//                     "eth0", its Export_Ids in memory.
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"

namespace tvl::core::fsshare::testing {

class MemoryExportIds final : public ExportIdStore {
 public:
  Result<ExportIds> Load() override {
    std::lock_guard lk(mu_);
    return ids_;
  }
  Status Save(const ExportIds& ids) override {
    std::lock_guard lk(mu_);
    ids_ = ids;
    return Ok();
  }
  ExportIds Peek() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  ExportIds ids_;
};

inline DaemonEnv FixedDaemonEnv(std::string uuid) {
  DaemonEnv env;
  env.uuid = [uuid = std::move(uuid)]() -> Result<std::string> { return uuid; };
  env.board_name = []() -> Result<std::string> { return std::string("TVL-Box"); };
  env.interfaces = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"eth0"}; };
  env.export_ids = std::make_shared<MemoryExportIds>();
  return env;
}

}  // namespace tvl::core::fsshare::testing
