/*
 * Builds a ZFS pool out of raw disks and records it in the registry. CreateStoragePool settles the
 * name first, then hands the generated vdev tree to PrepareLeaves, which fills in the names and
 * device paths for the `zpool create` arguments. From there on failures leave something to undo:
 * PrepareLeaves closes its own mappers, while a failed `zpool create`, save or system step goes
 * through RollbackCreatedPool, which destroys the pool only if the create had succeeded. The LUKS
 * key is kept in the pool record, so disks added later can be opened with the same one.
 */
#include "os/internal/osservice/storage/pool_create.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log/log.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::StoragePoolDO;
using osentity::VDevV1;

Error CreateFail() { return I18nError(codes::kFail, "error.storage.pool_create_fail"); }

}  // namespace

// Edits the list in place. After the first error the loops still run but prepare nothing more.
// Only mappers opened by this call are closed then; members that came in with a UUID are left
// alone, and LUKS headers already written are not taken back.
Status PrepareLeaves(const CreateDeps& deps, std::vector<VDevV1>& vdevs, const std::string& key) {
  const std::string short_uuid = deps.short_uuid ? deps.short_uuid() : secret::GetShortUUID();
  std::vector<std::string> opened;
  auto prepare = [&](VDevV1& v) -> Status {
    if (v.VdevType != zfsutils::kTypeDisk && v.VdevType != zfsutils::kTypeFile) return Ok();
    if (!v.Encrypted) {
      Result<std::string> link = deps.disk_id_symlink ? deps.disk_id_symlink(v.DeviceName) : Err("no lookup");
      // By-id names stay with the disk, while kernel names can move between disks at a reboot, so
      // "/dev/sdb" is used only when no link is found.
      if (link && !link->empty()) {
        v.VdevName = *link;
        v.DevicePath = "/dev/disk/by-id/" + *link;
      } else {
        v.VdevName = v.DeviceName;
        v.DevicePath = "/dev/" + v.DeviceName;
      }
      return Ok();
    }
    if (!v.UUID.empty()) return Ok();  // an existing, formatted member
    v.UUID = random::NewUUID();
    // With the short id "ab12" and a new UUID "U" the mapper is "disk-ab12-U", reached as
    // /dev/mapper/disk-ab12-U.
    v.VdevName = fmt::format("disk-{}-{}", short_uuid, v.UUID);
    v.DevicePath = "/dev/mapper/" + v.VdevName;
    if (auto st = secret::LUKSFormat(v.DeviceName, v.UUID, v.VdevName, key); !st) return st;
    if (auto st = secret::LUKSOpen(v.UUID, v.VdevName, key); !st) return st;
    // Noted only after the open succeeded, so the clean-up below closes just what is really open.
    opened.push_back(v.VdevName);
    return Ok();
  };
  Status result = Ok();
  for (auto& t : vdevs) {
    // A group entry passes through prepare untouched, as its type is neither disk nor file; the
    // inner loop then does its members.
    if (result) result = prepare(t);
    for (auto& m : t.Vdevs) {
      if (result) result = prepare(m);
    }
  }
  if (!result) {
    for (const auto& m : opened) (void)secret::LUKSClose(m);
  }
  return result;
}

// "pool-1a2" passes, a name of 33 characters does not. A leading "-" is refused because zpool
// would read the name as an option.
bool IsValidPoolName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compares whole lines, so "tank2" does not count as "tank". A command that fails or times out
// answers false, the same as an unknown name.
bool ZpoolExists(const std::string& name) {
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("zpool", {"list", "-H", "-o", "name"}),
                                                       std::chrono::seconds(10)));
  if (!res.ok()) return false;
  size_t i = 0;
  while (i < res.out.size()) {
    size_t j = res.out.find('\n', i);
    // A last line without a newline ends at the end of the output; i then steps past it and the
    // loop stops.
    if (j == std::string::npos) j = res.out.size();
    if (std::string_view(res.out).substr(i, j - i) == name) return true;
    i = j + 1;
  }
  return false;
}

// The pool goes first, because a mapper cannot be closed while the pool still holds it. Results
// are ignored so that one failed step does not keep the others from running.
void RollbackCreatedPool(const StoragePoolDO& pool, bool destroy_pool) {
  if (destroy_pool) (void)sutils::RunCmd(sutils::Cmd("zpool", {"destroy", "-f", pool.PoolName}));
  for (const auto& t : pool.Vdevs) {
    if (t.Encrypted && !t.VdevName.empty()) (void)secret::LUKSClose(t.VdevName);
    for (const auto& m : t.Vdevs) {
      if (m.Encrypted && !m.VdevName.empty()) (void)secret::LUKSClose(m.VdevName);
    }
  }
}

