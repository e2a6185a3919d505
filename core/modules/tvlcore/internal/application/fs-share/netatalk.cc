#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

namespace tvl::core::fsshare {

Netatalk& Netatalk::Instance() {
  static Netatalk instance;
  return instance;
}

Status Netatalk::Init() { return Ok(); }

}  // namespace tvl::core::fsshare
