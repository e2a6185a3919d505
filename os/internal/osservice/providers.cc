// The provider table of the OS service: one line a slot, in build order, each with
// the slot's start-up policy beside its factory. An empty factory ({}) leaves its
// slot null until the handler exists; a handler's package puts its factory on its
// own line and its library target into handler_packages of this folder's
// CMakeLists.txt.
#include "os/internal/osservice/container.h"
#include "os/internal/osservice/message/message_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"

namespace tvl::osservice {

const Providers& DefaultProviders() {
  using S = Start;
  static const Providers table{
      .monitor = {{}, S::kInitLogged},
      .sqlite = {[](const TvlService&) { return std::make_shared<Sqlite3Handler>(); }, S::kInitFatal},
      .websocket = {{}, S::kListenerBackground},
      .setting = {[](const TvlService& b) -> std::shared_ptr<SettingService> {
                    return b.sqlite ? std::make_shared<SettingSqliteHandler>(b.sqlite) : nullptr;
                  },
                  S::kNone},
      .user = {{}, S::kInitFatal},
      .notification = {{}, S::kNone},
      .snapshot = {{}, S::kNone},
      .rdb = {[](const TvlService& b) { return std::make_shared<PostgresqlHandler>(b.notification, b.snapshot); },
              S::kNone},
      .message = {[](const TvlService&) { return std::make_shared<MessageHandler>(); }, S::kInitFatal},
      .tvlfs = {{}, S::kInitFatal},
      .disk = {{}, S::kInitFatal},
      .permission = {{}, S::kInitLogged},
      .system = {{}, S::kInitFatal},
      .storage = {{}, S::kInitFatal},
      .docker = {{}, S::kInitFatal},
      .mini_app = {{}, S::kNone},
      .network = {{}, S::kCheckInitFatal},
      .codec = {{}, S::kInitBackgroundPanic},
      .download = {{}, S::kCheckInitBackground},
      .fs_event = {{}, S::kInitFatal},
      .file_sync = {{}, S::kInitLogged},
  };
  return table;
}

}  // namespace tvl::osservice
