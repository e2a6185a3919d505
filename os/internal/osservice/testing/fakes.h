// Test doubles of the service interfaces, shared by every test of the OS service.
//
// Each fake records its lifecycle calls in a Journal ("Init:sqlite"), answers Init
// with a preset status, and may delay or throw in Destroy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/internal/osservice/container.h"

namespace tvl::osservice::fakes {

class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }
  bool Has(const std::string& e) {
    std::lock_guard l(mu_);
    for (const auto& x : entries_) {
      if (x == e) return true;
    }
    return false;
  }
  // Waits until e was recorded, at most `limit`.
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& x : entries_) {
        if (x == e) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

struct FakeOptions {
  Status init = Ok();
  std::function<void()> on_destroy;  // runs inside Destroy (may sleep or throw)
};

template <class Base>
class Fake : public Base {
 public:
  Fake(std::string name, std::shared_ptr<Journal> j, FakeOptions o = {})
      : name_(std::move(name)), j_(std::move(j)), o_(std::move(o)) {}
  void Check() override { j_->Add("Check:" + name_); }
  Status Init() override {
    j_->Add("Init:" + name_);
    return o_.init;
  }
  Status Destroy() override {
    if (o_.on_destroy) o_.on_destroy();
    j_->Add("Destroy:" + name_);
    return Ok();
  }

 protected:
  std::string name_;
  std::shared_ptr<Journal> j_;
  FakeOptions o_;
};

class FakeSqlite : public Fake<SqliteService> {
 public:
  using Fake::Fake;
  Status ExecWrite(std::string_view, const Callback&) override { return Err("sqlite db is unavailable"); }
  Status ExecRead(std::string_view, const Callback&) override { return Err("sqlite db is unavailable"); }
};
class FakeDocker : public Fake<DockerService> {
 public:
  using Fake::Fake;
  void Reload() override { j_->Add("Reload:" + name_); }
};
class FakeDisk : public Fake<DiskService> {
 public:
  using Fake::Fake;
  void AutoUmount(const std::string&, const std::string&) override {}
  Result<std::string> GetDiskIdSymlink(const std::string& n) override { return "ata-" + n; }
  bool IsDeviceMounted(const std::string&) override { return false; }
  void TempCloseFan() override {}
  osentity::BlockDevice FindRootBDWithReverseBD(const osentity::BlockDevice& bd) override { return bd; }
  Result<osentity::LsblkInfo> GetAllDiskInfos(bool, bool) override { return osentity::LsblkInfo{}; }
  Result<osentity::BlockDevice> GetDiskInfoByIdSymlink(const std::string&) override { return Err("no disk"); }
  Result<osentity::BlockDevice> GetDiskInfoByName(const std::string&) override { return Err("no disk"); }
  Result<osentity::BlockDevice> GetDiskInfoByUUID(const std::string&) override { return Err("no disk"); }
  Result<osentity::SMART> GetDiskSMARTInfo(const osentity::BlockDevice&) override { return Err("no smart"); }
  Result<std::string> Mount(const osentity::BlockDevice&) override { return Err("no mount"); }
};
class FakeRDB : public Fake<RDBService> {
 public:
  using Fake::Fake;
  void StopServer() override {}
  void SnapshotDBData() override {}
  bool CheckServerReady() override { return true; }
  Status CheckServerStateAndConnect() override { return Ok(); }
  Status InitializeDataDir() override { return Ok(); }
  Status EnableVectorSupport() override { return Ok(); }
  Status CreateSchema(const std::string&) override { return Ok(); }
  Status DropSchema(const std::string&) override { return Ok(); }
  bool ExistsSchema(const std::string&) override { return false; }
  Status MigrateSystemSchema() override { return Ok(); }
  Status DropTable(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Status ExecSys(const std::function<Status(db::Handle&)>&) override { return Ok(); }
  void Reload() override { j_->Add("Reload:" + name_); }
  Status Exec(const osentity::UserGroupNamespace&, const std::function<Status(db::Handle&)>&) override { return Ok(); }
  Status MigrateUserSchema(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Status MigrateUserSchemaToLatest(db::Handle&, const std::vector<std::string>&) override { return Ok(); }
};
class FakeStorage : public Fake<StorageService> {
 public:
  using Fake::Fake;
  Status DestroyStoragePool(const std::vector<std::string>&) override { return Ok(); }
  Status UpdateStoragePoolSecretKey(const std::string&) override { return Ok(); }
  void Reload() override { j_->Add("Reload:" + name_); }
  bool IsDiskInStoragePool(const osentity::BlockDevice&, bool) override { return false; }
  std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace() override { return {}; }
  Result<osentity::StoragePoolDO> GetStoragePool(bool, const std::string& n) override { return Err("no pool " + n); }
  Status CreateStoragePool(const osentity::CreateStoragePoolParam&) override { return Ok(); }
};
class FakeSystem : public Fake<SystemService> {
 public:
  using Fake::Fake;
  void UdevRegister(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
};
class FakeUser : public Fake<UserService> {
 public:
  using Fake::Fake;
  std::vector<std::string> ListUsername() override { return {}; }
  std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() override { return {}; }
};
// A user service without a journal that lists the names it is given.
class UserList : public UserService {
 public:
  std::vector<std::string> names;
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  std::vector<std::string> ListUsername() override { return names; }
  std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() override { return {}; }
};
class FakeSetting : public Fake<SettingService> {
 public:
  using Fake::Fake;
  Result<std::optional<nlohmann::json>> GetSetting(const std::string&, const std::string&) override {
    return std::optional<nlohmann::json>{};
  }
  Result<nlohmann::json> GetSettingDefault(const std::string&, const std::string&, const nlohmann::json& d) override {
    return d;
  }
  Status SetSetting(const std::string&, const std::string&, const nlohmann::json&) override { return Ok(); }
};
class FakeFSEvent : public Fake<FSEventService> {
 public:
  using Fake::Fake;
  void ReloadEvent() override {}
  void CleanUpOldAppEvents() override {}
  void ExecSpreadEvent(const osentity::UserGroupNamespace&, uint64_t) override {}
};
class FakeWebsocket : public Fake<WebsocketService> {
 public:
  using Fake::Fake;
  void StartListener() override { j_->Add("StartListener:" + name_); }
};
class FakeSnapshot : public Fake<SnapshotService> {
 public:
  using Fake::Fake;
  Status CreateSnapshot(const std::string&, const std::string&, bool) override { return Ok(); }
  Status DestroySnapshot(const std::string&, const std::string&, bool) override { return Ok(); }
  std::vector<osentity::DatasetInfo> ListSnapshot(const std::string&, bool) override { return {}; }
};
class FakeNotification : public Fake<NotificationService> {
 public:
  using Fake::Fake;
  Status PublishToAll(const osentity::CommonNotify&) override { return Ok(); }
  Status PublishToUGN(const osentity::UserGroupNamespace&, const osentity::CommonNotify&) override { return Ok(); }
  Status PublishToUser(const std::string&, const osentity::CommonNotify&) override { return Ok(); }
};
class FakeMiniApp : public Fake<MiniAppService> {
 public:
  using Fake::Fake;
  std::vector<osentity::AppInfo> GetPresetAppList() override { return {}; }
  std::vector<osentity::AppInfo> GetNormalAppList() override { return {}; }
  Status InstallApp(const osentity::AppInfo&, bool) override { return Ok(); }
};
class FakeNetwork : public Fake<NetworkService> {
 public:
  using Fake::Fake;
  Status AddMDNSService(const osentity::MDNSInfo&) override { return Ok(); }
};
class FakeTvlFS : public Fake<TvlFSService> {
 public:
  using Fake::Fake;
  Status AddFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Status DeleteFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>&) override {}
};
class FakeMessage : public Fake<MessageService> {
 public:
  using Fake::Fake;
  natsasync::SharedConn GetNatsConn() override { return nullptr; }
  std::shared_ptr<natsasync::AsyncHandler> GetAsyncBus() override { return nullptr; }
  Status Publish(const std::string&, const nlohmann::json&) override { return Ok(); }
  Result<natsasync::PubAck> JetStreamPublish(const std::string&, const std::string&) override { return natsasync::PubAck{}; }
  Status JetStreamPublishAsync(const std::string&, const std::string&) override { return Ok(); }
  Status ResetNats() override { return Ok(); }
};

// A provider table of fakes for all 21 slots, each with the start-up policy of the
// service's own table. options(name) gives each fake its options; every factory call
// is journalled as "Make:<name>".
inline Providers FakeProviders(std::shared_ptr<Journal> j,
                               std::function<FakeOptions(const std::string&)> options = {}) {
  auto opt = [options](const std::string& n) { return options ? options(n) : FakeOptions{}; };
  auto make = [j, opt]<class F>(const char* name) {
    return [j, opt, name](const TvlService&) {
      j->Add(std::string("Make:") + name);
      return std::make_shared<F>(name, j, opt(name));
    };
  };
  // Each fake keeps the start-up policy of its slot in the service's own table.
  const Providers& d = DefaultProviders();
  Providers p;
  p.monitor = {make.template operator()<Fake<MonitorService>>("monitor"), d.monitor.start};
  p.sqlite = {make.template operator()<FakeSqlite>("sqlite"), d.sqlite.start};
  p.websocket = {make.template operator()<FakeWebsocket>("websocket"), d.websocket.start};
  p.setting = {make.template operator()<FakeSetting>("setting"), d.setting.start};
  p.user = {make.template operator()<FakeUser>("user"), d.user.start};
  p.notification = {make.template operator()<FakeNotification>("notification"), d.notification.start};
  p.snapshot = {make.template operator()<FakeSnapshot>("snapshot"), d.snapshot.start};
  p.rdb = {make.template operator()<FakeRDB>("rdb"), d.rdb.start};
  p.message = {make.template operator()<FakeMessage>("message"), d.message.start};
  p.tvlfs = {make.template operator()<FakeTvlFS>("tvlfs"), d.tvlfs.start};
  p.disk = {make.template operator()<FakeDisk>("disk"), d.disk.start};
  p.permission = {make.template operator()<Fake<PermissionService>>("permission"), d.permission.start};
  p.system = {make.template operator()<FakeSystem>("system"), d.system.start};
  p.storage = {make.template operator()<FakeStorage>("storage"), d.storage.start};
  p.docker = {make.template operator()<FakeDocker>("docker"), d.docker.start};
  p.mini_app = {make.template operator()<FakeMiniApp>("mini_app"), d.mini_app.start};
  p.network = {make.template operator()<FakeNetwork>("network"), d.network.start};
  p.codec = {make.template operator()<Fake<CodecService>>("codec"), d.codec.start};
  p.download = {make.template operator()<Fake<DownloadService>>("download"), d.download.start};
  p.fs_event = {make.template operator()<FakeFSEvent>("fs_event"), d.fs_event.start};
  p.file_sync = {make.template operator()<Fake<FileSyncService>>("file_sync"), d.file_sync.start};
  return p;
}

}  // namespace tvl::osservice::fakes
