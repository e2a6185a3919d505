// The provider table of the OS service: one line a slot, in build order. An empty
// factory ({}) leaves its slot null until the handler exists; a handler's package
// puts its factory on its own line and its library target into handler_packages of
// this folder's CMakeLists.txt.
#include "os/internal/osservice/container.h"

namespace tvl::osservice {

const Providers& DefaultProviders() {
  static const Providers table{
      .monitor = {},
      .sqlite = {},
      .websocket = {},
      .setting = {},
      .user = {},
      .notification = {},
      .snapshot = {},
      .rdb = {},
      .message = {},
      .tvlfs = {},
      .disk = {},
      .permission = {},
      .system = {},
      .storage = {},
      .docker = {},
      .mini_app = {},
      .network = {},
      .codec = {},
      .download = {},
      .fs_event = {},
      .file_sync = {},
  };
  return table;
}

}  // namespace tvl::osservice
