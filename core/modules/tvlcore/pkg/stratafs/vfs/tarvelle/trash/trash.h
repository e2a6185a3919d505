// "pool-trash": a space's trash folder ".Trash" on one pool. Reading is the host
// folder's; deleting, emptying and restoring go through the OS service, which keeps
// the trash records.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"

namespace tvl::stratafs::tarvelle {

class TarvelleTrash : public HostView {
 public:
  TarvelleTrash() : HostView("message.fs.pool_trash_desc") {}
  // The pool is the uuid; the folder is made when missing.
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  std::string Name() override { return pool_label_; }
  std::shared_ptr<fs::FSDescription> Description() override;
  // Deletes the trash entry at path (through the OS service).
  Status Remove(std::string_view path) override;
  // The same; the empty path empties the whole trash.
  Status RemoveAll(std::string_view path) override;
  // Moves the trash entry `from` back to the space path `to`.
  Status Rename(std::string_view from, std::string_view to) override;

 private:
  std::string pool_label_;
};

}  // namespace tvl::stratafs::tarvelle
