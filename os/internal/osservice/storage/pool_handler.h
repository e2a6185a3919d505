// StoragePoolHandler: the storage service of the OS service. It keeps the pool
// registry, imports the pools at start, ties the system pool to the system mode and the
// database, watches the pools' health, and creates, exports and destroys pools.
//
// Start-up (Init, and Reload after the first pool was made):
//   - no pool records: in normal mode the system data is lost, so the mode becomes 8
//     (restore) and the update tool is asked to restart the service; otherwise nothing;
//   - records that cannot be read: logged, nothing imported, the mode left alone (an
//     unreadable store is never taken for "no pools");
//   - mode 99: nothing is imported;
//   - else every pool is imported in parallel; a usable "syspool" brings mode 10 back
//     to 3 and starts the database, an unusable one sets mode 10.
// The udev callbacks and the event follower are set up once per handler, not again
// at each Reload; the follower starts again with back-off when its stream ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/storage/pool_create.h"
#include "os/internal/osservice/storage/pool_registry.h"
#include "os/internal/osservice/storage/pool_zfs.h"
#include "os/internal/osservice/storage/space.h"
#include "os/internal/osservice/storage_service.h"
#include "os/internal/osservice/system_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::osservice::storage {

// What the system LED shows for the pools.
enum class PoolLed { kNone, kNormal, kDegraded, kAbnormal };

struct HandlerDeps {
  std::shared_ptr<PoolStore> store;
  std::shared_ptr<RDBService> rdb;
  std::shared_ptr<DiskService> disk;
  std::shared_ptr<SystemService> system;
  std::shared_ptr<UserService> user;
  std::shared_ptr<NotificationService> notification;
  // The system mode (defaults: the process's mode listener, else the mode file).
  std::function<osconst::Mode()> get_mode;
  std::function<Status(osconst::Mode)> set_mode;
  // Asks the update tool to restart the whole service (default: osutils::RestartTarvelle).
  std::function<Status()> restart_service;
  // Stops what may hold pool paths (database, containers, media) and ends the
  // processes that use them.
  std::function<void()> clean_pool_processes;
  // Background tasks (default: SafeGo).
  std::function<void(std::function<void()>)> go;
  // The pool file system's table of watched datasets (rebuilt after imports).
  std::function<void(const std::vector<osentity::GroupStorageSpaceInfo>&)> load_fs_event_monitor;
  std::function<void(PoolLed)> system_led;
  // The waits of the watch (default: sleeps, cut short when the handler stops).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Follows the pool event stream, handing each line to on_line, until the stream
  // ends or stop is requested (default: `zpool events -Hf`).
  std::function<void(std::stop_token, const std::function<void(const std::string&)>& on_line)> follow_events;
  SpaceOps spaces;
  // Group-space records, quotas and usage (unset: those operations answer an error).
  std::shared_ptr<Spaces> space_records;
  ScrubScheduler scheduler;
  // Replaces the driver's state refresh of the registry (tests).
  std::function<Status(osentity::StoragePoolDO&)> refresh;
  // The by-id link of a device name (default: the disk service).
  std::function<Result<std::string>(const std::string& name)> disk_id_symlink;
};

// Reads the verbose scripted event stream (`zpool events -Hv`): a line "<time>\t<class>"
// per event, then indented detail lines (`pool = "<name>"` among them), then a blank
// line. Each event whose class begins with "sysevent" is handed on with its pool.
class ZPoolEventReader {
 public:
  explicit ZPoolEventReader(std::function<void(const std::string& cls, const std::string& pool)> on_event)
      : on_event_(std::move(on_event)) {}
  void Line(std::string_view line);
  // The stream ended: hands on the event read last.
  void End();

 private:
  std::function<void(const std::string&, const std::string&)> on_event_;
  std::string cls_;
  std::string pool_;
  bool pending_ = false;
};

class StoragePoolHandler : public StorageService {
 public:
  explicit StoragePoolHandler(HandlerDeps deps);
  ~StoragePoolHandler() override;

  void Check() override {}
  Status Init() override;
  // Stops the event follower.
  Status Destroy() override;
  void Reload() override;

