// Test doubles of the service interfaces, shared by every test of the OS service.
//
// Each fake records its lifecycle calls in a Journal ("Init:sqlite"), answers Init
// with a preset status, and may delay or throw in Destroy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sutils/fileio.h"
#include "os/internal/osservice/container.h"
#include "os/internal/osservice/testing/fake_session.h"
#include "os/internal/osservice/testing/journal.h"

namespace tvl::osservice::fakes {

// A default-built value gives the well-behaved fake: Init succeeds and Destroy has no hook to run.
// A test overrides just the part it needs, for example init = Err("boom") to make one service fail
// at start-up.
struct FakeOptions {
  // Init hands back this same status on every call, so a fake set to fail keeps failing on a
  // retry.
  Status init = Ok();
  std::function<void()> on_destroy;  // runs inside Destroy (may sleep or throw)
};

// Supplies the three lifecycle methods on top of a service interface, and derived fakes add the
// interface's remaining methods. Base must declare Check, Init and Destroy as virtual with these
// signatures, or the overrides do not compile. Derived fakes inherit the constructor through
// "using Fake::Fake", so each is built from the same name, journal and options.
template <class Base>
class Fake : public Base {
 public:
  // The journal must not be null, because the lifecycle methods use it without a check. Options
  // may be left out.
  Fake(std::string name, std::shared_ptr<Journal> j, FakeOptions o = {})
      : name_(std::move(name)), j_(std::move(j)), o_(std::move(o)) {}
  void Check() override { j_->Add("Check:" + name_); }
  // The entry is written before the preset status is returned, so a failing Init shows up in the
  // journal exactly like a successful one. A test tells the two apart by the status, not by the
  // entry.
  Status Init() override {
    j_->Add("Init:" + name_);
    return o_.init;
  }
  // Returns Ok whenever the hook returns normally. There is no preset status for Destroy, so a
  // test makes it fail by throwing from the hook.
  Status Destroy() override {
    // The hook runs before the entry is added, so "Destroy:<name>" means the hook finished. If it
    // throws, the exception leaves Destroy and no entry is written; if it sleeps, the entry
    // appears after the delay. An empty hook has to be skipped, since calling an empty
    // std::function throws.
    if (o_.on_destroy) o_.on_destroy();
    j_->Add("Destroy:" + name_);
    return Ok();
  }

