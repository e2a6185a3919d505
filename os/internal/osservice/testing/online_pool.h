// A storage service whose every pool is ONLINE on one disk, or missing while `online`
// is false: what the container runtime asks before it uses a pool.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "os/internal/osservice/testing/fakes.h"

namespace tvl::osservice::fakes {

class OnlinePool : public FakeStorage {
 public:
  explicit OnlinePool(bool is_online = true)
      : FakeStorage("storage", std::make_shared<Journal>()), online(is_online) {}
  std::atomic<bool> online;
  Result<osentity::StoragePoolDO> GetStoragePool(bool, const std::string& name) override {
    if (!online) return Err("no pool " + name);
    osentity::StoragePoolDO p;
    p.PoolName = name;
    p.State = "ONLINE";
    osentity::VDevV1 leaf;
    leaf.VdevClass = "normal";
    leaf.VdevType = "disk";
    leaf.VdevName = "ata-TVL_HD4000-S_TVLS00001";
    p.Vdevs = {leaf};
    return p;
  }
};

}  // namespace tvl::osservice::fakes
