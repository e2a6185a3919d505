// The storage-type factory and the process-wide mount registry.
//
// A caller hands LoadFromConfig a mount record (owner, storage type, uuid and, for
// mounts made by a user, the backend configuration) and gets the mounted VFS: the
// registered one, or a freshly assembled one that is then registered, stored in its
// mount-config file when its type is persisted, and announced to the clients (not for
// pool types). Destroy takes a mount away. The registry lives in memory only.
//
// Keys are structured (owner key, storage type, uuid), so one owner's listing never
// meets another's mounts. Owner triples enter only after the one validator. All
// functions are thread-safe; one key never maps to two mounts: of two first loads of
// one storage at once, both callers get the mount that was registered first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::vfs {

inline constexpr std::string_view kErrNoBackend = "未找到对应文件系统";
inline constexpr std::string_view kErrSystemMode = "system mode error";
inline constexpr std::string_view kErrNotAuthorized = "文件系统未授权";
inline constexpr std::string_view kErrTypeMismatch = "文件系统未匹配";
inline constexpr std::string_view kEventExtStorage = "server_ext_storage_event";
inline constexpr std::string_view kEventNotice = "server_notice";

// ---- Factory -------------------------------------------------------------------

// Replaces the record's configuration before Assemble (the pool types derive it from
// the owner).
using PreHook = std::function<void(VFSConfigs&)>;
struct Backend {
  std::function<fs::FSPtr()> make;
  PreHook hook;  // may be empty
};
// A fresh backend of the type (exact, case-sensitive) and its hook; "未找到对应文件系统"
// for a type without one.
Result<std::pair<fs::FSPtr, PreHook>> FindTvfs(std::string_view storage_type);
// Adds or replaces a backend type (start-up and tests; not while serving).
void RegisterBackend(std::string storage_type, Backend b);
// The hook of the pool types: {"ugn": <owner>, "mountTime": 0}.
void PoolPreHook(VFSConfigs& c);
// "usb" for the transport "usb", else "raw-disk".
std::string GetStorageType(std::string_view tran);

// ---- Registry ------------------------------------------------------------------

// The owner that every mount of a shared type belongs to.
osentity::UserGroupNamespace SharedOwner();

struct RegistryKey {
  std::string owner_key, storage_type, uuid;
  auto operator<=>(const RegistryKey&) const = default;
};

// What the registry reads from outside (tests replace it).
struct RegistryEnv {
  std::function<int()> system_mode;  // default: the system mode file (unreadable: 0)
};
void SetRegistryEnv(RegistryEnv env);

// Mounts on first use or returns the registered mount. Errors: "system mode error",
// "invalid argument" (owner or uuid outside the rules), "初始化文件系统失败: %v",
// "持久化文件系统失败: %v" (the mount stays registered), "文件系统未授权" (registered for
// another owner), "文件系统未匹配".
Result<VFSPtr> LoadFromConfig(VFSConfigs rec, bool skip_persist = false);
// The UFI text parsed, then LoadFromConfig of owner, its type and uuid.
Result<VFSPtr> LoadFromUFISerialize(const osentity::UserGroupNamespace& ugn, std::string_view ufi_text);
// LoadFromConfig of the owner with the UFI's storage type and uuid (its error returned
// unchanged), then the backend's read-only Open of the UFI's path.
Result<fs::FilePtr> OpenFileFromUFI(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u);
// The same with the UFI text parsed first (the parser's error returned unchanged).
Result<fs::FilePtr> OpenFileFromUFISerialize(const osentity::UserGroupNamespace& ugn, std::string_view ufi_text);
// The owner's registered mounts whose type begins with `storage_type` ("pool" lists
// every pool type); shared types list the shared owner's.
std::vector<VFSPtr> ListFS(const osentity::UserGroupNamespace& ugn, std::string_view storage_type);
// Every registered mount of every owner (the daily jobs walk them).
std::vector<VFSPtr> AllMounts();
// Unmounts: the backend's Destroy, the entry removed, the mount-config file deleted
// (persisted types), the unmount notice (non-pool types). Always Ok.
Status Destroy(const VFSPtr& v);
// Makes the handle table, then mounts again every stored mount of the triples (their
// own files and the shared ones), in order; every failure is logged and skipped.
void Init(const std::vector<osentity::UserGroupNamespace>& owners);
// Drops every registered mount without notices (tests).
void ResetRegistryForTest();
// Waits (at most `limit`) until the storage events sent in the background have gone
// out; false when some are still under way (tests, before their OS stand-in goes).
bool WaitStorageEvents(std::chrono::milliseconds limit);

}  // namespace tvl::stratafs::vfs
