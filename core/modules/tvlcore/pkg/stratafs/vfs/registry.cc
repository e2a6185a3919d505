/*
 * Turns mount records into live, registered mounts and takes them down again. LoadFromConfig is
 * the centre: it fixes the owner, looks for a registered mount, otherwise builds a backend through
 * FindTvfs, assembles it and enters it in the mount map, then saves and announces it. The UFI
 * functions and Init go through it too. Assembling, saving and publishing run without the registry
 * lock, so a load looks the key up again once the backend has named its uuid, and the map
 * insertion settles races. Factory, registry and count of unsent events have separate mutexes.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

#include <condition_variable>

#include "common/concurrent/safe_go.h"
#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/googledrive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/disk/disk.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/usb/usb.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/sandbox/sandbox.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/trash/trash.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/zfs-snapshot/snapshot.h"

namespace tvl::stratafs::vfs {
namespace {

// The transparent comparator lets FindTvfs look up a string_view without building a string. This
// mutex is separate from the registry's, so making a backend never waits for the mount map.
struct Factory {
  std::mutex mu;
  std::map<std::string, Backend, std::less<>> types;
};

// The function-local static is built once even when several threads arrive together. It is a
// pointer that is not deleted, so no destructor pulls the table away from threads still running at
// exit.
Factory& TheFactory() {
  static Factory* f = [] {
    auto* f = new Factory();  // kept until exit
    // One line per backend type.
    f->types[std::string(ufi::kPoolMeta)] = {[] { return fs::FSPtr(std::make_shared<tarvelle::TarvelleMeta>()); },
                                             PoolPreHook};
    f->types[std::string(ufi::kPoolRaw)] = {[] { return fs::FSPtr(std::make_shared<tarvelle::TarvelleRaw>()); },
                                            PoolPreHook};
    f->types[std::string(ufi::kPoolTrash)] = {[] { return fs::FSPtr(std::make_shared<tarvelle::TarvelleTrash>()); },
                                              PoolPreHook};
    f->types[std::string(ufi::kPoolSandbox)] = {[] { return fs::FSPtr(std::make_shared<tarvelle::Sandbox>()); },
                                                PoolPreHook};
    f->types[std::string(ufi::kPoolSnapshot)] = {[] { return fs::FSPtr(std::make_shared<tarvelle::ZFSSnapshot>()); },
                                                 PoolPreHook};
    // Types without a hook are assembled with the configuration the record already carries.
    f->types[std::string(ufi::kUSB)] = {[] { return fs::FSPtr(std::make_shared<usb::USBFS>()); }, nullptr};
    f->types[std::string(ufi::kRawDisk)] = {[] { return fs::FSPtr(std::make_shared<disk::DiskFS>()); }, nullptr};
    f->types[std::string(ufi::kSMBClient)] = {[] { return fs::FSPtr(std::make_shared<samba::Samba>()); }, nullptr};
    f->types[std::string(ufi::kGoogleDrive)] = {
        [] { return fs::FSPtr(std::make_shared<googledrive::GoogleDrive>()); }, nullptr};
    f->types[std::string(alipan::kStorageType)] = {[] { return fs::FSPtr(std::make_shared<alipan::Alipan>()); }, nullptr};
    f->types[std::string(baidu::kStorageType)] = {[] { return fs::FSPtr(std::make_shared<baidu::Baiduyun>()); }, nullptr};
    return f;
  }();
  return *f;
}

// `mu` guards both the mounts and the environment. It is not recursive, so code that runs under it
// must not call back into registry functions that lock it.
struct Registry {
  std::mutex mu;
  std::map<RegistryKey, VFSPtr> mounts;
  RegistryEnv env;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // kept until exit
  return *r;
}

// The function is copied under the lock and called after its release, so a replacement may take
// its time or use the registry itself without a deadlock.
int SystemMode() {
  auto& r = TheRegistry();
  std::function<int()> f;
  {
    std::lock_guard lk(r.mu);
    f = r.env.system_mode;
  }
  if (f) return f();
  auto m = osentity::GetSystemMode();
  return m ? static_cast<int>(*m) : 0;
}

RegistryKey KeyOf(const osentity::UserGroupNamespace& ugn, std::string_view type, std::string_view uuid) {
  return RegistryKey{configs::OwnerKey(ugn), std::string(type), std::string(uuid)};
}

// Checks that a uuid is a single plain name: "a/b" and ".." fail. The empty string passes, because
// a login record has no uuid yet; LoadFromConfig tests the backend's final uuid for emptiness
// separately.
bool PlainUUID(std::string_view u) {
  return u != "." && u != ".." && u.find('/') == std::string_view::npos && u.find('\0') == std::string_view::npos &&
         u.size() <= 255;
}

// Needs `rec.UGN` set for a type that is not shared, since it is dereferenced there. Mounting
// addresses the owner triple and unmounting the user name; a shared type goes to all clients
// whatever the flag says. A failed send is logged and does not undo the mount or unmount.
void Notice(const VFSConfigs& rec, std::string_view title_key, bool to_owner_triple) {
  const auto& d = rec.VfsDesc;
  std::string name = d ? d->Name : "";
  osentity::NotifyData data;
  data.Source = "system";
  data.Type = "normal";
  data.Title = core::i18n::TrDefault(title_key, {name});
  data.Content = d ? d->Desc : "";
  data.Init();
  osentity::CommonNotify n{std::string(kEventNotice), jsonrec::ToJson(data), false};
  Status s = Ok();
  if (ufi::IsShared(rec.StorageType)) {
    s = core::gateway::PublishToAll(n);
  } else if (to_owner_triple) {
    s = core::gateway::PublishToUGN(*rec.UGN, n);
  } else {
    s = core::gateway::PublishToUser(rec.UGN->Username, n);
  }
  if (!s) core::log::Warnf("storage notice: {}", s.error().msg);
}

// The storage events still being sent (WaitStorageEvents).
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};
InFlight& Sending() {
  static InFlight* f = new InFlight();  // kept until exit
  return *f;
}

// Sends event 1 (mounted) or 2 (unmounted) in the background. The count goes up before the task
// starts, so a WaitStorageEvents called right afterwards cannot see zero while this event is still
// pending. The task captures copies, because `rec` belongs to the caller and may be gone by then.
void StorageEvent(const VFSConfigs& rec, int event) {
  nlohmann::json payload = {{"storageType", rec.StorageType}, {"uuid", rec.UUID}, {"event", event}};
  osentity::CommonNotify n{std::string(kEventExtStorage), payload, false};
  bool shared = ufi::IsShared(rec.StorageType);
  std::string user = rec.UGN ? rec.UGN->Username : "";
  {
    std::lock_guard lk(Sending().mu);
    ++Sending().n;
  }
  concurrent::SafeGo([n, shared, user] {
    // A destructor lowers the count, so it also happens if publishing throws; otherwise
    // WaitStorageEvents would run to its limit.
    struct Done {
      ~Done() {
        std::lock_guard lk(Sending().mu);
        if (--Sending().n == 0) Sending().cv.notify_all();
      }
    } done;
    if (shared) {
      (void)core::gateway::PublishToAll(n);
    } else {
      (void)core::gateway::PublishToUser(user, n);
    }
  });
}

// The registered mount of `key` for `owner` and `type`, with the registry's checks.
Result<VFSPtr> Registered(const VFSPtr& v, const osentity::UserGroupNamespace& owner, std::string_view type) {
  // Checks the mount's own record, not the key it was found under. Shared types skip the owner
  // test, as their mounts belong to SharedOwner and not to the caller.
  const auto& c = v->Configs();
  if (!ufi::IsShared(c.StorageType) && configs::OwnerKey(*c.UGN) != configs::OwnerKey(owner)) {
    return Err(std::string(kErrNotAuthorized));
  }
  if (c.StorageType != type) return Err(std::string(kErrTypeMismatch));
  return v;
}

// Ends a backend that is not registered: its Destroy stops whatever it runs (a token
// loop; an SMB mount gives its share of the count back and stays for its other users).
void Drop(fs::FS& backend) {
  if (auto s = backend.Destroy(); !s) core::log::Warnf("dropped backend: {}", s.error().msg);
}

// `fresh` lost to `registered`, the mount of the same storage: it is ended. When it
// came from a new login and the registered mount takes tokens, the registered mount
// takes its tokens first and stores them (a second login renews a mounted account).
Result<VFSPtr> Superseded(const Result<VFSPtr>& registered, fs::FS& fresh, bool fresh_login, bool skip_persist) {
  // The tokens must move before Drop, while `fresh` is still intact. Failure to take or save them
  // is only logged, and the caller still gets the registered mount. When `registered` holds an
  // error, nothing is transferred: `fresh` is ended and the error returned.
  if (registered && fresh_login) {
    const VFSPtr& v = *registered;
    if (auto* tk = fs::As<fs::TokenFS>(v->Backend())) {
      if (auto s = tk->TakeTokens(fresh); !s) {
        core::log::Warnf("login of a mounted storage {}: {}", v->Configs().UUID, s.error().msg);
      } else if (ufi::NeedPersist(v->Configs().StorageType) && !skip_persist) {
        if (auto st = configs::SaveFS(v->Configs(), *v->Backend()); !st) {
          core::log::Warnf("login of a mounted storage {}: {}", v->Configs().UUID, st.error().msg);
        }
      }
    }
  }
  Drop(fresh);
  return registered;
}

}  // namespace

// `make` runs under the factory lock, so a maker must not call FindTvfs or RegisterBackend, which
// would deadlock. The hook is returned as a copy and runs later, outside the lock.
Result<std::pair<fs::FSPtr, PreHook>> FindTvfs(std::string_view storage_type) {
  auto& f = TheFactory();
  std::lock_guard lk(f.mu);
  auto it = f.types.find(storage_type);
  if (it == f.types.end() || !it->second.make) return Err(std::string(kErrNoBackend));
  return std::make_pair(it->second.make(), it->second.hook);
}

void RegisterBackend(std::string storage_type, Backend b) {
  auto& f = TheFactory();
  std::lock_guard lk(f.mu);
  f.types[std::move(storage_type)] = std::move(b);
}

// Overwrites whatever configuration the record brought, so a caller cannot choose the owner a pool
// backend is assembled for. Without an owner "ugn" is null.
void PoolPreHook(VFSConfigs& c) {
  nlohmann::json ugn = c.UGN ? nlohmann::json(*c.UGN) : nlohmann::json(nullptr);
  c.Configs = nlohmann::json{{"ugn", ugn}, {"mountTime", 0}};
}

std::string GetStorageType(std::string_view tran) { return tran == "usb" ? "usb" : "raw-disk"; }

osentity::UserGroupNamespace SharedOwner() { return {"syspool", "syspool", "common"}; }

void SetRegistryEnv(RegistryEnv env) {
  auto& r = TheRegistry();
  std::lock_guard lk(r.mu);
  r.env = std::move(env);
}

// Order matters here: the owner is settled before validation and before any key is built, and the
// uuid is final only after Assemble. Exits between Assemble and registration end the new backend
// through Drop or Superseded, so nothing it started is left running.
Result<VFSPtr> LoadFromConfig(VFSConfigs rec, bool skip_persist) {
  if (SystemMode() == 2 && ufi::IsTarvelleStorage(rec.StorageType)) return Err(std::string(kErrSystemMode));
  // Replacing the owner first gives all callers of a shared type the same key, and so the same
  // mount.
  if (ufi::IsShared(rec.StorageType)) rec.UGN = SharedOwner();
  if (!rec.UGN || !osentity::ValidateUserGroupNamespace(*rec.UGN) || !PlainUUID(rec.UUID)) {
    return Err(std::string(fs::kErrInvalidArgument));
  }
  // A record with a configuration and no uuid comes from a login (or a mount request):
  // its credentials are fresh.
  const bool fresh_login = rec.UUID.empty() && !rec.Configs.is_null();
  auto& reg = TheRegistry();
  // Returns nullopt when nothing is registered, and an inner error when a mount exists but fails
  // the checks. The two must stay apart: the first leads on to a new mount, the second ends the
  // load.
  auto lookup = [&](const std::string& uuid) -> std::optional<Result<VFSPtr>> {
    std::lock_guard lk(reg.mu);
    auto it = reg.mounts.find(KeyOf(*rec.UGN, rec.StorageType, uuid));
    if (it == reg.mounts.end()) return std::nullopt;
    return Registered(it->second, *rec.UGN, rec.StorageType);
  };
  // The quick path: a known uuid is answered without building a backend. An empty uuid has nothing
  // to look up until the backend names itself.
  if (!rec.UUID.empty()) {
    if (auto hit = lookup(rec.UUID)) return *hit;
  }
  auto made = FindTvfs(rec.StorageType);
  if (!made) return Err("初始化文件系统失败: " + made.error().msg);
  auto [backend, hook] = std::move(*made);
  // The hook may replace `rec.Configs`, which is why `fresh_login` is computed further up.
  if (hook) hook(rec);
  if (auto s = backend->Assemble(rec.UUID, rec.Configs); !s) {
    // Whatever the assembly started (a token loop, a mount) ends with it.
    Drop(*backend);
    return Err("初始化文件系统失败: " + s.error().msg);
  }
  auto desc = backend->Description();
  // The backend's uuid may differ from the record's and becomes part of the key, so it must pass
  // the same rule and must not be empty.
  if (!desc || desc->UUID.empty() || !PlainUUID(desc->UUID)) {
    Drop(*backend);
    return Err("初始化文件系统失败: 装配失败");
  }
  rec.UUID = desc->UUID;
  // The second lookup uses the final uuid. An SMB login, for example, arrives with none, gets one
  // derived from host, user and share, and here meets the mount already made for that share.
  if (auto hit = lookup(rec.UUID)) return Superseded(*hit, *backend, fresh_login, skip_persist);
  rec.VfsDesc = *desc;
  // Kept and stored with its credentials sealed, never in the clear.
  if (auto* sc = fs::As<fs::StoredConfigFS>(backend.get())) rec.Configs = sc->StoredConfig();
  // The copy is taken once uuid, description and stored configuration are in `rec`, so the VFS
  // carries the finished record.
  auto cfg = std::make_shared<VFSConfigs>(rec);
  auto v = std::make_shared<VFS>(cfg, backend);
  std::optional<Result<VFSPtr>> winner;
  {
    std::lock_guard lk(reg.mu);
    // `emplace` leaves an existing entry alone, so of two loads that both missed in the lookup one
    // inserts and the other receives that mount.
    auto [it, inserted] = reg.mounts.emplace(KeyOf(*rec.UGN, rec.StorageType, rec.UUID), v);
    // Another first load of the same storage won: use its mount.
    if (!inserted) winner = Registered(it->second, *rec.UGN, rec.StorageType);
  }
  if (winner) return Superseded(*winner, *backend, fresh_login, skip_persist);
  // A failed save returns before the notice and the event. `skip_persist` suppresses the save
  // alone; mounts restored by Init are still announced.
  if (ufi::NeedPersist(rec.StorageType) && !skip_persist) {
    if (auto s = configs::SaveFS(rec, *backend); !s) return Err("持久化文件系统失败: " + s.error().msg);
  }
  if (!ufi::IsTarvelleStorage(rec.StorageType)) Notice(rec, "message.notify.storage_mount_title", true);
  StorageEvent(rec, 1);
  return v;
}

// Fills in owner, type and uuid but no configuration. A pool type gets its configuration from the
// hook, so it can be mounted here on first use.
Result<VFSPtr> LoadFromUFISerialize(const osentity::UserGroupNamespace& ugn, std::string_view ufi_text) {
  auto u = ufi::NewUFIFromSerialize(ufi_text);
  if (!u) return std::unexpected(u.error());
  VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  return LoadFromConfig(std::move(rec));
}

Result<fs::FilePtr> OpenFileFromUFI(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u) {
  VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  auto v = LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  return (*v)->Open(u.FullPath);
}

Result<fs::FilePtr> OpenFileFromUFISerialize(const osentity::UserGroupNamespace& ugn, std::string_view ufi_text) {
  auto u = ufi::NewUFIFromSerialize(ufi_text);
  if (!u) return std::unexpected(u.error());
  return OpenFileFromUFI(ugn, *u);
}

// Hands out shared pointers copied under the lock, so callers can work on the mounts without
// holding it. Map order makes the result sorted by type, then uuid.
std::vector<VFSPtr> ListFS(const osentity::UserGroupNamespace& ugn, std::string_view storage_type) {
  osentity::UserGroupNamespace owner = ufi::IsShared(storage_type) ? SharedOwner() : ugn;
  std::string key = configs::OwnerKey(owner);
  std::vector<VFSPtr> out;
  auto& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  for (const auto& [k, v] : reg.mounts) {
    if (k.owner_key == key && k.storage_type.starts_with(storage_type)) out.push_back(v);
  }
  return out;
}

// A snapshot: a mount may be destroyed while the caller walks the list, but its object stays alive
// through the pointer.
std::vector<VFSPtr> AllMounts() {
  std::vector<VFSPtr> out;
  auto& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  for (const auto& [k, v] : reg.mounts) out.push_back(v);
  return out;
}

// The backend is stopped before the entry goes.
Status Destroy(const VFSPtr& v) {
  if (!v) return Ok();
  (void)v->Backend()->Destroy();
  auto cfg = v->SharedConfigs();
  {
    auto& reg = TheRegistry();
    std::lock_guard lk(reg.mu);
    auto it = reg.mounts.find(KeyOf(*cfg->UGN, cfg->StorageType, cfg->UUID));
    // Compares the mount itself, not just its key. A second Destroy finds no entry, and a stale
    // pointer whose key now belongs to a newer mount leaves that one registered; neither deletes
    // the stored file or sends an announcement.
    if (it == reg.mounts.end() || it->second != v) return Ok();
    reg.mounts.erase(it);
  }
  VFSConfigs rec = *cfg;
  // The notice takes its name and text from the description, so a record without one borrows the
  // backend's name for both.
  if (!rec.VfsDesc) rec.VfsDesc = fs::FSDescription{v->Backend()->Name(), v->Backend()->Name(), rec.UUID, 0, 0, nullptr};
  if (ufi::NeedPersist(rec.StorageType)) (void)configs::RemoveFS(rec);
  if (!ufi::IsTarvelleStorage(rec.StorageType)) Notice(rec, "message.notify.storage_unmount_title", false);
  StorageEvent(rec, 2);
  return Ok();
}

// The records come from the stored files, so they are loaded with `skip_persist` and not written
// back. A record met twice is answered from the registry the second time.
void Init(const std::vector<osentity::UserGroupNamespace>& owners) {
  InitHandles();
  for (const auto& o : owners) {
    for (auto& rec : configs::ListFS(o)) {
      if (auto r = LoadFromConfig(std::move(rec), true); !r) core::log::Warnf("mount again: {}", r.error().msg);
    }
  }
}

// Returns true at once when nothing is pending; on a timeout the result is the condition as it
// stands at that moment.
bool WaitStorageEvents(std::chrono::milliseconds limit) {
  std::unique_lock lk(Sending().mu);
  return Sending().cv.wait_for(lk, limit, [] { return Sending().n == 0; });
}

// Does not call the backends' Destroy; mounts that others still hold live on until released.
void ResetRegistryForTest() {
  auto& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  reg.mounts.clear();
}

}  // namespace tvl::stratafs::vfs