 protected:
  // Forms the part after the colon in journal entries, so tests match on it: a fake named "rdb"
  // writes "Init:rdb".
  std::string name_;
  // Fakes given the same journal write into one sequence, which is how a test can compare the
  // order of calls across services. Shared ownership keeps the journal alive while any of them
  // still exists.
  std::shared_ptr<Journal> j_;
  FakeOptions o_;
};

// Behaves as a database that starts normally but cannot be queried. Init can return Ok while both
// Exec methods fail, so code under test has to cope with the error at the point of use.
class FakeSqlite : public Fake<SqliteService> {
 public:
  using Fake::Fake;
  // The callback is never invoked, so a caller gets the error and no rows.
  Status ExecWrite(std::string_view, const Callback&) override { return Err("sqlite db is unavailable"); }
  Status ExecRead(std::string_view, const Callback&) override { return Err("sqlite db is unavailable"); }
  // Succeeds although reads and writes fail, and leaves a journal entry so that a test can check
  // that the drop was requested.
  Status DropDatabase() override {
    j_->Add("DropDatabase:" + name_);
    return Ok();
  }
};
// Acts as a docker service that is enabled but empty. Requests that change something mostly return
// Ok and keep no state, so a later list or lookup does not reflect them. Reload and ResetDocker
// are journalled in addition to the lifecycle calls.
class FakeDocker : public Fake<DockerService> {
 public:
  using Fake::Fake;
  void Reload() override { j_->Add("Reload:" + name_); }
  Status CheckEnabled() override { return Ok(); }
  Status StartDockerService() override { return Ok(); }
  Status StopDockerService() override { return Ok(); }
  Status RemoveNamespace(const std::string&) override { return Ok(); }
  Status ResetDocker() override {
    j_->Add("ResetDocker:" + name_);
    return Ok();
  }
  // The result carries an id and an error side by side. Here the id is empty and the error is set,
  // so a caller must look at the error before it uses the id.
  ContainerIdAndError CreateContainer(const OpContext&, const CreateContainerParams&) override {
    return {"", Err(I18nError("A00500", std::string(kDockerServiceNotReady)))};
  }
  Status StartContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status StopContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status RestartContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status PauseContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status ResumeContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status ForceRemoveContainer(const OpContext&, const std::string&) override { return Ok(); }
  Status RemoveContainer(const OpContext&, const std::string&) override { return Ok(); }
  // An empty list is a success, whereas asking for one container by id is an error. Code that
  // lists first and then looks up sees a consistent picture of no containers.
  Result<std::vector<ContainerInfo>> GetContainerList(const OpContext&, const std::string&, const std::string&,
                                                      bool) override {
    return std::vector<ContainerInfo>{};
  }
  Result<ContainerInfo> GetContainerInfo(const OpContext&, const std::string&, bool) override {
    return Err("no such container");
  }
  Result<std::vector<DockerImage>> GetImageList(const OpContext&, const std::vector<std::string>&) override {
    return std::vector<DockerImage>{};
  }
  // Uses the coded error for a missing image, unlike the plain text of GetContainerInfo, so
  // callers that branch on the error code can be exercised here.
  Result<DockerImage> GetImage(const OpContext&, const std::string&, const std::string&) override {
    return Err(I18nError("A00500", std::string(kDockerImageNotExist)));
  }
  // Returns at once and records no pull in progress. A CancelPullImage that follows therefore
  // still reports that the image is not being pulled.
  Status PullImage(const OpContext&, const std::string&, const std::string&, const std::string&) override {
    return Ok();
  }
  Status CancelPullImage(const OpContext&, const std::string&, const std::string&) override {
    return Err("the image not pulling");
  }
  Status RemoveImage(const OpContext&, const std::string&, const std::string&) override { return Ok(); }
  Status LoadImage(const OpContext&, const std::string&) override { return Ok(); }
  // networks, registry hosts, compose projects
  Result<std::vector<NetworkInfo>> GetNetworkList() override { return std::vector<NetworkInfo>{}; }
  Status CreateNetwork(const NetworkParams&) override { return Ok(); }
  Status RemoveNetwork(const std::string&) override { return Ok(); }
  Status SetRegistryConfig(const RegistryConfig&) override { return Ok(); }
  Status DeleteRegistryConfig(const std::string&) override { return Ok(); }
  std::vector<RegistryConfig> GetRegistryConfig() override { return {}; }
  std::vector<ComposeInfo> ComposeList(const OpContext&) override { return {}; }
  // Every create yields id 1, so two projects created in one test cannot be told apart by id. The
  // explicit uint64_t makes the literal match the value type of the Result.
  Result<uint64_t> ComposeCreate(const OpContext&, const ComposeParam&) override { return uint64_t{1}; }
  Status ComposeRecreate(const OpContext&, uint64_t) override { return Ok(); }
  Status ComposeCancel(const OpContext&, uint64_t) override { return Ok(); }
  Status ComposeStart(const OpContext&, uint64_t) override { return Ok(); }
  Status ComposeStop(const OpContext&, uint64_t) override { return Ok(); }
  Status ComposeRestart(const OpContext&, uint64_t) override { return Ok(); }
  Status ComposeDelete(const OpContext&, uint64_t, bool) override { return Ok(); }
  // The optional is engaged and holds an empty list, which a caller can distinguish from
  // std::nullopt. Any project id gets this answer, including ids that ComposeCreate did not hand
  // out.
  std::optional<std::vector<ContainerInfo>> ComposeContainerList(const OpContext&, uint64_t) override {
    return std::vector<ContainerInfo>{};
  }
  // No log stream can be opened, yet ComposeCloseLogs returns Ok, so clean-up code may call close
  // without having opened anything.
  Result<ComposeLogStream> ComposeLogs(const OpContext&, const std::string&, uint64_t) override {
    return Err(I18nError("A00500", std::string(kDockerServiceNotReady)));
  }
  Status ComposeCloseLogs(const OpContext&, const std::string&, uint64_t) override { return Ok(); }
  // shells and log streams
  Result<std::shared_ptr<ExecReader>> OpenContainerExec(const OpContext&, const std::string&, const std::string&,
                                                        const std::string&) override {
    return Err(I18nError("A00500", std::string(kDockerServiceNotReady)));
  }
  // OpenContainerExec does not succeed in this fake, so there is no shell to write to. Writing and
  // closing therefore both answer that the exec is closed.
  Result<std::shared_ptr<ExecWriter>> ExecContainer(const OpContext&, const std::string&,
                                                    const std::string&) override {
    return Err("container exec closed");
  }
  Status CloseContainerExec(const OpContext&, const std::string&, const std::string&) override {
    return Err("container exec closed");
  }
  Result<std::shared_ptr<ExecReader>> LogsContainer(const OpContext&, const std::string&,
                                                    const std::string&) override {
    return Err(I18nError("A00500", std::string(kDockerServiceNotReady)));
  }
  // Unlike CloseContainerExec, closing a log stream that was not opened counts as success.
  Status CloseLogsContainer(const OpContext&, const std::string&, const std::string&) override { return Ok(); }
};
// Models a machine without disks. Single-disk lookups, SMART, fan and partition queries return
// errors, while requests that change something return Ok and have no effect. Mount is the
// exception among the latter: it fails.
class FakeDisk : public Fake<DiskService> {
 public:
  using Fake::Fake;
  using BD = osentity::BlockDevice;
  // Succeeds with a default-built value, so listing the disks works while looking one up by name,
  // UUID, symlink or partition number fails.
  Result<osentity::LsblkInfo> GetAllDiskInfos(bool, bool) override { return osentity::LsblkInfo{}; }
  Result<std::vector<BD>> GetDiskInfos(const std::vector<std::string>&) override { return Err("no disk"); }
  Result<BD> GetDiskInfoByName(const std::string&, bool) override { return Err("no disk"); }
  Result<BD> GetDiskInfoByUUID(const std::string&, bool) override { return Err("no disk"); }
  Result<BD> GetDiskInfoByIdSymlink(const std::string&, bool) override { return Err("no disk"); }
  Result<BD> GetDiskInfoByPartNumber(const std::string&, int64_t) override { return Err("no disk"); }
  // Derives the answer from the argument without checking that the disk exists: "sda" gives
  // "ata-sda". Feeding that result to GetDiskInfoByIdSymlink still ends in "no disk".
  Result<std::string> GetDiskIdSymlink(const std::string& n) override { return "ata-" + n; }
  // Returns the device it was given, so every block device counts as its own root and no parent is
  // searched for.
  BD FindRootBDWithReverseBD(const BD& bd) override { return bd; }
  Result<osentity::HdparmInfo> GetDiskHdparmInfo(const BD&) override { return Err("no disk"); }
  // Fails for any device, which agrees with IsDeviceMounted answering false. Umount still returns
  // Ok, so clean-up paths run through without a prior mount.
  Result<std::string> Mount(const BD&) override { return Err("no mount"); }
  Status Umount(const BD&) override { return Ok(); }
  void AutoUmount(const std::string&, const std::string&) override {}
  bool IsDeviceMounted(const std::string&) override { return false; }
  Status SetDiskIdleStrategy(const osentity::DiskIdleStrategyStruct&) override { return Ok(); }
  Result<osentity::DiskIdleStrategyStruct> GetDiskIdleStrategy() override { return Err("no disk idle strategy"); }
  Status EnableSMARTSupport(const BD&) override { return Ok(); }
  Status DisableSMARTSupport(const BD&) override { return Ok(); }
  Result<osentity::SMART> GetDiskSMARTInfo(const BD&) override { return Err("no smart"); }
  Status StartSMARTSelfTest(const osentity::UserGroupNamespace&, int64_t, const BD&) override { return Ok(); }
  Result<osentity::DiskPartitions> GetDiskPartitions(const std::string&) override { return Err("no disk"); }
  Status CreatePartition(const osentity::CreatePartitionParam&) override { return Ok(); }
  Status DeletePartition(osentity::DeletePartitionParam) override { return Ok(); }
  Status Format(osentity::FormatPartitionParam) override { return Ok(); }
  Result<std::vector<osentity::FanStruct>> GetFanList() override { return Err("no fan"); }
  Result<osentity::FanStrategyStruct> GetFanStrategy(const std::string&) override { return Err("no fan"); }
  Status SetFanStrategy(const std::string&, const osentity::FanStrategyStruct&) override { return Ok(); }
  void TempCloseFan() override {}
};
// Poses as a database server that is up from the start, without any schema or connection behind
// it. Apart from the lifecycle calls, Reload is the one call it journals.
class FakeRDB : public Fake<RDBService> {
 public:
  using Fake::Fake;
  void StopServer() override {}
  void SnapshotDBData() override {}
  // Ready on the first question, so code that polls for the server does not have to wait in tests.
  bool CheckServerReady() override { return true; }
  Status CheckServerStateAndConnect() override { return Ok(); }
  Status InitializeDataDir() override { return Ok(); }
  Status EnableVectorSupport() override { return Ok(); }
  Status CreateSchema(const std::string&) override { return Ok(); }
  Status DropSchema(const std::string&) override { return Ok(); }
  // Stays false even after CreateSchema returned Ok, because no schema names are remembered. Code
  // that creates a schema when it is missing takes that branch on every run.
  bool ExistsSchema(const std::string&) override { return false; }
  Status MigrateSystemSchema() override { return Ok(); }
  Status DropTable(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  // Returns Ok without running the function it is given. Results that the function would have
  // stored in captured variables keep their earlier values, so a test must not expect them to be
  // filled. Exec behaves the same way for a user's namespace.
  Status ExecSys(const std::function<Status(db::Handle&)>&) override { return Ok(); }
  void Reload() override { j_->Add("Reload:" + name_); }
  Status Exec(const osentity::UserGroupNamespace&, const std::function<Status(db::Handle&)>&) override { return Ok(); }
  Status MigrateUserSchema(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Status MigrateUserSchemaToLatest(db::Handle&, const std::vector<std::string>&) override { return Ok(); }
};
// Holds no pools: creating, destroying and re-keying return Ok without effect, and a lookup fails
// even for a pool that was just created.
class FakeStorage : public Fake<StorageService> {
 public:
  using Fake::Fake;
  Status DestroyStoragePool(const std::vector<std::string>&) override { return Ok(); }
  Status UpdateStoragePoolSecretKey(const std::string&) override { return Ok(); }
  void Reload() override { j_->Add("Reload:" + name_); }
  bool IsDiskInStoragePool(const osentity::BlockDevice&, bool) override { return false; }
  std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace() override { return {}; }
  // The error names the pool asked for, so a test can tell which lookup failed: "tank" gives "no
  // pool tank". The flag is ignored.
  Result<osentity::StoragePoolDO> GetStoragePool(bool, const std::string& n) override { return Err("no pool " + n); }
  Status CreateStoragePool(const osentity::CreateStoragePoolParam&) override { return Ok(); }
};
class FakeSystem : public Fake<SystemService> {
 public:
  using Fake::Fake;
  // Drops the callback, so a registered listener gets no device event from this fake.
  void UdevRegister(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
};
// Answers of an empty user service: no accounts, nothing stored, every change Ok.
class UserStubs : public UserService {
 public:
  // Accepts any device with a default-built response, so a successful result carries no real
  // device data. RenewToken and ValidateToken answer the same way for any token.
  Result<osentity::LoginDeviceResp> AuthDevice(const osentity::AuthDeviceParam&) override { return osentity::LoginDeviceResp{}; }
  Status ChangePrimaryDevice(const osentity::ChangePrimaryDeviceParam&) override { return Ok(); }
  // Every user name and password pair passes, including names that ListUsername does not report.
  Status CheckPwd(const std::string&, const std::string&) override { return Ok(); }
  // The two values fill the response by position, so the order of the fields in
  // CheckSpacePinCodeResp decides which one is false and which one is true.
  osentity::CheckSpacePinCodeResp CheckSpacePinCode(const osentity::SpacePinCodeParam&) override { return {false, true}; }
  Status Close(const osentity::CheckPwdParam&) override { return Ok(); }
  Status DeleteDevice(const osentity::UserDeviceParam&) override { return Ok(); }
  Status ExpireToken(const osentity::DeviceToken&) override { return Ok(); }
  std::vector<osentity::UserLoginDeviceResp> GetLoginDevices(const std::string&) override { return {}; }
  std::vector<osentity::DeviceToken> GetLoginTokens(const std::string&) override { return {}; }
  // The plain zero value for any namespace. It is independent of FakePermission, which grants
  // every check it is asked about.
  osconst::VFSPerm GetUserGroupSpacePerm(const osentity::UserGroupNamespace&) override { return 0; }
  osentity::UserSettings GetUserSettings() override { return {true}; }
  std::optional<osentity::UserSpaceInfo> GetUserSpaceInfo(const osentity::UserGroupNamespace&) override { return std::nullopt; }
  bool IsPrimaryDevice(const std::string&, const std::string&) override { return false; }
  std::vector<osentity::UserGroupSpacePerm> ListGroupSpacePerm(const osentity::UserGroupNamespace&) override { return {}; }
  std::vector<osentity::UserInfo> ListUser() override { return {}; }
  // Hands back the spaces it was given, unfiltered and in the same order. A test can thus control
  // the outcome through its argument, although the service itself stores none.
  std::vector<osentity::GroupStorageSpaceInfo> ListUserGroupSpace(
      const std::string&, const std::vector<osentity::GroupStorageSpaceInfo>& s) override { return s; }
  std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() override { return {}; }
  std::vector<std::string> ListUsername() override { return {}; }
  // Login succeeds for any credentials with a default-built result, so code behind a login can be
  // reached without creating an account.
  Result<LoginResult> Login(const osentity::LoginParam&) override { return LoginResult{}; }
  Status Logout(const osentity::DeviceToken&) override { return Ok(); }
  restjson::PagingData<LoginHistoryEntry> PageGetLoginHistory(const std::string&, const restjson::Pagination&) override { return {}; }
  // This is a success that holds false, not an error. Callers have to check both the Result and
  // the bool inside it; code that tests the Result alone takes the success path. Register and
  // ResetPwd answer alike.
  Result<bool> Passwd(const osentity::PasswdParam&) override { return false; }
  Result<bool> Register(const osentity::RegisterParam&) override { return false; }
  Status RemoveGroupSpacePerm(const osentity::UserGroupNamespace&) override { return Ok(); }
  Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam&) override { return osentity::LoginDeviceResp{}; }
  Result<bool> ResetPwd(const osentity::ResetPwdParam&) override { return false; }
  Status ResetSpacePinCode(const osentity::ResetPinCodeParam&) override { return Ok(); }
  Result<std::vector<osentity::DeviceToken>> RevokeDevice(const osentity::UserDeviceParam&) override { return std::vector<osentity::DeviceToken>{}; }
  // Finds nobody for any search, in line with the empty lists from ListUser and ListUsername.
  std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam&) override { return std::nullopt; }
  Status SetGroupSpacePerm(const osentity::UserGroupNamespace&, const std::vector<osentity::UserGroupSpacePerm>&) override { return Ok(); }
  Status SetSpacePinCode(const osentity::SpacePinCodeParam&) override { return Ok(); }
  Status SetUserSettings(const osentity::UserSettings&) override { return Ok(); }
  Status SetUserSpaceInfo(const osentity::UserSpaceInfo&) override { return Ok(); }
  Status TransferAdminUser(const std::string&) override { return Ok(); }
  Status UpdateDeviceName(const osentity::UpdateDeviceNameParam&) override { return Ok(); }
  Status UpdateReservedInfo(const osentity::ReservedInfoParam&) override { return Ok(); }
  Status UpdateSpacePinCode(const osentity::UpdatePinCodeParam&) override { return Ok(); }
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken&) override { return osentity::LoginDeviceResp{}; }
};
// Joins the journalled lifecycle with the canned answers. UserStubs leaves Check, Init and Destroy
// undefined, and Fake supplies them through its Base parameter, so no further code is needed here.
class FakeUser : public Fake<UserStubs> {
 public:
  using Fake::Fake;
};
// A user service without a journal that lists the names it is given.
class UserList : public UserStubs {
 public:
  // Public and without a lock: set it before other threads can call ListUsername, and do not
  // change it while they may.
  std::vector<std::string> names;
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  // Returns a copy, so a caller may keep or edit its list without touching the one the test set
  // up.
  std::vector<std::string> ListUsername() override { return names; }
};
// Every resource open, nothing stored.
class FakePermission : public Fake<PermissionService> {
 public:
  using Fake::Fake;
  Status DeleteResourcePermission(const std::string&, const std::string&) override { return Ok(); }
  // No entry exists for any resource, yet VerifyUserPermission still grants access. Code that
  // treats a missing entry as closed and code that asks for verification therefore reach different
  // outcomes with this fake.
  std::optional<osentity::ResourcePermission> GetResourcePermission(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // Empty although every user passes VerifyUserPermission, since no grants are stored from which a
  // list could be built.
  std::vector<std::string> GetUsersWithPermission(const std::string&, const std::string&) override { return {}; }
  std::vector<osentity::ResourcePermission> ListResourcePermission() override { return {}; }
  Status UpsertResourcePermission(const osentity::ResourcePermission&) override { return Ok(); }
  // True for any user, resource and permission, so a test of a refused access needs a subclass
  // that overrides this.
  bool VerifyUserPermission(const std::string&, const std::string&, const std::string&) override { return true; }
};
// Answers as a store in which no value is ever set: writes are accepted and dropped, and reads
// fall back to the caller's default. Tests that need to read back what was written use MemSetting
// instead.
class FakeSetting : public Fake<SettingService> {
 public:
  using Fake::Fake;
  // The Result is a success that holds an empty optional, meaning "not set". Callers have to keep
  // this apart from an error Result.
  Result<std::optional<nlohmann::json>> GetSetting(const std::string&, const std::string&) override {
    return std::optional<nlohmann::json>{};
  }
  // Returns the caller's own default, even after a SetSetting for the same key.
  Result<nlohmann::json> GetSettingDefault(const std::string&, const std::string&, const nlohmann::json& d) override {
    return d;
  }
  Status SetSetting(const std::string&, const std::string&, const nlohmann::json&) override { return Ok(); }
};
// A settings store in memory: GetSetting and GetSettingDefault find what SetSetting stored.
class MemSetting : public FakeSetting {
 public:
  // Takes a fixed name and a journal of its own, so its lifecycle calls do not appear in a journal
  // that the test shares among other fakes.
  MemSetting() : FakeSetting("setting", std::make_shared<Journal>()) {}
  Result<std::optional<nlohmann::json>> GetSetting(const std::string& g, const std::string& k) override {
    std::lock_guard l(mu_);
    // Group and key are joined by a slash into one map key: group "net" and key "dns" are found
    // under "net/dns". Every method that reads or writes a single value must build the key in the
    // same way, or stored values would not be found.
    auto it = values_.find(g + "/" + k);
    if (it == values_.end()) return std::optional<nlohmann::json>();
    // The value is copied while the lock is held, so the caller's result stays valid after a later
    // SetSetting or Clear. A stored JSON null comes back as an engaged optional that holds null,
    // not as an empty one.
    return std::optional<nlohmann::json>(it->second);
  }
  Result<nlohmann::json> GetSettingDefault(const std::string& g, const std::string& k,
                                           const nlohmann::json& d) override {
    std::lock_guard l(mu_);
    auto it = values_.find(g + "/" + k);
    // The default applies when the key is absent. A stored JSON null counts as present and is
    // returned in place of the default.
    return it == values_.end() ? d : it->second;
  }
  Status SetSetting(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    std::lock_guard l(mu_);
    // Inserts the key or replaces its value, so after two writes to one key the second one is read
    // back.
    values_[g + "/" + k] = v;
    return Ok();
  }
  // Tells a stored JSON null from a missing key, which Value cannot do because it returns null for
  // both.
  bool Has(const std::string& g, const std::string& k) {
    std::lock_guard l(mu_);
    return values_.count(g + "/" + k) > 0;
  }
  // The stored value, null when there is none.
  nlohmann::json Value(const std::string& g, const std::string& k) {
    std::lock_guard l(mu_);
    auto it = values_.find(g + "/" + k);
    // A default-built json is null, so a test may compare the result directly without first
    // checking that the key exists.
    return it == values_.end() ? nlohmann::json() : it->second;
  }
  bool Empty() {
    std::lock_guard l(mu_);
    return values_.empty();
  }
  // Afterwards the store acts as if newly built: GetSetting finds no value and GetSettingDefault
  // returns the caller's default again.
  void Clear() {
    std::lock_guard l(mu_);
    values_.clear();
  }

