#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"

#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"

namespace tvl::core::fsshare {

SAMBA& SAMBA::Instance() {
  static SAMBA instance;
  return instance;
}

Status SAMBA::Init() { return Ok(); }

Status SAMBA::StartSrv() { return SystemdStartService(ToServiceNames(kSamba)); }

Status SAMBA::StopSrv() { return SystemdStopService(ToServiceNames(kSamba)); }

}  // namespace tvl::core::fsshare
