/*
 * Runs the zpool and zfs commands behind each pool operation and keeps the registry and the scrub
 * jobs in step with them. Public operations take the pool's lock from the registry for their whole
 * run, and the Locked variants expect it to be held already. Scheduled scrubs enter through
 * ScrubStoragePool, so they wait for the same lock. The map from pool to job id has its own mutex,
 * jobs_mu_, held just for map access and job removal.
 */
#include "os/internal/osservice/storage/pool_zfs.h"

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::StoragePoolDO;
using osentity::VDevV1;

// The two-minute limit bounds how long a hung command can hold the pool's lock. A scrub fits in it
// because zpool scrub only starts the work, which goes on in the background.
sutils::Command Zpool(std::vector<std::string> args) {
  return sutils::WithTimeout(sutils::Cmd("zpool", std::move(args)), std::chrono::minutes(2));
}
sutils::Command Zfs(std::vector<std::string> args) {
  return sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)), std::chrono::minutes(2));
}

// Every leaf disk of the pool: top-level disks and the members of groups.
std::vector<VDevV1> Leaves(const StoragePoolDO& p) {
  std::vector<VDevV1> out;
  for (const auto& t : p.Vdevs) {
    if (t.VdevType == zfsutils::kTypeDisk) out.push_back(t);
    for (const auto& m : t.Vdevs) {
      if (m.VdevType == zfsutils::kTypeDisk) out.push_back(m);
    }
  }
  return out;
}

// A direct child of type "crypt" means the LUKS container is already open.
bool HasCryptChild(const osentity::BlockDevice& bd) {
  for (const auto& c : bd.Children) {
    if (c.Type == "crypt") return true;
  }
  return false;
}

}  // namespace

Error ScrubbingExist() { return I18nError(codes::kFail, "error.storage.pool_scrubbing_exist"); }
Error NotScrubbing() { return I18nError(codes::kFail, "error.storage.pool_not_scrubbing"); }

Status ZfsPoolDriver::ImportStoragePool(const std::string& pool_name) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  return ImportLocked(pool_name);
}

// Prepares the disks in parallel, imports the pool if it is exported, then restores its mounts and
// scrub job. Running it on a pool that is already imported skips just the zpool import.
Status ZfsPoolDriver::ImportLocked(const std::string& pool_name) {
  auto pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) return Err(pool.error());
  const std::string key = pool->LuksKey;

  {
    concurrent::ErrGroup group;
    for (const auto& leaf : Leaves(*pool)) {
      // pool_name and key can be captured by reference because Wait below ends before they go out
      // of scope; leaf changes with the loop and is copied.
      concurrent::SafeGoWithErrGroup(group, [this, leaf, &pool_name, &key]() -> Status {
        if (leaf.Encrypted) {
          auto bd = deps_.disk_by_uuid ? deps_.disk_by_uuid(leaf.UUID) : Result<osentity::BlockDevice>(Err("no lookup"));
          if (!bd) {
            TVL_LOGW("导入存储池[{}],设备[{}]不存在: {}", pool_name, leaf.UUID, bd.error().msg);
            return Err(bd.error());
          }
          Status st = Ok();
          // An open container is left alone, since the pool may be using it. Otherwise the mapping
          // name is closed first, so that it is free for the open.
          if (!HasCryptChild(*bd)) {
            TVL_LOGI("导入存储池[{}],需要解锁设备: {}", pool_name, leaf.VdevName);
            (void)secret::LUKSClose(leaf.VdevName);
            st = secret::LUKSOpen(leaf.UUID, leaf.VdevName, key);
          }
          zfsutils::ClearPoolVdev(pool_name, leaf.VdevName);
          return st;
        }
        auto bd = deps_.disk_by_link ? deps_.disk_by_link(leaf.VdevName) : Result<osentity::BlockDevice>(Err("no lookup"));
        if (!bd) {
          TVL_LOGW("导入存储池[{}],设备[{}]不存在: {}", pool_name, leaf.VdevName, bd.error().msg);
          return Err(bd.error());
        }
        zfsutils::ClearPoolVdev(pool_name, leaf.VdevName);
        return Ok();
      });
    }
    // Disk errors are only logged: a pool with redundancy can come up with a disk missing, and
    // zpool import decides that.
    if (auto st = group.Wait(); !st) TVL_LOGE("ImportStoragePool err: {}", st.error().msg);
  }

  if (pool->State == zfsutils::kStateExported) {
    // Members of an encrypted pool are visible to ZFS only as opened mappings, so the search must
    // look there and not at the raw disks.
    const std::string dir = pool->Encryption ? "/dev/mapper" : "/dev/disk/by-id";
    if (auto st = sutils::RunCmd(Zpool({"import", "-d", dir, pool_name})); !st) {
      TVL_LOGE("存储池[{}]导入错误: {}", pool_name, st.error().msg);
      return st;
    }
  }
  const std::string common = pool_name + "/group/common";
  // The common group dataset stands for the whole pool: if it exists but is not mounted, every
  // dataset of the pool is mounted again.
  if (zfsutils::CheckDatasetExist(common) && zfsutils::GetDatasetProperty(common, "mounted") != "yes") {
    TVL_LOGW("存储池[{}]挂载点未就绪，重新挂载", pool_name);
    (void)sutils::RunCmd(Zfs({"mount", "-R", pool_name}));
  }
  TVL_LOGI("存储池[{}]已导入", pool_name);
  (void)sutils::RunCmd(Zpool({"upgrade", pool_name}));
  // Jobs are held in memory, so the stored schedule has to be turned into a job again here.
  if (!pool->ScrubCron.empty()) RegisterScrubJob(pool_name, pool->ScrubCron);
  return Ok();
}

