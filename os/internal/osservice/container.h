// The service container: one handler per domain of the OS service, built once at
// start-up in a fixed dependency order and reached through GetTvlService().
//
// Each slot's handler is made by a factory of the provider table (providers.cc).
// A factory may be empty while its handler is not built yet: the slot is then
// skipped with a log line and stays null, so callers test a slot before use.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "os/internal/osservice/codec_service.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/docker_service.h"
#include "os/internal/osservice/download_service.h"
#include "os/internal/osservice/filesync_service.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/miniapp_service.h"
#include "os/internal/osservice/monitor_service.h"
#include "os/internal/osservice/network_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/os_service.h"
#include "os/internal/osservice/permission_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/snapshot_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/osservice/storage_service.h"
#include "os/internal/osservice/system_service.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/osservice/user_service.h"
#include "os/internal/osservice/websocket_service.h"

namespace tvl::osservice {

inline constexpr size_t kServiceCount = 21;

// The 21 handlers, in field order. Set once by the builder; never reassigned.
struct TvlService {
  std::shared_ptr<MonitorService> monitor;
  std::shared_ptr<DockerService> docker;
  std::shared_ptr<MiniAppService> mini_app;
  std::shared_ptr<NetworkService> network;
  std::shared_ptr<DiskService> disk;
  std::shared_ptr<RDBService> rdb;
  std::shared_ptr<SqliteService> sqlite;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<CodecService> codec;
  std::shared_ptr<DownloadService> download;
  std::shared_ptr<SystemService> system;
  std::shared_ptr<UserService> user;
  std::shared_ptr<SettingService> setting;
  std::shared_ptr<TvlFSService> tvlfs;
  std::shared_ptr<FSEventService> fs_event;
  std::shared_ptr<WebsocketService> websocket;
  std::shared_ptr<NotificationService> notification;
  std::shared_ptr<SnapshotService> snapshot;
  std::shared_ptr<MessageService> message;
  std::shared_ptr<FileSyncService> file_sync;
  std::shared_ptr<PermissionService> permission;

  // Every slot in field order (null where a slot is empty).
  std::array<std::shared_ptr<OSService>, kServiceCount> All() const;
};

// A factory gets the container as built so far: the slots of the earlier build
// steps are set (or null when their factory is empty). It returns the new handler,
// not yet started; the builder runs its start-up call.
template <class T>
using Factory = std::function<std::shared_ptr<T>(const TvlService& built)>;

// The provider table, fields in build order.
struct Providers {
  Factory<MonitorService> monitor;             // 1
  Factory<SqliteService> sqlite;               // 2
  Factory<WebsocketService> websocket;         // 3
  Factory<SettingService> setting;             // 4  (Sqlite)
  Factory<UserService> user;                   // 5  (Sqlite, Websocket, Setting)
  Factory<NotificationService> notification;   // 6  (User, Sqlite, Websocket)
  Factory<SnapshotService> snapshot;           // 7
  Factory<RDBService> rdb;                     // 8  (Notification, Snapshot)
  Factory<MessageService> message;             // 9
  Factory<TvlFSService> tvlfs;                 // 10 (User, RDB, Message)
  Factory<DiskService> disk;                   // 11 (Setting)
  Factory<PermissionService> permission;       // 12 (Sqlite, User)
  Factory<SystemService> system;               // 13 (Setting, Notification, Permission)
  Factory<StorageService> storage;             // 14 (RDB, Setting, TvlFS, Disk, System, User, Notification)
  Factory<DockerService> docker;               // 15 (Storage, Notification, Sqlite)
  Factory<MiniAppService> mini_app;            // 16 (RDB)
  Factory<NetworkService> network;             // 17 (version record, Setting, Sqlite)
  Factory<CodecService> codec;                 // 18 (TvlFS, Notification)
  Factory<DownloadService> download;           // 19
  Factory<FSEventService> fs_event;            // 20 (RDB, User, Notification, Message, TvlFS, MiniApp)
  Factory<FileSyncService> file_sync;          // 21 (Message, FSEvent, RDB, Notification)
};

// The service's own provider table (providers.cc).
const Providers& DefaultProviders();

// Builds a container from a table, running each handler's start-up call. A handler
// whose failure is fatal (all but monitor, permission, file sync and downloads)
// makes it log "Unable to init service <word>: <error>" at panic level and throw
// tvl::log::PanicError; the handlers built before keep running. Background start-ups
// (websocket listener, codec, downloads) run on tasks of their own.
std::unique_ptr<TvlService> BuildTvlService(const Providers& providers);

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
// The process-wide container; null before InitTvlService has finished.
TvlService* GetTvlService();
// ReloadServices on the process-wide container; nothing when there is none.
void ReloadTvlService();
// DestroyServices on the process-wide container; nothing when there is none.
void DestroyTvlService();

}  // namespace tvl::osservice
