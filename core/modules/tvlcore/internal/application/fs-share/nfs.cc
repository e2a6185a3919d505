#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

namespace tvl::core::fsshare {

NFS& NFS::Instance() {
  static NFS instance;
  return instance;
}

Status NFS::Init() { return Ok(); }

}  // namespace tvl::core::fsshare
