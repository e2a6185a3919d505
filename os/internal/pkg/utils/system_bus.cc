#include "os/internal/pkg/utils/system_bus.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/sutils/root.h"

namespace tvl::osutils {

void SetSystemBusAddressEarly() {
  // avahi's client library finds the system bus only through the environment: the
  // appliance's bus socket under the root, unless the environment names one already
  static std::once_flag once;
  std::call_once(once, [] {
    std::string addr = "unix:path=" + sutils::RootPath(kSystemBusSocket);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str(), 0);
  });
}

}  // namespace tvl::osutils