// jobs_mu_ is not held while the scheduler is called. The pool's lock, held by ImportStoragePool,
// keeps a second registration from slipping in between the check and the insert.
void ZfsPoolDriver::RegisterScrubJob(const std::string& pool_name, const std::string& spec) {
  if (!deps_.scheduler.add) return;
  {
    std::lock_guard l(jobs_mu_);
    if (scrub_jobs_.count(pool_name)) return;  // registered by an earlier import
  }
  // The result is dropped: if a scrub is already running, the scheduled one simply ends with
  // ScrubbingExist.
  auto id = deps_.scheduler.add(spec, [this, pool_name] { (void)ScrubStoragePool(pool_name, false); });
  if (!id) {
    TVL_LOGE("存储池[{}]添加定时扫描任务失败: {}", pool_name, id.error().msg);
    return;
  }
  std::lock_guard l(jobs_mu_);
  scrub_jobs_[pool_name] = *id;
}

int64_t ZfsPoolDriver::ScrubEntry(const std::string& pool_name) {
  std::lock_guard l(jobs_mu_);
  auto it = scrub_jobs_.find(pool_name);
  // 0 means no job; SetScrubSchedule uses it in the same sense.
  return it == scrub_jobs_.end() ? 0 : it->second;
}

// Replaces the schedule in the order add, save, remove, so a failure before the end keeps the old
// job. An empty spec adds nothing and just ends the schedule.
Status ZfsPoolDriver::SetScrubSchedule(const std::string& pool_name, const std::string& spec) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  auto pool = deps_.registry->GetStoragePool(false, pool_name);
  if (!pool) return Err(pool.error());
  int64_t new_id = 0;
  if (!spec.empty()) {
    if (!deps_.scheduler.add) return Err("no scheduler");
    // The new schedule first: a refused spec leaves the old job in place.
    auto id = deps_.scheduler.add(spec, [this, pool_name] { (void)ScrubStoragePool(pool_name, false); });
    if (!id) return Err(id.error());
    new_id = *id;
  }
  pool->ScrubCron = spec;
  if (auto st = deps_.registry->SaveStoragePool(*pool); !st) {
    // The record still has the old schedule, so the job just added is taken back.
    if (new_id != 0 && deps_.scheduler.remove) deps_.scheduler.remove(new_id);
    return st;
  }
  std::lock_guard l(jobs_mu_);
  if (auto it = scrub_jobs_.find(pool_name); it != scrub_jobs_.end()) {
    if (deps_.scheduler.remove) deps_.scheduler.remove(it->second);
    scrub_jobs_.erase(it);
  }
  if (new_id != 0) scrub_jobs_[pool_name] = new_id;
  return Ok();
}

