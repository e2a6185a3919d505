#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

namespace tvl::core::fsshare {

Vsftpd& Vsftpd::Instance() {
  static Vsftpd instance;
  return instance;
}

Status Vsftpd::Init() { return Ok(); }

}  // namespace tvl::core::fsshare
