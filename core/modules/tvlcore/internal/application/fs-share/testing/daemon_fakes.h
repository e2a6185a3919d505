// Test doubles of the daemons' environment (daemon_env.h), shared by their tests:
//
//   MemoryExportIds   the kept Export_Ids in memory.
//
// Thread-safe.
#pragma once

#include <mutex>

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

}  // namespace tvl::core::fsshare::testing
