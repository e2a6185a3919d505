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
#include "os/internal/pkg/utils/restart.h"

namespace tvl::osservice {

// Returns the one table, built on the first call and shared by later callers; filling it creates
// no handler, since the entries hold only lambdas. A factory that reads b.built.x copies the
// pointer present when it runs, so the slot it reads must stand earlier in the build order. A slot
// that stands later must be reached through b.Late, which defers the read. Designated initializers
// must follow the member order of Providers, so a line cannot be moved here alone.
const Providers& DefaultProviders() {
  using S = Start;
  // A function-local static is initialised once even when several threads make the first call, and
  // it then stays const.
  static const Providers table{
      .monitor = {[](const Building&) -> std::shared_ptr<MonitorService> {
                    // The settings are read when the factory runs, not when the table is built.
                    auto cfg = monitor::MonitorConfigFromSettings();
                    if (!cfg) {
                      TVL_LOGE("monitor settings: {}", cfg.error().Text());
                      // A settings error is logged and yields no monitor instead of one with
                      // made-up values, so users of this slot must expect null.
                      return nullptr;
                    }
                    return std::make_shared<monitor::MonitorHandler>(std::move(*cfg));
                  },
                  S::kInitLogged},
      .sqlite = {[](const Building&) { return std::make_shared<Sqlite3Handler>(); }, S::kInitFatal},
      // The hub listens before the user handler exists: it reads the user slot when a
      // connection comes, and refuses token checks until the container is built.
      .websocket = {[](const Building& b) {
                      // The websocket and user slots need each other: the user factory takes the
                      // finished hub, so the hub can get the user service only through a late
                      // accessor. Reading b.built.user here would copy a pointer that is not built
                      // yet.
                      return std::make_shared<WebsocketHandler>(
                          [user = b.Late(&TvlService::user)] { return DefaultHubOptions(user); });
                    },
                    S::kListenerBackground},
      .setting = {[](const Building& b) -> std::shared_ptr<SettingService> {
                    // SettingSqliteHandler dereferences its SQLite pointer without a check, so
                    // without a database there must be no handler at all.
                    return b.built.sqlite ? std::make_shared<SettingSqliteHandler>(b.built.sqlite) : nullptr;
                  },
                  S::kNone},
      .user = {[](const Building& b) -> std::shared_ptr<UserService> {
                  const TvlService& s = b.built;
                  // Only SQLite decides whether the handler exists; the hub and the settings are
                  // passed on as they are, even when null.
                  return s.sqlite ? std::make_shared<UserHandler>(s.sqlite, s.websocket, s.setting) : nullptr;
                },
                S::kInitFatal},
      .notification = {[](const Building& b) -> std::shared_ptr<NotificationService> {
                         // The three pointers go in without a null check, unlike in the setting
                         // and user factories.
                         return std::make_shared<NotifyHandler>(b.built.user, b.built.sqlite, b.built.websocket);
                       },
                       S::kNone},
      .snapshot = {[](const Building&) { return std::make_shared<ZFSSnapshot>(); }, S::kNone},
      // A cluster that its health checker cannot start again in place has the update
      // tool restart the whole service.
      .rdb = {[](const Building& b) {
                // The notification and snapshot slots must be built by now, because their pointers
                // are copied here.
                auto h = std::make_shared<PostgresqlHandler>(b.built.notification, b.built.snapshot);
                // The hook captures nothing, so it stays valid whatever happens to the container.
                // It has no result to hand back, so a failed restart can only be logged.
                h->SetRestartHook([] {
                  if (auto st = osutils::RestartTarvelle(); !st) TVL_LOGE("RestartTarvelle: {}", st.error().msg);
                });
                return h;
              },
              S::kNone},
      .message = {[](const Building&) { return std::make_shared<MessageHandler>(); }, S::kInitFatal},
      .tvlfs = {[](const Building& b) {
                  const TvlService& s = b.built;
                  // The message and user services go into the monitor options, so this slot
                  // depends on three earlier ones: rdb, message and user.
                  return std::make_shared<vfs::TvlFSHandler>(s.rdb, vfs::ServiceMonitorOptions(s.message, s.user));
                },
                S::kInitFatal},
      .disk = {[](const Building& b) {
                 // Settings exist already and are passed directly; the storage slot is built
                 // further down, so it is reached late.
                 return std::make_shared<disk::DiskHandler>(
                     disk::DefaultDeps(b.built.setting, b.Late(&TvlService::storage)));
               },
               S::kInitFatal},
      .permission = {[](const Building& b) -> std::shared_ptr<PermissionService> {
                       const TvlService& s = b.built;
                       // Follows the rule of the setting and user slots: no SQLite, no handler.
                       return s.sqlite ? std::make_shared<PermissionHandler>(s.sqlite, s.user) : nullptr;
                     },
                     S::kInitLogged},
      .system = {[](const Building& b) {
                   const TvlService& s = b.built;
                   // The members are named, so a null service among them cannot shift the others
                   // into a wrong place.
                   return std::make_shared<SystemHandler>(
                       SystemDeps{.setting = s.setting, .notify = s.notification, .permission = s.permission});
                 },
                 S::kInitFatal},
      .storage = {[](const Building& b) { return storage::NewStoragePoolHandler(b.built); }, S::kInitFatal},
      // A containerd that does not start leaves the handler not ready (its operations
      // answer so); the rest of the service, logins included, goes on.
      .docker = {[](const Building& b) {
                   // Takes the finished storage handler, so it has to stay below the storage line.
                   return docker::NewContainerdHandler(b.built.storage, b.built.notification, b.built.sqlite);
                 },
                 S::kInitLogged},
      .mini_app = {[](const Building& b) {
                     return std::make_shared<miniapp::MiniAppHandler>(miniapp::MiniAppDeps{.rdb = b.built.rdb});
                   },
                   S::kNone},
      .network = {[](const Building& b) {
                    // The version is obtained once, when this factory runs, and kept in a shared
                    // object.
                    NetworkDeps d{.ver = std::make_shared<osentity::TarvelleVersion>(osentity::GetTarvelleVersion()),
                                  .settings = b.built.setting,
                                  .sqlite = b.built.sqlite};
                    // the desktop is the system slot's
                    d.system = b.Late(&TvlService::system);
                    return std::make_shared<NetworkHandler>(std::move(d));
                  },
                  S::kCheckInitFatal},
      .codec = {[](const Building& b) {
                  // The file layer and the notifier are both read at once, so codec must follow
                  // tvlfs and notification.
                  return std::make_shared<codec::CodecHandler>(codec::DefaultDeps(b.built.tvlfs, b.built.notification));
                },
                S::kInitBackgroundPanic},
      .download = {[](const Building&) { return std::make_shared<TarveDownloader>(); }, S::kCheckInitBackground},
      .fs_event = {[](const Building& b) -> std::shared_ptr<FSEventService> {
                     const TvlService& s = b.built;
                     // Collects five services that are built above; the mini-app accessor and the
                     // two write hooks are added afterwards.
                     fsevent::FSEventDeps d{.rdb = s.rdb, .users = s.user, .notify = s.notification,
                                            .message = s.message, .tvlfs = s.tvlfs};
                     // the app registry of the mini-app slot
                     d.miniapp = b.Late(&TvlService::mini_app);
                     // The raw loop holds back while files are being written.
                     if (s.tvlfs) {
                       // Both hooks capture a weak pointer, so they do not themselves keep the
                       // file layer alive.
                       std::weak_ptr<TvlFSService> w = s.tvlfs;
                       d.writing_counter = [w]() -> int64_t {
                         // The lock holds the handler for the length of the call, so it cannot be
                         // destroyed halfway through.
                         auto h = w.lock();
                         // Once the handler is gone there is nothing being written, so the count
                         // is 0.
                         return h ? h->WritingCounter() : 0;
                       };
                       d.wait_write_idle = [w](std::chrono::milliseconds limit) {
                         auto h = w.lock();
                         // True means idle. A handler that is gone counts as idle at once, so the
                         // caller does not wait out the limit for it.
                         return !h || h->WaitWriteIdle(limit);
                       };
                     }
                     return std::make_shared<fsevent::FSEventHandler>(std::move(d));
                   },
                   S::kInitFatal},
      .file_sync = {[](const Building& b) -> std::shared_ptr<FileSyncService> {
                      const TvlService& s = b.built;
                      // Takes the fs_event handler from the line above as its event source, so the
                      // two must keep this order.
                      return std::make_shared<filesync::FileSyncHandler>(filesync::FileSyncDeps{
                          .events = s.fs_event, .message = s.message, .rdb = s.rdb, .notify = s.notification});
                    },
                    S::kInitLogged},
  };
  return table;
}

}  // namespace tvl::osservice
