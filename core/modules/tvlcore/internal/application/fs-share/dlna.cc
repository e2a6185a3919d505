#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

namespace tvl::core::fsshare {

DLNA& DLNA::Instance() {
  static DLNA instance;
  return instance;
}

Status DLNA::Init() { return Ok(); }

}  // namespace tvl::core::fsshare
