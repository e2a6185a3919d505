// The storage-pool handler: pools, space datasets, quotas and pool keys.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace tvl::osservice {

class StorageService : public OSService {
 public:
  // Destroys the named pools (the system pool last, after its processes stopped).
  virtual Status DestroyStoragePool(const std::vector<std::string>& pool_names) = 0;
  // Re-keys every encrypted pool from the stored key to the key of password.
  virtual Status UpdateStoragePoolSecretKey(const std::string& password) = 0;
  // Runs the handler's start-up again (after the first pool was created).
  virtual void Reload() = 0;
  // True when the device (or, with deep set, any of its children) is a member of a
  // known pool.
  virtual bool IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep) = 0;
  virtual std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace() = 0;
  // The cached record of a pool (refreshed from the driver when refresh is set).
  virtual Result<osentity::StoragePoolDO> GetStoragePool(bool refresh, const std::string& pool_name) = 0;
  virtual Status CreateStoragePool(const osentity::CreateStoragePoolParam& param) = 0;
  // Copies of the pool records by name: every pool, or those named (an unknown name
  // fails the call), the states read afresh with refresh. A handler that keeps no
  // records answers an error.
  virtual Result<std::map<std::string, osentity::StoragePoolDO>> GetStoragePoolMap(
      bool refresh, const std::vector<std::string>& pool_names) {
    (void)refresh;
    (void)pool_names;
    return Err("storage pool records are not available");
  }
  // Every pool record (used by the scheduled snapshot jobs).
  Result<std::map<std::string, osentity::StoragePoolDO>> GetStoragePoolMap(bool refresh) {
    return GetStoragePoolMap(refresh, {});
  }
  // Size, allocated and free bytes of a pool; none when they cannot be read.
  virtual std::optional<osentity::StoragePoolUsage> GetStoragePoolUsage(const std::string& pool_name) {
    (void)pool_name;
    return std::nullopt;
  }
  // Sets a pool property (only "autotrim", "on" or "off").
  virtual Status UpdateStoragePool(const std::string& pool_name, const std::string& property,
                                   const std::string& value) {
    (void)pool_name, (void)property, (void)value;
    return Err("not supported");
  }
  // Starts the scrub of a pool, or with cancel stops the running one.
  virtual Status ScrubStoragePool(const std::string& pool_name, bool cancel) {
    (void)pool_name, (void)cancel;
    return Err("not supported");
  }
  // Replaces the scrub schedule of a pool (a cron spec; "" removes it).
  virtual Status AddStoragePoolScrubJob(const std::string& pool_name, const std::string& spec) {
    (void)pool_name, (void)spec;
    return Err("not supported");
  }
  // Exports every pool (hibernation); the first error.
  virtual Status ExportStoragePool() { return Err("not supported"); }
  // Disks moved from another appliance: derives the pool key from the account password,
  // unlocks the encrypted disks and imports the system pool.
  virtual Status ImportStoragePoolByPassword(const std::string& password) {
    (void)password;
    return Err("not supported");
  }
  // The pool devices: new top-level entries, removal, mirror members, replacement.
  virtual Status AddVDev(const osentity::AddVdevParam& p) {
    (void)p;
    return Err("not supported");
  }
  virtual Status DeleteVDev(const osentity::DeleteVdevParam& p) {
    (void)p;
    return Err("not supported");
  }
  virtual Status AttachDisk(const osentity::AttachDiskParam& p) {
    (void)p;
    return Err("not supported");
  }
  virtual Status DetachDisk(const osentity::DetachDiskParam& p) {
    (void)p;
    return Err("not supported");
  }
  virtual Status ReplaceDevice(const osentity::ReplaceDiskParam& p) {
    (void)p;
    return Err("not supported");
  }

  // Spaces, group-space records, quotas and usage. A handler that keeps no spaces
  // answers an error for each.
  virtual Result<std::string> AddGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) {
    (void)info;
    return Err(std::string(kNoSpaces));
  }
  virtual Status DelGroupStorageSpace(const std::string& ns) {
    (void)ns;
    return Err(std::string(kNoSpaces));
  }
  virtual Status UpdateGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info) {
    (void)info;
    return Err(std::string(kNoSpaces));
  }
  // The stored record of a group space (the common space always has one); nothing for
  // an unknown namespace.
  virtual Result<std::optional<osentity::GroupStorageSpaceInfo>> GetGroupStorageSpace(const std::string& ns) {
    (void)ns;
    return Err(std::string(kNoSpaces));
  }
  // A new account's spaces on every pool (the system pool first) and their removal
  // when the account is closed.
  virtual Status AddUserStorageSpace(const std::string& user) {
    (void)user;
    return Err(std::string(kNoSpaces));
  }
  virtual Status DelUserStorageSpace(const std::string& user) {
    (void)user;
    return Err(std::string(kNoSpaces));
  }
  // The quota of a user's own space on every pool.
  virtual Result<std::vector<osentity::StorageSpaceQuota>> GetUserQuota(const std::string& user) {
    (void)user;
    return Err(std::string(kNoSpaces));
  }
  virtual Status SetUserQuota(const osentity::StorageSpaceQuota& q) {
    (void)q;
    return Err(std::string(kNoSpaces));
  }
  // One entry per pool; nothing for a pool where the space's dataset cannot be read.
  virtual Result<std::vector<std::optional<osentity::FSUsage>>> GetUserStorageUsage(
      const osentity::UserGroupNamespace& ugn) {
    (void)ugn;
    return Err(std::string(kNoSpaces));
  }

  static constexpr std::string_view kNoSpaces = "storage spaces are not available";
};

}  // namespace tvl::osservice
