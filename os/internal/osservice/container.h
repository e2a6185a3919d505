// The service container: one handler per domain of the OS service, built once at
// start-up in a fixed dependency order. The program's entry publishes it
// (InitTvlService) and hands it on; the handlers reach each other only through the
// slots their factories gave them.
//
// Each slot's handler is made by a factory of the provider table (providers.cc),
// which also holds the slot's start-up policy. A factory may be empty while its
// handler is not built yet: the slot is then skipped with a log line and stays null.
//
// A new handler joins with one line in providers.cc:
//   .disk = {[](const Building& b) { return std::make_shared<DiskHandler>(b.built.setting); }, Start::kInitFatal},
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "os/internal/osservice/tvl_service.h"

namespace tvl::osservice {

// A slot read when it is called, not when it is made: the handler in that slot of
// the container once the whole container is built; null before (while the building
// runs, and for ever when it failed) and after the container is gone. Safe on any
// thread.
template <class T>
using LateSlot = std::function<std::shared_ptr<T>()>;

namespace detail {
// The container under construction and whether its building has finished.
struct Cells {
  TvlService svc;
  std::atomic<bool> complete{false};
};
}  // namespace detail

// What a factory gets while the container is built.
class Building {
 public:
  Building(const TvlService& built, std::weak_ptr<const detail::Cells> cells)
      : built(built), cells_(std::move(cells)) {}

  // The container as built so far: the slots of the earlier build steps are set
  // (or null when their factory is empty). Read them while the factory runs.
  const TvlService& built;

  // A late-bound read of any slot: for a neighbour built by a later step, or one the
  // new handler must not keep alive. Holds no reference to the container.
  template <class T>
  LateSlot<T> Late(std::shared_ptr<T> TvlService::*slot) const {
    return [cells = cells_, slot]() -> std::shared_ptr<T> {
      auto c = cells.lock();
      if (!c || !c->complete.load(std::memory_order_acquire)) return nullptr;
      return c->svc.*slot;
    };
  }

 private:
  std::weak_ptr<const detail::Cells> cells_;
};

// A factory returns the new handler, not yet started; the builder then starts it as
// its provider's policy says.
template <class T>
using Factory = std::function<std::shared_ptr<T>(const Building& b)>;

// How the builder starts a handler once its factory has made it.
enum class Start {
  kNone,                 // no start-up call
  kInitLogged,           // Init; a failure is logged, the building goes on
  kInitFatal,            // Init; a failure ends the building
  kCheckInitFatal,       // Check, then Init; a failure ends the building
  kInitBackgroundPanic,  // Init on a task of its own; a failure crashes only that task
  kCheckInitBackground,  // Check and Init on a task of its own; a failure is logged
  kListenerBackground,   // no Init; the handler's StartListener on a task of its own
};

// One row of the provider table: the factory (empty while the handler is not built)
// and the start-up policy of the slot, side by side.
template <class T>
struct Provider {
  Factory<T> make;
  Start start = Start::kNone;
};

// The provider table, fields in build order.
struct Providers {
  Provider<MonitorService> monitor;             // 1
  Provider<SqliteService> sqlite;               // 2
  Provider<WebsocketService> websocket;         // 3
  Provider<SettingService> setting;             // 4  (Sqlite)
  Provider<UserService> user;                   // 5  (Sqlite, Websocket, Setting)
  Provider<NotificationService> notification;   // 6  (User, Sqlite, Websocket)
  Provider<SnapshotService> snapshot;           // 7
  Provider<RDBService> rdb;                     // 8  (Notification, Snapshot)
  Provider<MessageService> message;             // 9
  Provider<TvlFSService> tvlfs;                 // 10 (User, RDB, Message)
  Provider<DiskService> disk;                   // 11 (Setting)
  Provider<PermissionService> permission;       // 12 (Sqlite, User)
  Provider<SystemService> system;               // 13 (Setting, Notification, Permission)
  Provider<StorageService> storage;             // 14 (RDB, Setting, TvlFS, Disk, System, User, Notification)
  Provider<DockerService> docker;               // 15 (Storage, Notification, Sqlite)
  Provider<MiniAppService> mini_app;            // 16 (RDB)
  Provider<NetworkService> network;             // 17 (version record, Setting, Sqlite)
  Provider<CodecService> codec;                 // 18 (TvlFS, Notification)
  Provider<DownloadService> download;           // 19
  Provider<FSEventService> fs_event;            // 20 (RDB, User, Notification, Message, TvlFS, MiniApp)
  Provider<FileSyncService> file_sync;          // 21 (Message, FSEvent, RDB, Notification)
};

// The service's own provider table (providers.cc).
const Providers& DefaultProviders();

// Builds a container from a table, starting each handler as its row's policy says.
// A fatal failure logs "Unable to init service <word>: <error>" at panic level and
// throws tvl::log::PanicError; the handlers built before keep running. Background
// start-ups run on tasks of their own. The late slots of the factories answer once
// this returns.
std::shared_ptr<TvlService> BuildTvlService(const Providers& providers);

// Runs Destroy of every set slot concurrently and returns when all have returned.
// A crash in one Destroy is logged and does not stop the others.
void DestroyServices(const TvlService& svc);

// Reloads the pool-dependent handlers in place: Storage, then Docker, then RDB.
void ReloadServices(const TvlService& svc);

// Builds the process-wide container from DefaultProviders() and publishes it. A
// fatal failure logs "Init tvl service panic: ..." and throws again (no container is
// published). Main thread only, once.
void InitTvlService();
// The same with another table (tests and the program's own start).
void InitTvlServiceWith(const Providers& providers);
// The process-wide container; null before InitTvlService has finished. Read by the
// program's entry, which hands the container on, and by the udev entry (a C callback
// of the device monitor, which has no other way in); nothing else looks it up.
TvlService* GetTvlService();
// ReloadServices on the process-wide container; nothing when there is none.
void ReloadTvlService();
// DestroyServices on the process-wide container; nothing when there is none.
void DestroyTvlService();

}  // namespace tvl::osservice
