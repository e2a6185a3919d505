// The provider table of the OS service: one line a slot, in build order, each with
// the slot's start-up policy beside its factory. An empty factory ({}) leaves its
// slot null until the handler exists; a handler's package puts its factory on its
// own line and its library target into handler_packages of this folder's
// CMakeLists.txt.
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/osservice/container.h"
#include "common/log/log.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/filesync/filesync_handler.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/download/downloader.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"
#include "os/internal/osservice/message/message_handler.h"
#include "os/internal/osservice/miniapp/miniapp_handler.h"
#include "os/internal/osservice/monitor/monitor_handler.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/permission/permission_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/snapshot/zfs_snapshot.h"
#include "os/internal/osservice/storage/pool_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/system/system_handler.h"
#include "os/internal/osservice/user/user_handler.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::osservice {

const Providers& DefaultProviders() {
  using S = Start;
  static const Providers table{
      .monitor = {[](const TvlService&) -> std::shared_ptr<MonitorService> {
                    auto cfg = monitor::MonitorConfigFromSettings();
                    if (!cfg) {
                      TVL_LOGE("monitor settings: {}", cfg.error().Text());
                      return nullptr;
                    }
                    return std::make_shared<monitor::MonitorHandler>(std::move(*cfg));
                  },
                  S::kInitLogged},
      .sqlite = {[](const TvlService&) { return std::make_shared<Sqlite3Handler>(); }, S::kInitFatal},
      // The hub listens before the user handler exists: it finds the user service
      // through the published container when a connection comes, and refuses token
      // checks until then.
      .websocket = {[](const TvlService&) {
                      return std::make_shared<WebsocketHandler>([] {
                        return DefaultHubOptions([]() -> std::shared_ptr<UserService> {
                          auto* s = GetTvlService();
                          return s ? s->user : nullptr;
                        });
                      });
                    },
                    S::kListenerBackground},
      .setting = {[](const TvlService& b) -> std::shared_ptr<SettingService> {
                    return b.sqlite ? std::make_shared<SettingSqliteHandler>(b.sqlite) : nullptr;
                  },
                  S::kNone},
      .user = {[](const TvlService& b) -> std::shared_ptr<UserService> {
                  return b.sqlite ? std::make_shared<UserHandler>(b.sqlite, b.websocket, b.setting) : nullptr;
                },
                S::kInitFatal},
      .notification = {[](const TvlService& b) -> std::shared_ptr<NotificationService> {
                         return std::make_shared<NotifyHandler>(b.user, b.sqlite, b.websocket);
                       },
                       S::kNone},
      .snapshot = {[](const TvlService&) { return std::make_shared<ZFSSnapshot>(); }, S::kNone},
      // A cluster that its health checker cannot start again in place has the update
      // tool restart the whole service.
      .rdb = {[](const TvlService& b) {
                auto h = std::make_shared<PostgresqlHandler>(b.notification, b.snapshot);
                h->SetRestartHook([] {
                  if (auto st = storage::RestartTarvelle(); !st) TVL_LOGE("RestartTarvelle: {}", st.error().msg);
                });
                return h;
              },
              S::kNone},
      .message = {[](const TvlService&) { return std::make_shared<MessageHandler>(); }, S::kInitFatal},
      .tvlfs = {[](const TvlService& b) {
                  return std::make_shared<vfs::TvlFSHandler>(b.rdb, vfs::ServiceMonitorOptions(b.message, b.user));
                },
                S::kInitFatal},
      .disk = {[](const TvlService& b) {
                 return std::make_shared<disk::DiskHandler>(disk::DefaultDeps(b.setting, [] {
                   auto* s = GetTvlService();
                   return s ? s->storage : nullptr;
                 }));
               },
               S::kInitFatal},
      .permission = {[](const TvlService& b) -> std::shared_ptr<PermissionService> {
                       return b.sqlite ? std::make_shared<PermissionHandler>(b.sqlite, b.user) : nullptr;
                     },
                     S::kInitLogged},
      .system = {[](const TvlService& b) {
                   return std::make_shared<SystemHandler>(
                       SystemDeps{.setting = b.setting, .notify = b.notification, .permission = b.permission});
                 },
                 S::kInitFatal},
      .storage = {[](const TvlService& b) { return storage::NewStoragePoolHandler(b); }, S::kInitFatal},
      // A containerd that does not start leaves the handler not ready (its operations
      // answer so); the rest of the service, logins included, goes on.
      .docker = {[](const TvlService& b) {
                   return docker::NewContainerdHandler(b.storage, b.notification, b.sqlite);
                 },
                 S::kInitLogged},
      .mini_app = {[](const TvlService& b) {
                     return std::make_shared<miniapp::MiniAppHandler>(miniapp::MiniAppDeps{.rdb = b.rdb});
                   },
                   S::kNone},
      .network = {[](const TvlService& b) {
                    NetworkDeps d{.ver = std::make_shared<osentity::TarvelleVersion>(osentity::GetTarvelleVersion()),
                                  .settings = b.setting,
                                  .sqlite = b.sqlite};
                    // the desktop is the published container's system service
                    d.system = []() -> std::shared_ptr<SystemService> {
                      auto* s = GetTvlService();
                      return s ? s->system : nullptr;
                    };
                    return std::make_shared<NetworkHandler>(std::move(d));
                  },
                  S::kCheckInitFatal},
      .codec = {[](const TvlService& b) {
                  return std::make_shared<codec::CodecHandler>(codec::DefaultDeps(b.tvlfs, b.notification));
                },
                S::kInitBackgroundPanic},
      .download = {[](const TvlService&) { return std::make_shared<TarveDownloader>(); }, S::kCheckInitBackground},
      .fs_event = {[](const TvlService& b) -> std::shared_ptr<FSEventService> {
                     fsevent::FSEventDeps d{.rdb = b.rdb, .users = b.user, .notify = b.notification,
                                            .message = b.message, .tvlfs = b.tvlfs};
                     // the app registry of the published container
                     d.miniapp = []() -> std::shared_ptr<MiniAppService> {
                       auto* s = GetTvlService();
                       return s ? s->mini_app : nullptr;
                     };
                     // The raw loop holds back while files are being written.
                     if (auto fs = std::dynamic_pointer_cast<vfs::TvlFSHandler>(b.tvlfs)) {
                       std::weak_ptr<vfs::TvlFSHandler> w = fs;
                       d.writing_counter = [w]() -> int64_t {
                         auto h = w.lock();
                         auto* t = h ? h->GetWriteTracker() : nullptr;
                         return t ? t->WritingCounter() : 0;
                       };
                       d.wait_write_idle = [w](std::chrono::milliseconds limit) {
                         auto h = w.lock();
                         auto* t = h ? h->GetWriteTracker() : nullptr;
                         return !t || t->WaitIdle(limit);
                       };
                     }
                     return std::make_shared<fsevent::FSEventHandler>(std::move(d));
                   },
                   S::kInitFatal},
      .file_sync = {[](const TvlService& b) -> std::shared_ptr<FileSyncService> {
                      return std::make_shared<filesync::FileSyncHandler>(filesync::FileSyncDeps{
                          .events = b.fs_event, .message = b.message, .rdb = b.rdb, .notify = b.notification});
                    },
                    S::kInitLogged},
  };
  return table;
}

}  // namespace tvl::osservice
