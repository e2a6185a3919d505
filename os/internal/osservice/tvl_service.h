// The service container's value: one handler per domain of the OS service, each
// behind its interface. Built once at start-up by the container (container.h) and
// handed to the route registrars and the application start.
#pragma once

#include <array>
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

inline std::array<std::shared_ptr<OSService>, kServiceCount> TvlService::All() const {
  return {monitor, docker,  mini_app, network,  disk,      rdb,       sqlite,       storage,  codec,   download,  system,
          user,    setting, tvlfs,    fs_event, websocket, notification, snapshot, message, file_sync, permission};
}

}  // namespace tvl::osservice
