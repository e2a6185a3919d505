// "pool-snapshot": the read-only tree of one snapshot of a space's dataset, the
// folder ".zfs/snapshot/<name>" of the space on the pool that ends the name
// ("auto-1_tank" is on "tank"; a name without "_" is the pool itself). Writes reach
// the host, which refuses them.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"

namespace tvl::stratafs::tarvelle {

class ZFSSnapshot : public HostView {
 public:
  ZFSSnapshot() : HostView("message.fs.pool_snapshot_desc") {}
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
};

}  // namespace tvl::stratafs::tarvelle
