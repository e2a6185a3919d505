// The provider table of the OS service: one line a slot, in build order. An empty
// factory ({}) leaves its slot null until the handler exists; a handler's package
// puts its factory on its own line and its library target into handler_packages of
// this folder's CMakeLists.txt.
#include "os/internal/osservice/container.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/message/message_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/system/system_handler.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::osservice {

const Providers& DefaultProviders() {
  static const Providers table{
      .monitor = {},
      .sqlite = [](const TvlService&) { return std::make_shared<Sqlite3Handler>(); },
      .websocket = {},
      .setting = [](const TvlService& b) -> std::shared_ptr<SettingService> {
        auto sqlite = std::dynamic_pointer_cast<Sqlite3Handler>(b.sqlite);
        return sqlite ? std::make_shared<SettingSqliteHandler>(sqlite) : nullptr;
      },
      .user = {},
      .notification = {},
      .snapshot = {},
      .rdb = [](const TvlService& b) { return std::make_shared<PostgresqlHandler>(b.notification, b.snapshot); },
      .message = [](const TvlService&) { return std::make_shared<MessageHandler>(); },
      .tvlfs = [](const TvlService& b) { return std::make_shared<vfs::TvlFSHandler>(b.rdb); },
      .disk = [](const TvlService& b) { return std::make_shared<disk::DiskHandler>(disk::DefaultDeps(b.setting, [] { auto* s = GetTvlService(); return s ? s->storage : nullptr; })); },
      .permission = {},
      .system = [](const TvlService&) { return std::make_shared<SystemHandler>(); },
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
