// "pool-sandbox": the safe box of a space, one folder under the system folder
// whatever pool or uuid its UFI names.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"

namespace tvl::stratafs::tarvelle {

class Sandbox : public HostView {
 public:
  Sandbox() : HostView("message.fs.sandbox_desc") {}
  // Root "/tarvelle/mnt/system/sandbox/<owner>-<namespace>"; not created here.
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
};

}  // namespace tvl::stratafs::tarvelle
