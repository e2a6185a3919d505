#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

namespace tvl::core::fsshare {

SFTP& SFTP::Instance() {
  static SFTP instance;
  return instance;
}

Status SFTP::Init() { return Ok(); }

}  // namespace tvl::core::fsshare