Result<StoragePoolDO> CreateStoragePool(const CreateDeps& deps, osentity::CreateStoragePoolParam req) {
  // One creation at a time: the name checks below hold only until the pool exists.
  static std::mutex create_mu;
  std::lock_guard create_lock(create_mu);
  PoolRegistry& reg = *deps.registry;
  auto has_sys = reg.HasPool(std::string(kSystemPool));
  if (!has_sys) return std::unexpected(has_sys.error());  // an unreadable registry is no "no pools"
  if (*has_sys && req.System) return std::unexpected(I18nError(codes::kFail, "error.storage.pool_sys_exist"));
  // Without a system pool the request's own name, FS and System flag are overwritten: a first
  // request for "data" still creates "syspool".
  if (!*has_sys) {
    TVL_LOGI("创建系统存储池...");
    req.System = true;
    req.PoolName = std::string(kSystemPool);
    req.FS = "zfs";
    if (deps.clean_pool_processes) deps.clean_pool_processes();
  }
  if (req.PoolName.empty()) req.PoolName = reg.GenerateStoragePoolName();
  if (!IsValidPoolName(req.PoolName)) return std::unexpected(ParamError());
  // Reached only when the system pool exists already, since the branch above sets System. It gives
  // a clearer answer than the general name check below.
  if (req.PoolName == kSystemPool && !req.System) {
    return std::unexpected(I18nError(codes::kFail, "error.storage.pool_sys_exist"));
  }
  auto taken = reg.HasPool(req.PoolName);
  if (!taken) return std::unexpected(taken.error());
  // Both sources are asked, as a pool may exist in ZFS without having a record here.
  if (*taken || ZpoolExists(req.PoolName)) {
    TVL_LOGE("存储池[{}]已存在，拒绝创建", req.PoolName);
    return std::unexpected(I18nError(codes::kFail, "error.storage.pool_create_fail"));
  }
  if (req.PoolLabel.empty()) req.PoolLabel = req.PoolName;
  if (req.BlockDevices.empty()) return std::unexpected(ParamError());

  if (deps.umount) {
    for (const auto& bd : req.BlockDevices) (void)deps.umount(bd);
  }
  StoragePoolDO pool;
  pool.PoolName = req.PoolName;
  pool.PoolLabel = req.PoolLabel;
  pool.FS = "zfs";
  pool.Encryption = req.Encryption;
  pool.Compression = req.Compression;
  pool.AutoTrim = req.AutoTrim;
  pool.Vdevs = zfsutils::GenerateVDev(req.BlockDevices, req.Encryption, req.ParityShards);
  // The key stays unset for a plain pool; PrepareLeaves uses it for encrypted leaves only.
  if (req.Encryption) pool.LuksKey = PoolRegistry::GetStoragePoolSecretKey(req.Password);

  if (auto st = PrepareLeaves(deps, pool.Vdevs, pool.LuksKey); !st) {
    TVL_LOGE("CreateStoragePool err: 磁盘格式化加密错误：{}", st.error().msg);
    return std::unexpected(CreateFail());
  }
  const auto args = zfsutils::ZpoolCreateArgs(pool);
  TVL_LOGD("zpool create args: [{}]", fmt::join(args, " "));
  if (auto st = sutils::RunCmd(sutils::Cmd("zpool", args)); !st) {
    TVL_LOGE("CreateStoragePool err: 创建存储池错误：{}", st.error().msg);
    RollbackCreatedPool(pool, false);  // no pool of ours: only the mappers are closed
    return std::unexpected(CreateFail());
  }
  (void)zfsutils::FillZPoolStatus(&pool);
  // From here on the pool really exists, so the rollback has to destroy it as well as close the
  // mappers.
  if (auto st = reg.SaveStoragePool(pool, osentity::TvlFileSystem{"zfs", 1}); !st) {
    TVL_LOGE("CreateStoragePool err: {}", st.error().msg);
    RollbackCreatedPool(pool, true);
    return std::unexpected(CreateFail());
  }
  TVL_LOGD("ZFS存储池创建完成: {}", pool.PoolName);

  if (req.System) {
    // The system pool's own steps (its dataset, the database) fail for reasons the
    // administrator can mend: the reply says which.
    auto rollback = [&](const Error& e) {
      TVL_LOGE("CreateStoragePool err: {}", e.msg);
      RollbackCreatedPool(pool, true);
      (void)reg.DeleteStoragePool(pool.PoolName);
      return std::unexpected(I18nError(codes::kFail, "error.storage.pool_create_fail_reason", e.msg));
    };
    if (auto st = sutils::RunCmd(sutils::Cmd("zfs", {"create", "-o", "compression=lz4", "-o",
                                                     "mountpoint=" + std::string(kSystemMountPoint),
                                                     std::string(kSystemDataset)}));
        !st) {
      return rollback(st.error());
    }
    // Walks pointers to the three hooks, so none is copied. The first error stops the walk, and a
    // later step never runs on a database that an earlier one failed to set up.
    for (const auto* step : {&deps.rdb_init_data_dir, &deps.rdb_connect, &deps.rdb_enable_vector}) {
      if (!*step) continue;
      if (auto st = (*step)(); !st) return rollback(st.error());
    }
    if (deps.rdb_snapshot) deps.rdb_snapshot();
  }
  if (deps.create_spaces) {
    if (auto st = deps.create_spaces(pool.PoolName); !st) return std::unexpected(st.error());
  }
  return pool;
}

}  // namespace tvl::osservice::storage
