// Run's access to the system mode: the process-wide mode listener.
#include "common/osentity/system_mode.h"
#include "os/cmd/run.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::cmd {
namespace {

osentity::SystemModeListener* Listener() {
  if (osentity::ModeListener == nullptr) {
    // Set once on the main task before anything serves; lives until the process ends.
    osentity::ModeListener = osentity::SystemModeListener::NewSystemModeListener().release();
  }
  return osentity::ModeListener;
}

}  // namespace

ModeAccess& GetModeAccess() {
  static ModeAccess access{
      .current = [] { return static_cast<int>(Listener()->GetSystemMode()); },
      .set = [](int m) { return Listener()->SetSystemMode(m); },
      .rollback = [] { return Listener()->RollbackSystemMode(); },
  };
  return access;
}

}  // namespace tvl::cmd