// The record and the scrub job stay, which is why RegisterScrubJob may find a job at the next
// import.
Status ZfsPoolDriver::ExportStoragePool(const std::string& pool_name) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  return sutils::RunCmd(Zpool({"export", pool_name}));
}

Status ZfsPoolDriver::DestroyStoragePool(const std::string& pool_name) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  auto pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) return Err(pool.error());
  // An exported pool is only forgotten: its data and disks are not touched.
  if (pool->State == zfsutils::kStateExported) return deps_.registry->DeleteStoragePool(pool_name);

  {
    // The spaces go first, in parallel. If one of them fails, the call returns with the pool and
    // its records still there.
    concurrent::ErrGroup group;
    if (deps_.spaces.del_group) {
      concurrent::SafeGoWithErrGroup(group, [&] { return deps_.spaces.del_group(pool_name, "common"); });
    }
    if (deps_.spaces.del_user && deps_.list_usernames) {
      for (const auto& user : deps_.list_usernames()) {
        concurrent::SafeGoWithErrGroup(group, [&, user] { return deps_.spaces.del_user(pool_name, user); });
      }
    }
    if (auto st = group.Wait(); !st) return st;
  }
  (void)sutils::RunCmd(Zfs({"destroy", "-r", pool_name}));
  // This command decides the outcome; the result of the dataset removal before it is ignored. The
  // records are deleted only after it succeeds.
  if (auto st = sutils::RunCmd(Zpool({"destroy", "-f", pool_name})); !st) return st;
  if (auto st = deps_.registry->DeleteStoragePool(pool_name); !st) return st;
  {
    std::lock_guard l(jobs_mu_);
    if (auto it = scrub_jobs_.find(pool_name); it != scrub_jobs_.end()) {
      if (deps_.scheduler.remove) deps_.scheduler.remove(it->second);
      scrub_jobs_.erase(it);
    }
  }
  // Works on the copy read at the start, as the registry no longer knows the pool. Mappings can be
  // closed only now that the pool has stopped using them; plain disks get a new, empty partition
  // table.
  for (const auto& leaf : Leaves(*pool)) {
    if (leaf.Encrypted) {
      (void)secret::LUKSClose(leaf.VdevName);
    } else {
      (void)sutils::RunCmd(sutils::Cmd("parted", {"-s", "/dev/disk/by-id/" + leaf.VdevName, "mklabel", "gpt"}));
    }
  }
  TVL_LOGD("ZFS存储池删除完成: {}", pool_name);
  return Ok();
}

Status ZfsPoolDriver::ScrubStoragePool(const std::string& pool_name, bool cancel) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  return ScrubLocked(pool_name, cancel);
}

// Asks for a refreshed record, because a scrub starts and ends without the registry being told.
Status ZfsPoolDriver::ScrubLocked(const std::string& pool_name, bool cancel) {
  auto pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) return Err(pool.error());
  if (cancel) {
    if (!pool->Scrubbing) return Err(NotScrubbing());
    TVL_LOGI("取消扫描修复存储池: {}", pool_name);
    return sutils::RunCmd(Zpool({"scrub", "-s", pool_name}));
  }
  if (pool->Scrubbing) return Err(ScrubbingExist());
  return sutils::RunCmd(Zpool({"scrub", pool_name}));
}

// The property is set on the pool before it is recorded, so a refused change never reaches the
// record. Only autotrim is accepted, with "on" or "off".
Status ZfsPoolDriver::UpdateStoragePool(const std::string& pool_name, const std::string& property,
                                        const std::string& value) {
  std::lock_guard lock(deps_.registry->PoolLock(pool_name));
  auto pool = deps_.registry->GetStoragePool(false, pool_name);
  if (!pool) return Err(pool.error());
  if (property != "autotrim") return Err("no such property");
  if (value != "on" && value != "off") return Err(ParamError());
  if (auto st = zfsutils::SetPoolProperty(pool_name, "autotrim", value); !st) return st;
  pool->AutoTrim = value == "on";
  return deps_.registry->SaveStoragePool(*pool);
}

}  // namespace tvl::osservice::storage