  Status DestroyStoragePool(const std::vector<std::string>& pool_names) override;
  Status UpdateStoragePoolSecretKey(const std::string& password) override;
  bool IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep) override;
  std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace() override;
  Result<osentity::StoragePoolDO> GetStoragePool(bool refresh, const std::string& pool_name) override;
  Status CreateStoragePool(const osentity::CreateStoragePoolParam& param) override;

  using StorageService::GetStoragePoolMap;
  // Copies of the pool records (all, or those named; an unknown name is an error).
  Result<std::map<std::string, osentity::StoragePoolDO>> GetStoragePoolMap(
      bool refresh, const std::vector<std::string>& pool_names) override;
  // `zfs list -Hp -o used,available,quota <pool>`: size is used plus available.
  std::optional<osentity::StoragePoolUsage> GetStoragePoolUsage(const std::string& pool_name) override;
  Status UpdateStoragePool(const std::string& pool_name, const std::string& property,
                           const std::string& value) override;
  Status AddStoragePoolScrubJob(const std::string& pool_name, const std::string& spec) override;
  // Exports every pool; the first error.
  Status ExportStoragePool() override;
  Result<std::string> AddGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) override;
  Status DelGroupStorageSpace(const std::string& ns) override;
  Status UpdateGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) override;
  Result<std::optional<osentity::GroupStorageSpaceInfo>> GetGroupStorageSpace(const std::string& ns) override;
  Status AddUserStorageSpace(const std::string& user) override;
  Status DelUserStorageSpace(const std::string& user) override;
  Result<std::vector<osentity::StorageSpaceQuota>> GetUserQuota(const std::string& user) override;
  Status SetUserQuota(const osentity::StorageSpaceQuota& q) override;
  Result<std::vector<std::optional<osentity::FSUsage>>> GetUserStorageUsage(
      const osentity::UserGroupNamespace& ugn) override;
  Status AddVDev(const osentity::AddVdevParam& p) override;
  Status DeleteVDev(const osentity::DeleteVdevParam& p) override;
  Status AttachDisk(const osentity::AttachDiskParam& p) override;
  Status DetachDisk(const osentity::DetachDiskParam& p) override;
  Status ReplaceDevice(const osentity::ReplaceDiskParam& p) override;

  // A disk was pulled: every pool checked for vanished members (spares step in), the
  // users told, an unusable system pool takes the appliance to mode 10 and stops the
  // database; then the system LED.
  void MonitorDiskRemoved();
  // A disk came back (kernel name): its pool takes it back; the system pool coming
  // back in mode 10 brings mode 3 and a restart of the service.
  void MonitorDiskReinserted(const std::string& name);
  // Unlocks the disks with the key of the administrator's password and imports the
  // system pool (an appliance set up again from its disks).
  Status ImportStoragePoolByPassword(const std::string& password) override;
  // Starts (or with cancel stops) the scrub of a pool.
  Status ScrubStoragePool(const std::string& pool_name, bool cancel) override;

  // The driver of a file-system kind ("zfs" for every kind).
  ZfsPoolDriver& GetStoragePoolInterface(const std::string& fs);
  PoolRegistry& Registry() { return *registry_; }

  // One pool event (class, and the pool it names or ""): notices for scrubs and
  // rebuilds; a finished scrub clears the errors of its pool.
  void NotifyByZPoolEvent(const std::string& cls, const std::string& pool_name);
  // The system LED from the worst pool state.
  void SetSystemLedByPool();
  // Sends a notice to every user (title and content are catalogue keys).
  void Notify(const std::string& title, const std::string& content, const std::vector<std::string>& args,
              const std::string& biz_func = "");

 private:
  Status InitLocked();
  void FollowEvents(std::stop_token stop);
  Status CreatePoolStorageSpace(const std::string& pool_name);
  void Sleep(std::chrono::milliseconds d);

  HandlerDeps deps_;
  std::unique_ptr<PoolRegistry> registry_;
  std::unique_ptr<ZfsPoolDriver> driver_;
  std::mutex init_mu_;
  bool udev_registered_ = false;
  bool follower_started_ = false;
  std::stop_source stop_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::thread follower_;
};

// The handler of the container's storage slot, on the services built before it
// (settings store, database, disks, system, users, notices) and the system LED.
std::shared_ptr<StorageService> NewStoragePoolHandler(const TvlService& built);

// The usage of `zfs list -Hp -o used,available,quota` output; none when it does not
// parse (the quota may be "-").
std::optional<osentity::StoragePoolUsage> ParseZfsUsage(std::string_view out);


}  // namespace tvl::osservice::storage