 private:
  // Guards values_, because the code under test may use the settings from several threads. It is
  // not recursive, so a method that holds it must not call another method of this class that locks
  // it.
  std::mutex mu_;
  std::map<std::string, nlohmann::json> values_;
};
// Discards file events and watcher requests. The metadata jobs (restore, refresh and self-test)
// are journalled, so a test can check that they were triggered and where they fall in the order of
// other calls.
class FakeFSEvent : public Fake<FSEventService> {
 public:
  using Fake::Fake;
  void AddDirWatcher(const osentity::UserGroupNamespace&, const std::string&, const std::string&) override {}
  void RemoveDirWatcher(const osentity::UserGroupNamespace&, const std::string&, const std::string&) override {}
  // Accepts the event and drops it; no watcher or subscriber hears of it.
  Status PublishRaw(const RawFileEvent&) override { return Ok(); }
  void ReloadEvent() override {}
  void CleanUpOldAppEvents() override {}
  void ExecSpreadEvent(const osentity::UserGroupNamespace&, uint64_t) override {}
  void NewAppSpreadEvent(osentity::FileEvent) override {}
  // The entry holds the service name but neither the namespace nor the parameters, so a test can
  // count restores but cannot tell which space was restored.
  Status RestoreMeta(const osentity::UserGroupNamespace&, const osentity::RestoreMetaParam&) override {
    j_->Add("RestoreMeta:" + name_);
    return Ok();
  }
  void CheckAndRefreshAllMeta() override { j_->Add("CheckAndRefreshAllMeta:" + name_); }
  Status RunMetaSelfTest() override {
    j_->Add("RunMetaSelfTest:" + name_);
    return Ok();
  }
};
// Has no sync spaces. Adding or modifying one returns Ok, but ListSyncSpace stays empty and
// GetSyncSpaceInfo keeps returning std::nullopt.
class FakeFileSync : public Fake<FileSyncService> {
 public:
  using Fake::Fake;
  Status AddSyncSpace(const osentity::UserGroupNamespace&, const osentity::SyncSpaceParam&) override { return Ok(); }
  Status RemoveSyncSpace(const osentity::UserGroupNamespace&, uint64_t) override { return Ok(); }
  Status ModifySyncSpace(const osentity::UserGroupNamespace&, const osentity::SyncSpaceParam&) override { return Ok(); }
  std::vector<osentity::SyncSpaceInfo> ListSyncSpace(const osentity::UserGroupNamespace&) override { return {}; }
  std::optional<osentity::SyncSpaceInfo> GetSyncSpaceInfo(const osentity::UserGroupNamespace&, uint64_t) override {
    return std::nullopt;
  }
  std::optional<osentity::SyncTraceInfo> GetSyncSpaceTrace(const osentity::UserGroupNamespace&, uint64_t,
                                                           const std::string&) override {
    return std::nullopt;
  }
  // The batch function is not called, so a caller that collects traces ends up with none and gets
  // no final empty batch either.
  void ListSyncSpaceTrace(const osentity::UserGroupNamespace&, uint64_t, const SyncTraceBatchFn&) override {}
  SyncHistoryPage ListSyncSpaceHistory(const osentity::UserGroupNamespace&, uint64_t,
                                       const restjson::Pagination&) override {
    return {0, {}};
  }
};
// Has no connections, but does keep a real table of message handlers. A test lets the code under
// test register its handlers, fetches one through Handler, and calls it directly in place of a
// message from the network.
class FakeWebsocket : public Fake<WebsocketService> {
 public:
  using Fake::Fake;
  // Journalled separately from Init, so a test can check at which point of the start-up the
  // listener is opened.
  Status StartListener() override {
    j_->Add("StartListener:" + name_);
    return Ok();
  }
  Status CloseDeviceConns(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Result<WsConns> GetAllConns() override { return WsConns{}; }
  Result<WsConns> GetDeviceConns(const std::string&) override { return WsConns{}; }
  Result<std::vector<std::string>> GetOnlineUserDevices(const std::string&) override { return std::vector<std::string>{}; }
  Result<WsConns> GetUserConns(const std::string&) override { return WsConns{}; }
  Result<WsConns> GetUserGroupNamespaceConns(const osentity::UserGroupNamespace&) override { return WsConns{}; }
  Result<WsConns> GetUserGroupNamespaceDeviceConns(const std::string&, const osentity::UserGroupNamespace&) override {
    return WsConns{};
  }
  void RegisterHandler(const std::string& method, WSHandlerFunc fn) override {
    std::lock_guard l(handlers_mu_);
    // A second registration for the same method replaces the first, so one handler per method
    // remains.
    handlers_[method] = std::move(fn);
  }
  void UnregisterHandler(const std::string& method) override {
    std::lock_guard l(handlers_mu_);
    // Removing a method that was not registered does nothing.
    handlers_.erase(method);
  }
  // The handler registered for a method (empty when none).
  WSHandlerFunc Handler(const std::string& method) {
    std::lock_guard l(handlers_mu_);
    auto it = handlers_.find(method);
    // Returns a copy, so the test runs the handler after the lock is released, and the handler may
    // itself register or unregister methods without a deadlock. An empty result has to be checked
    // for before it is called.
    return it == handlers_.end() ? WSHandlerFunc{} : it->second;
  }

 private:
  // Guards handlers_, since registration may come from service threads while a test looks a
  // handler up.
  std::mutex handlers_mu_;
  std::map<std::string, WSHandlerFunc> handlers_;
};
// Snapshots are neither stored nor checked: creating, destroying and rolling back return Ok for
// any names, and the list stays empty.
class FakeSnapshot : public Fake<SnapshotService> {
 public:
  using Fake::Fake;
  Status CreateSnapshot(const std::string&, const std::string&, bool) override { return Ok(); }
  Status DestroySnapshot(const std::string&, const std::string&, bool) override { return Ok(); }
  std::vector<osentity::DatasetInfo> ListSnapshot(const std::string&, bool) override { return {}; }
  Status RollbackSnapshot(const std::string&, const std::string&) override { return Ok(); }
  // Returns Ok without calling the visitor, which a caller sees as two snapshots without
  // differences. The stop token is not looked at, since there is no work to interrupt.
  Status DiffSnapshot(std::stop_token, const std::string&, const std::string&, const std::string&,
                      const std::function<bool(const SnapshotDiffInfo&)>&) override {
    return Ok();
  }
};
// Published notices are dropped, so reading them back gives empty results. A test that must see
// what was sent needs a subclass that overrides the publish methods.
class FakeNotification : public Fake<NotificationService> {
 public:
  using Fake::Fake;
  Status Clear(const osentity::UserGroupNamespace&, const std::string&, const std::vector<std::string>&) override {
    return Ok();
  }
  Status ClearAll(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Result<std::vector<StoredNotice>> NotifyLatestN(const osentity::UserGroupNamespace&, const std::string&,
                                                  int64_t) override {
    return std::vector<StoredNotice>{};
  }
  // A zero and an empty list for whatever page is asked for, so code that walks through pages has
  // nothing to fetch.
  std::pair<int64_t, std::vector<StoredNotice>> NotifyPageGet(const osentity::UserGroupNamespace&, const std::string&,
                                                              const restjson::Pagination&) override {
    return {0, {}};
  }
  Status PublishToAll(const osentity::CommonNotify&) override { return Ok(); }
  Status PublishToDevice(const std::string&, const osentity::CommonNotify&) override { return Ok(); }
  Status PublishToUGN(const osentity::UserGroupNamespace&, const osentity::CommonNotify&) override { return Ok(); }
  Status PublishToUNDevice(const osentity::UserGroupNamespace&, const std::string&,
                           const osentity::CommonNotify&) override {
    return Ok();
  }
  Status PublishToUser(const std::string&, const osentity::CommonNotify&) override { return Ok(); }
  Status Read(const osentity::UserGroupNamespace&, const std::string&, const std::vector<std::string>&) override {
    return Ok();
  }
  Status ReadAll(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
};
// Both Prometheus queries fail with a text saying that the collector failed to initialise,
// independently of the status that Init returned.
class FakeMonitor : public Fake<MonitorService> {
 public:
  using Fake::Fake;
  Result<std::string> PrometheusQuery(const std::string&, TimePoint, std::chrono::milliseconds) override {
    return Err("收集器初始化失败");
  }
  Result<std::string> PrometheusRangeQuery(const std::string&, TimePoint, TimePoint, std::chrono::milliseconds,
                                           std::chrono::milliseconds) override {
    return Err("收集器初始化失败");
  }
  // No rule list at all, which a caller can tell apart from an engaged but empty one.
  std::optional<std::vector<promrules::Rule>> PrometheusRules() const override { return std::nullopt; }
};
// Knows no apps, robots or events. Installing, updating and registering return Ok but leave
// nothing behind, so the lists and lookups stay empty afterwards.
class FakeMiniApp : public Fake<MiniAppService> {
 public:
  using Fake::Fake;
  Status AddAppUser(const std::vector<osentity::AppUserInfo>&) override { return Ok(); }
  Status DeleteAppUser(const std::string&) override { return Ok(); }
  Status DeleteAppUser2(const std::string&, const std::string&) override { return Ok(); }
  std::optional<osentity::AppEventInfo> GetAppEvent(const std::string&, int64_t, const std::string&) override {
    return std::nullopt;
  }
  std::vector<osentity::AppEventInfo> GetAppEventList() override { return {}; }
  std::optional<osentity::AppInfo> GetAppInfo(const std::string&) override { return std::nullopt; }
  std::vector<osentity::AppMessageRobotInfo> GetAppMessageRobotInfo(const osentity::UserGroupNamespace&,
                                                                    const osentity::GetMessageRobotParam&) override {
    return {};
  }
  std::vector<osentity::AppInfo> GetInstalledAppList(const osentity::UserGroupNamespace&) override { return {}; }
  std::optional<osentity::AppInfo> GetNormalAppInfoByJson(const std::string&) override { return std::nullopt; }
  std::vector<osentity::AppInfo> GetPresetAppList() override { return {}; }
  std::vector<osentity::AppInfo> GetNormalAppList() override { return {}; }
  std::vector<osentity::UserAppEventInfo> GetUserAppEvent(const osentity::UserGroupNamespace&, int64_t,
                                                          const std::vector<std::string>&,
                                                          const std::string&) override {
    return {};
  }
  std::optional<osentity::UserAppEventConfig> GetUserAppEventConfig(const osentity::UserGroupNamespace&,
                                                                    const std::string&) override {
    return std::nullopt;
  }
  Status InstallApp(const osentity::AppInfo&, bool) override { return Ok(); }
  Status RegisterAppEvent(const std::string&, const std::vector<osentity::PreferOptions>&) override { return Ok(); }
  // The message handler is discarded, so it is not called later by this fake.
  Status RegisterAppMessageRobot(const std::string&, const osentity::MessageHandler&) override { return Ok(); }
  Status SetUserAppEventConfig(const osentity::UserGroupNamespace&, const osentity::UserAppEventConfig&) override {
    return Ok();
  }
  Status UninstallApp(const std::string&) override { return Ok(); }
  Status UpdateApp(const osentity::AppInfo&) override { return Ok(); }
};
// Network changes return Ok without touching the host, and queries return default-built or empty
// values. The status answers are fixed and do not follow the enable and disable calls.
class FakeNetwork : public Fake<NetworkService> {
 public:
  using Fake::Fake;
  Status AddMDNSService(const osentity::MDNSInfo&) override { return Ok(); }
  // Succeeds for any interface name, even one that does not exist, with a default-built value.
  // This differs from FakeDisk, where an unknown name is an error.
  Result<osentity::NetInterface> GetNetInterface(const std::string&) override { return osentity::NetInterface{}; }
  Result<osentity::NetworkConfig> GetNetInterfaces() override { return osentity::NetworkConfig{}; }
  Status ApplyNetInterface(const osentity::NetInterface&) override { return Ok(); }
  Status ApplyNetInterfaces(const osentity::NetworkConfig&) override { return Ok(); }
  Result<std::vector<osentity::EthernetDeviceInfo>> GetNetworkInfo() override {
    return std::vector<osentity::EthernetDeviceInfo>{};
  }
  Status InitIptables() override { return Ok(); }
  std::vector<osentity::PortsReqEntity> GetAllowPorts() override { return {}; }
  Status AllowPorts(const std::vector<osentity::PortsReqEntity>&, bool, bool) override { return Ok(); }
  Status DisablePorts(const std::vector<int64_t>&, bool, bool) override { return Ok(); }
  Status InitNetInterfaces() override { return Ok(); }
  Status RestartNetWork() override { return Ok(); }
  Status ResetNetwork(bool) override { return Ok(); }
  void ExportSNWlanIP(bool) override {}
  Status InitFrp() override { return Ok(); }
  Status EnableFrp() override { return Ok(); }
  Status DisableFrp() override { return Ok(); }
  Status RefreshFrp(bool) override { return Ok(); }
  // Remains true after DisableFrp, as does IfFrpEnabled, while GetFrpURLs is empty. Code that
  // expects a URL whenever the status is true has to cope with having none.
  bool StatusFrp() override { return true; }
  bool IfFrpEnabled() override { return true; }
  std::vector<qovr::FrpURL> GetFrpURLs() override { return {}; }
  std::vector<osentity::DeviceClusterInfoList> GetFrpNodeList() override { return {}; }
  Result<osentity::DeviceClusterStrategy> GetFrpNodeStrategy() override { return osentity::DeviceClusterStrategy{}; }
  Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy&, bool) override { return Ok(); }
  Status InitDDNS() override { return Ok(); }
  std::pair<bool, std::string> DDNSStatus() override { return {false, ""}; }
  // A success with an empty string, so a caller that needs content has to check for emptiness as
  // well as for an error.
  Result<std::string> GetDDNSOpenvpnUserConf(const std::string&, const std::string&) override { return std::string(); }
  Status HskDDNSEnable() override { return Ok(); }
  Result<std::string> HskDDNSGetSN() override { return std::string(); }
  Status EnableFrpP2P() override { return Ok(); }
  Status DisableFrpP2P() override { return Ok(); }
  // Remains false after EnableFrpP2P returned Ok.
  bool StatusFrpP2P() override { return false; }
};
// Reports a file system on which no write is going on, and gives out one session chosen by the
// test. Until SetSession is called with a session, requests with valid names fail.
class FakeTvlFS : public Fake<TvlFSService> {
 public:
  using Fake::Fake;
  Status AddFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  Status DeleteFSEventMonitor(const osentity::UserGroupNamespace&, const std::string&) override { return Ok(); }
  void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>&) override {}
  // The write is not recorded, so WritingCounter stays 0 and CheckFileWriting stays false after
  // it.
  void TriggerFileWrite(uint32_t, uint64_t, bool) override {}
  bool CheckFileWriting(uint32_t, uint64_t) override { return false; }
  bool WaitFileWriteFinish(uint32_t, uint64_t) override { return true; }
  int64_t WritingCounter() const override { return 0; }
  // Returns at once whatever the timeout, because no writes are tracked that it could wait for.
  // WaitFileWriteFinish does the same for a single file.
  bool WaitWriteIdle(std::chrono::milliseconds) const override { return true; }
  // Validates the names as the pool file system does, then hands out `session`;
  // without one: "no pool file system in this fake".
  Result<std::shared_ptr<vfs::Session>> GetSession(const osentity::UserGroupNamespace& ugn,
                                                   const std::string& pool) const override {
    // Names are checked before the session is looked at, so a bad name gives its validation error
    // even when no session has been set. The error is passed on unchanged, which lets tests check
    // the validator's own message.
    if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) return std::unexpected(st.error());
    // An empty pool name is allowed and skips the validation; a non-empty one must pass it.
    if (!pool.empty()) {
      if (auto st = osentity::ValidatePoolName(pool); !st) return std::unexpected(st.error());
    }
    // Taken after the name checks, which need no shared state, and held just for reading the
    // pointer.
    std::lock_guard l(session_mu_);
    if (!session_) return std::unexpected(Error("no pool file system in this fake"));
    // Every valid namespace and pool gets the same session. Callers share ownership, so one who
    // already holds it keeps it after SetSession puts another in its place.
    return session_;
  }
  // The identity headers trimmed (the pool as it is), then GetSession.
  Result<std::shared_ptr<vfs::Session>> GetSessionFromHeaders(std::string_view username, std::string_view group,
                                                              std::string_view ns,
                                                              std::string_view pool) const override {
    // Builds owned strings from the views, so the header buffers need to last no longer than this
    // call. GetSession then applies its checks to the trimmed names.
    osentity::UserGroupNamespace ugn;
    ugn.Username = std::string(sutils::TrimSpace(username));
    ugn.GroupName = std::string(sutils::TrimSpace(group));
    ugn.Namespace = std::string(sutils::TrimSpace(ns));
    // The pool goes on untrimmed: " tank" reaches the validation with its leading space, and a
    // pool of blanks does not count as empty.
    return GetSession(ugn, std::string(pool));
  }
  // The session every space gets (null: none).
  void SetSession(std::shared_ptr<vfs::Session> s) {
    // May be called while other threads ask for sessions; they get either the old one or the new
    // one. Passing null makes later requests fail again.
    std::lock_guard l(session_mu_);
    session_ = std::move(s);
  }

 private:
  // Mutable because GetSession is const and still has to lock it.
  mutable std::mutex session_mu_;
  std::shared_ptr<vfs::Session> session_;
};
// Every media probe fails, while transcoding tasks and cache cleaning are accepted and do nothing.
class FakeCodec : public Fake<CodecService> {
 public:
  using Fake::Fake;
  Result<osentity::FFProbeInfo> GetVideoInfo(const vfs::Session&, const std::string&) override {
    return std::unexpected(Error("no media in this fake"));
  }
  Result<osentity::MediaInfo> GetStreamList(const vfs::Session&, const std::string&) override {
    return std::unexpected(Error("no media in this fake"));
  }
  Status AddTranscodingTask(const osentity::PlayParam&) override { return Ok(); }
  // Empty even after AddTranscodingTask returned Ok, since no file is produced.
  std::string GetTranscodingFile(const osentity::PlayParam&) override { return ""; }
  Status CleanCache(const vfs::Session&, const std::vector<std::string>&) override { return Ok(); }
};
// There is no broker behind this fake: published messages are dropped and reported as sent. Code
// under test should not expect a subscriber to receive them.
class FakeMessage : public Fake<MessageService> {
 public:
  using Fake::Fake;
  // A default-built handle without a connection made by this fake. GetJetStream returns its own
  // default-built value in the same way.
  natsasync::Connection GetNatsConn() override { return {}; }
  natsasync::JetStream GetJetStream() override { return {}; }
  // Null, so code that uses the bus has to check the pointer before it calls through it.
  std::shared_ptr<natsasync::AsyncHandler> GetAsyncBus() override { return nullptr; }
  Status Publish(const std::string&, const nlohmann::json&) override { return Ok(); }
  // The acknowledgement is default-built, so its fields say nothing about the message that was
  // passed in.
  Result<natsasync::PubAck> JetStreamPublish(const std::string&, const std::string&) override { return natsasync::PubAck{}; }
  Status JetStreamPublishAsync(const std::string&, const std::string&) override { return Ok(); }
  Status ResetNats() override { return Ok(); }
};

// A provider table of fakes for all 21 slots, each with the start-up policy of the
// service's own table. options(name) gives each fake its options; every factory call
// is journalled as "Make:<name>".
inline Providers FakeProviders(std::shared_ptr<Journal> j,
                               std::function<FakeOptions(const std::string&)> options = {}) {
  // Without an options function every fake gets the defaults; the test is needed because calling
  // an empty std::function throws. The function is captured by copy, since the factories that use
  // it outlive this call.
  auto opt = [options](const std::string& n) { return options ? options(n) : FakeOptions{}; };
  // F appears in no parameter and so cannot be deduced, which is why the rows below name it
  // through "make.template operator()<F>". The name is kept as a bare pointer, so it must point to
  // text that outlives the table, as the string literals below do.
  auto make = [j, opt]<class F>(const char* name) {
    // The Building argument is ignored, so a fake does not reach for other services while it is
    // made, and the order of creation cannot make a factory fail here.
    return [j, opt, name](const Building&) {
      // Written before the options are asked for and the fake is built, so "Make:disk" comes ahead
      // of that fake's own entries and is present even if the options function throws.
      j->Add(std::string("Make:") + name);
      // Each call builds a new object and asks for its options at that moment, not when the table
      // is set up. An options function may thus answer differently for a second build of the same
      // service.
      return std::make_shared<F>(name, j, opt(name));
    };
  };
  // Each fake keeps the start-up policy of its slot in the service's own table.
  const Providers& d = DefaultProviders();
  // Each row pairs the factory of a fake with the start-up policy of the same slot. The slot, the
  // name string and the policy must agree: the name is what tests see in the journal and what the
  // options function receives, so a mismatch would misdirect both.
  Providers p;
  p.monitor = {make.template operator()<FakeMonitor>("monitor"), d.monitor.start};
  p.sqlite = {make.template operator()<FakeSqlite>("sqlite"), d.sqlite.start};
  p.websocket = {make.template operator()<FakeWebsocket>("websocket"), d.websocket.start};
  // Uses the store that forgets its writes. A test that has to read settings back can put a
  // factory for MemSetting into this slot of the returned table.
  p.setting = {make.template operator()<FakeSetting>("setting"), d.setting.start};
  p.user = {make.template operator()<FakeUser>("user"), d.user.start};
  p.notification = {make.template operator()<FakeNotification>("notification"), d.notification.start};
  p.snapshot = {make.template operator()<FakeSnapshot>("snapshot"), d.snapshot.start};
  p.rdb = {make.template operator()<FakeRDB>("rdb"), d.rdb.start};
  p.message = {make.template operator()<FakeMessage>("message"), d.message.start};
  // The fake starts without a session, so a test must call SetSession on the built object before
  // code under test can open files.
  p.tvlfs = {make.template operator()<FakeTvlFS>("tvlfs"), d.tvlfs.start};
  p.disk = {make.template operator()<FakeDisk>("disk"), d.disk.start};
  p.permission = {make.template operator()<FakePermission>("permission"), d.permission.start};
  p.system = {make.template operator()<FakeSystem>("system"), d.system.start};
  p.storage = {make.template operator()<FakeStorage>("storage"), d.storage.start};
  p.docker = {make.template operator()<FakeDocker>("docker"), d.docker.start};
  // Names with two words use an underscore, here and in the journal: "Make:mini_app",
  // "Init:mini_app".
  p.mini_app = {make.template operator()<FakeMiniApp>("mini_app"), d.mini_app.start};
  p.network = {make.template operator()<FakeNetwork>("network"), d.network.start};
  p.codec = {make.template operator()<FakeCodec>("codec"), d.codec.start};
  // The base template is used directly, since the three lifecycle methods are enough to make this
  // service concrete. If its interface gains a pure virtual method, this row stops compiling and
  // needs a fake class of its own.
  p.download = {make.template operator()<Fake<DownloadService>>("download"), d.download.start};
  p.fs_event = {make.template operator()<FakeFSEvent>("fs_event"), d.fs_event.start};
  p.file_sync = {make.template operator()<FakeFileSync>("file_sync"), d.file_sync.start};
  // Returned by value, so a test can replace single slots in its own copy without affecting the
  // default table or other tests.
  return p;
}

}  // namespace tvl::osservice::fakes
