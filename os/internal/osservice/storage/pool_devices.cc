// The devices of an existing pool: new entries, removal, mirrors, replacement, and
// the pool's reaction to disks that vanish and come back.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log/log.h"
#include "common/concurrent/safe_go.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/storage/pool_create.h"
#include "os/internal/osservice/storage/pool_zfs.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

using osentity::StoragePoolDO;
using osentity::VDevV1;

Error DeviceNotExist() { return I18nError(codes::kFail, "error.storage.pool_device_not_exist"); }
Error DeleteForbid() { return I18nError(codes::kFail, "error.storage.pool_device_del_forbid"); }
Error SpareLimit() { return I18nError(codes::kFail, "error.storage.pool_add_spare_limit"); }
Error ReplaceUsed() { return I18nError(codes::kFail, "error.storage.pool_replace_disk_used"); }

// A zpool command; a failure carries the program's error output.
Status Zpool(std::vector<std::string> args) {
  // Two minutes bound each command sent through this helper, which is why the long-running `zpool
  // replace -w` in ReplaceDevice does not use it.
  auto res = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("zpool", std::move(args)), std::chrono::minutes(2)));
  if (res.ok()) return Ok();
  // Falls back to the run status, so a failure that printed nothing still carries a message.
  return Err(res.err.empty() ? res.status.error().msg : res.err);
}

// UUID, VdevName and DevicePath stay empty on purpose: PrepareLeaves fills them in, and an empty
// UUID is what makes it format a new LUKS container for an encrypted leaf.
VDevV1 Leaf(const osentity::BlockDevice& bd, bool encrypted, const std::string& cls) {
  VDevV1 v;
  v.DeviceName = bd.Name;
  v.Model = bd.Model;
  v.Serial = bd.Serial;
  v.Encrypted = encrypted;
  v.VdevClass = cls;
  v.VdevType = std::string(zfsutils::kTypeDisk);
  return v;
}

// Frees a disk that left a pool: an encrypted one's mapper closed, a plain one relabelled.
void FreeLeaf(const VDevV1& v) {
  // A deferred close lets the mapper disappear once its last user lets go, instead of failing
  // while it is still held.
  if (v.Encrypted) {
    (void)secret::LUKSClose(v.VdevName, {"--deferred"});
    return;
  }
  (void)sutils::RunCmd(sutils::Cmd("parted", {"-s", "/dev/disk/by-id/" + v.VdevName, "mklabel", "gpt"}));
}

// An entry without members is itself the disk; a group is no device of its own, so its members are
// freed one by one.
void FreeEntry(const VDevV1& top) {
  if (top.Vdevs.empty()) {
    FreeLeaf(top);
    return;
  }
  for (const auto& m : top.Vdevs) FreeLeaf(m);
}

}  // namespace

// Holds the pool lock from reading the record to saving it, so no other change to the record under
// that lock gets lost. The request is checked before a disk is touched, and the record changes
// only after `zpool add` has succeeded.
Status ZfsPoolDriver::AddVDev(const osentity::AddVdevParam& p) {
  std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
  auto pool = deps_.registry->GetStoragePool(false, p.PoolName);
  if (!pool) return Err(pool.error());
  const std::string cls = p.VdevClass.empty() ? std::string(zfsutils::kClassNormal) : p.VdevClass;
  const std::string type = p.VdevType.empty() ? std::string(zfsutils::kTypeDisk) : p.VdevType;
  if (cls != zfsutils::kClassNormal && cls != zfsutils::kClassLogs && cls != zfsutils::kClassCache &&
      cls != zfsutils::kClassSpares) {
    return Err(ParamError());
  }
  if (type != zfsutils::kTypeDisk && !zfsutils::IsGroupType(type)) return Err(ParamError());
  if (p.BlockDevices.empty()) return Err(ParamError());
  // Spares are accepted only if the pool has at least one data group, as a spare can stand in only
  // where redundancy lets the lost data be rebuilt.
  if (cls == zfsutils::kClassSpares) {
    bool redundant = false;
    for (const auto& t : pool->Vdevs) {
      if (zfsutils::IsGroupType(t.VdevType) && t.VdevClass == zfsutils::kClassNormal) redundant = true;
    }
    if (!redundant) return Err(SpareLimit());
  }
  // Log and cache devices stay plain even in an encrypted pool; only data members and spares get a
  // LUKS container.
  const bool encrypt = pool->Encryption && (cls == zfsutils::kClassNormal || cls == zfsutils::kClassSpares);
  std::vector<VDevV1> leaves;
  for (const auto& bd : p.BlockDevices) leaves.push_back(Leaf(bd, encrypt, cls));
  std::vector<VDevV1> entries;
  // Two disks of type disk become two separate top-level entries; with a group type they become
  // one entry with two members.
  if (type == zfsutils::kTypeDisk) {
    entries = leaves;
  } else {
    VDevV1 group;
    group.VdevClass = cls;
    group.VdevType = type;
    group.Vdevs = leaves;
    entries.push_back(group);
  }
  // Only the link lookup is passed on. PrepareLeaves does not touch the registry pointer, and
  // without short_uuid it takes the id from the secret package.
  CreateDeps cd;
  cd.disk_id_symlink = deps_.disk_id_symlink;
  if (auto st = PrepareLeaves(cd, entries, pool->LuksKey); !st) return st;
  std::vector<std::string> args{"add", "-f", p.PoolName};
  for (auto& a : zfsutils::GenerateVdevCmdArgs(entries)) args.push_back(std::move(a));
  if (auto st = Zpool(args); !st) {
    for (const auto& e : entries) {
      // Treats a lone disk as a list of one, so both shapes share the clean-up. The temporary
      // vector lives as long as the loop.
      for (const auto& l : e.Vdevs.empty() ? std::vector<VDevV1>{e} : e.Vdevs) {
        if (l.Encrypted) (void)secret::LUKSClose(l.VdevName);
      }
    }
    return st;
  }
  // New entries go right after the first run of their class, or at the end.
  size_t at = pool->Vdevs.size();
  // For the classes normal, normal, logs a new normal entry finds the end of its run at i = 1 and
  // goes in at index 2; a cache entry finds no run and goes in at 3, the end.
  for (size_t i = 0; i < pool->Vdevs.size(); ++i) {
    if (pool->Vdevs[i].VdevClass == cls && (i + 1 == pool->Vdevs.size() || pool->Vdevs[i + 1].VdevClass != cls)) {
      at = i + 1;
      break;
    }
  }
  pool->Vdevs.insert(pool->Vdevs.begin() + static_cast<std::ptrdiff_t>(at), entries.begin(), entries.end());
  (void)zfsutils::FillZPoolStatus(&*pool);
  return deps_.registry->SaveStoragePool(*pool);
}

// Names are matched against top-level entries only, so a group is removed as a whole. All names
// are checked before the command runs: one that is unknown or belongs to a data entry refuses the
// request with nothing changed.
Status ZfsPoolDriver::DeleteVDev(const osentity::DeleteVdevParam& p) {
  std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
  auto pool = deps_.registry->GetStoragePool(false, p.PoolName);
  if (!pool) return Err(pool.error());
  TVL_LOGI("存储池[{}]删除设备: [{}]", p.PoolName, fmt::join(p.VdevNames, " "));
  std::vector<VDevV1> removed;
  for (const auto& name : p.VdevNames) {
    auto it = std::find_if(pool->Vdevs.begin(), pool->Vdevs.end(), [&](const VDevV1& v) { return v.VdevName == name; });
    if (it == pool->Vdevs.end()) return Err(DeviceNotExist());
    if (it->VdevClass == zfsutils::kClassNormal) return Err(DeleteForbid());
    removed.push_back(*it);
  }
  // Out of the pool first: a disk is wiped only once the pool no longer uses it.
  std::vector<std::string> args{"remove", p.PoolName};
  for (const auto& n : p.VdevNames) args.push_back(n);
  if (auto st = Zpool(args); !st) return st;
  for (const auto& v : removed) FreeEntry(v);
  std::erase_if(pool->Vdevs, [&](const VDevV1& v) {
    return std::find(p.VdevNames.begin(), p.VdevNames.end(), v.VdevName) != p.VdevNames.end();
  });
  return deps_.registry->SaveStoragePool(*pool);
}

// p.Device may name a top-level entry or a member of a group. In both cases target is the index of
// the top-level entry, because that is the part of the record that gets rebuilt.
Status ZfsPoolDriver::AttachDisk(const osentity::AttachDiskParam& p) {
  std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
  auto pool = deps_.registry->GetStoragePool(false, p.PoolName);
  if (!pool) return Err(pool.error());
  if (!p.NewBlockDevice) return Err(ParamError());
  // The list size stands for "not found". It also ends both searches at the first hit, so members
  // are looked at only when no top-level name matched.
  size_t target = pool->Vdevs.size();
  for (size_t i = 0; i < pool->Vdevs.size() && target == pool->Vdevs.size(); ++i) {
    if (pool->Vdevs[i].VdevName == p.Device) target = i;
  }
  for (size_t i = 0; i < pool->Vdevs.size() && target == pool->Vdevs.size(); ++i) {
    for (const auto& m : pool->Vdevs[i].Vdevs) {
      if (m.VdevName == p.Device) target = i;
    }
  }
  if (target == pool->Vdevs.size()) return Err(DeviceNotExist());
  const VDevV1& t = pool->Vdevs[target];
  // The new leaf takes the entry's class, but its encryption follows the pool, whatever the entry
  // itself uses.
  std::vector<VDevV1> fresh{Leaf(*p.NewBlockDevice, pool->Encryption, t.VdevClass)};
  CreateDeps cd;
  cd.disk_id_symlink = deps_.disk_id_symlink;
  if (auto st = PrepareLeaves(cd, fresh, pool->LuksKey); !st) return st;
  VDevV1 result;
  if (t.VdevType == zfsutils::kTypeDisk || t.VdevType == zfsutils::kTypeFile) {
    TVL_LOGI("存储池[{}]附加设备[{}]到磁盘设备[{}]中", p.PoolName, p.NewDevice, p.Device);
    // Attaching to a lone disk makes a mirror: the old leaf and the new one become members of a
    // new group entry that takes over the class.
    result.VdevClass = t.VdevClass;
    result.VdevType = std::string(zfsutils::kTypeMirror);
    result.Vdevs = {t, fresh[0]};
  } else {
    if (t.VdevType == zfsutils::kTypeMirror) {
      TVL_LOGI("存储池[{}]附加设备[{}]到镜像设备[{}]中", p.PoolName, p.NewDevice, p.Device);
    } else {
      TVL_LOGI("存储池[{}]附加设备[{}]到Raidz设备[{}]中", p.PoolName, p.NewDevice, p.Device);
    }
    result = t;
    result.Vdevs.push_back(fresh[0]);
  }
  // The new entry is built beforehand but stored only after this succeeds. Until then t still
  // refers into pool->Vdevs, so that list must not grow or shrink in between.
  if (auto st = Zpool({"attach", p.PoolName, p.Device, fresh[0].DevicePath}); !st) {
    if (fresh[0].Encrypted) (void)secret::LUKSClose(fresh[0].VdevName);
    return st;
  }
  pool->Vdevs[target] = result;
  (void)zfsutils::FillZPoolStatus(&*pool);
  return deps_.registry->SaveStoragePool(*pool);
}

// Looks through group members only; a lone top-level disk answers that the device does not exist.
Status ZfsPoolDriver::DetachDisk(const osentity::DetachDiskParam& p) {
  std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
  auto pool = deps_.registry->GetStoragePool(false, p.PoolName);
  if (!pool) return Err(pool.error());
  for (auto& t : pool->Vdevs) {
    auto it = std::find_if(t.Vdevs.begin(), t.Vdevs.end(), [&](const VDevV1& m) { return m.VdevName == p.Device; });
    if (it == t.Vdevs.end()) continue;
    if (auto st = Zpool({"detach", p.PoolName, p.Device}); !st) return st;
    t.Vdevs.erase(it);
    // A group left with one member turns back into a plain disk entry, as ZFS itself does with a
    // mirror. The member is copied out first, because assigning to t destroys the list it lives
    // in.
    if (t.Vdevs.size() == 1) {
      VDevV1 only = t.Vdevs[0];
      only.VdevClass = t.VdevClass;
      t = only;
    }
    return deps_.registry->SaveStoragePool(*pool);
  }
  return Err(DeviceNotExist());
}

// Runs in two parts: the checks and the preparation of the new disk happen under the pool lock
// before returning, the rebuild in a background task. Ok therefore means "started"; a later
// failure shows only in the log.
Status ZfsPoolDriver::ReplaceDevice(const osentity::ReplaceDiskParam& p) {
  if (!deps_.disk_by_name) return Err("no disk lookup");
  auto bd = deps_.disk_by_name(p.NewDevice);
  if (!bd) return Err(bd.error());
  if (deps_.in_pool && deps_.in_pool(*bd)) return Err(ReplaceUsed());
  VDevV1 old;
  VDevV1 fresh;
  {
    std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
    auto pool = deps_.registry->GetStoragePool(true, p.PoolName);
    if (!pool) return Err(pool.error());
    bool found = false;
    for (const auto& t : pool->Vdevs) {
      // A top-level name counts only if the entry has no members, since a whole group cannot be
      // swapped for one disk.
      if (t.VdevName == p.Device && t.Vdevs.empty()) {
        old = t;
        found = true;
      }
      for (const auto& m : t.Vdevs) {
        if (m.VdevName == p.Device) {
          old = m;
          found = true;
        }
      }
    }
    if (!found) return Err(DeviceNotExist());
    // The new leaf copies the role of the old one but not its UUID, so an encrypted replacement
    // gets a container of its own, opened with the pool's key.
    fresh.DeviceName = p.NewDevice;
    fresh.Encrypted = old.Encrypted;
    fresh.VdevClass = old.VdevClass;
    fresh.VdevType = old.VdevType;
    std::vector<VDevV1> list{fresh};
    CreateDeps cd;
    cd.disk_id_symlink = deps_.disk_id_symlink;
    if (auto st = PrepareLeaves(cd, list, pool->LuksKey); !st) return st;
    fresh = list[0];
  }
  {
    std::lock_guard l(replace_mu_);
    // Counted before the task starts, so a WaitReplacements called right after this method returns
    // cannot miss it.
    replacing_++;
  }
  // Captures copies of the request and both leaves, as the task outlives this call. It also uses
  // the driver through this, so the driver has to live until the task ends.
  auto task = [this, p, old, fresh] {
    TVL_LOGI("存储池[{}]替换磁盘: [{}]->[{}]", p.PoolName, p.Device, p.NewDevice);
    // The rebuild runs as long as it needs; the pool stays usable meanwhile.
    auto res = sutils::RunCmdWithRes(sutils::Cmd("zpool", {"replace", "-w", p.PoolName, p.Device, fresh.DevicePath}));
    if (!res.ok()) {
      TVL_LOGE("替换磁盘错误：{} {}", res.status.error().msg, res.err);
      if (fresh.Encrypted) (void)secret::LUKSClose(fresh.VdevName);
    } else {
      zfsutils::ExpandVdev(p.PoolName, fresh.VdevName);
      // The old mapper can be closed only now: until the rebuild finished, the pool still had the
      // old disk as a member.
      if (old.Encrypted) (void)secret::LUKSClose(old.VdevName);
      std::lock_guard lock(deps_.registry->PoolLock(p.PoolName));
      // Read again instead of kept from before, because the lock was free during the rebuild and
      // the record may have changed meanwhile.
      if (auto pool = deps_.registry->GetStoragePool(false, p.PoolName)) {
        for (auto& t : pool->Vdevs) {
          // After this assignment t has no members, so the inner loop finds nothing to do for it.
          if (t.VdevName == p.Device && t.Vdevs.empty()) t = fresh;
          for (auto& m : t.Vdevs) {
            if (m.VdevName == p.Device) m = fresh;
          }
        }
        (void)zfsutils::FillZPoolStatus(&*pool);
        if (auto st = deps_.registry->SaveStoragePool(*pool); !st) TVL_LOGE("替换磁盘保存错误：{}", st.error().msg);
      }
    }
    std::lock_guard l(replace_mu_);
    // Lowered on success and on failure alike, after the pool lock is released, so a waiter is not
    // left hanging by a failed replacement.
    replacing_--;
    replace_cv_.notify_all();
  };
  if (deps_.go) {
    deps_.go(std::move(task));
  } else {
    concurrent::SafeGo(std::move(task));
  }
  return Ok();
}

// Blocks until the count of running replacements is zero; the predicate makes early wake-ups
// harmless. Must not be called from within a replacement task, which would wait for itself.
void ZfsPoolDriver::WaitReplacements() {
  std::unique_lock l(replace_mu_);
  replace_cv_.wait(l, [this] { return replacing_ == 0; });
}

// An encrypted leaf is looked up by its LUKS UUID, since its VdevName is a mapper name and has no
// by-id link. Without the lookup hook it counts as absent.
bool ZfsPoolDriver::Present(const VDevV1& leaf) {
  if (leaf.Encrypted) return deps_.disk_by_uuid && deps_.disk_by_uuid(leaf.UUID).has_value();
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; it reads as absent.
  return std::filesystem::exists(sutils::RootPath("/dev/disk/by-id/" + leaf.VdevName), ec);
}

// Works in three steps: find the leaves that are gone, put present spares in their place and save
// the record, then wait without the lock and report the state the pool settled in.
osentity::PoolDiskMissingInfo ZfsPoolDriver::HandleMissingDisk(const std::string& pool_name) {
  osentity::PoolDiskMissingInfo out;
  std::unique_lock lock(deps_.registry->PoolLock(pool_name));
  auto pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) {
    TVL_LOGE("HandleMissingDisk err: {}", pool.error().msg);
    return out;
  }
  struct Missing {
    size_t top;
    int member;  // -1: the top-level entry itself
  };
  std::vector<Missing> missing;
  // Not a pure test: for a vanished encrypted leaf it also closes the mapper, whose disk is no
  // longer behind it.
  auto check = [&](const VDevV1& leaf) {
    if (Present(leaf)) return false;
    if (leaf.Encrypted) (void)secret::LUKSClose(leaf.VdevName, {"--deferred"});
    return true;
  };
  for (size_t i = 0; i < pool->Vdevs.size(); ++i) {
    const auto& t = pool->Vdevs[i];
    int count = 0;
    // A group has no device to look for, so only its members are checked; a lone disk is noted
    // with member -1.
    if (!zfsutils::IsGroupType(t.VdevType) && check(t)) {
      missing.push_back({i, -1});
      count++;
    }
    for (size_t j = 0; j < t.Vdevs.size(); ++j) {
      if (check(t.Vdevs[j])) {
        missing.push_back({i, static_cast<int>(j)});
        count++;
      }
    }
    if (count > 0) {
      out.Missing = true;
      // Any entry whose redundancy is used up makes the pool unsafe.
      if (count >= zfsutils::Tolerance(t)) out.Unsafe = true;
    }
  }
  if (out.Missing) {
    std::vector<size_t> spares;
    for (size_t i = 0; i < pool->Vdevs.size(); ++i) {
      const auto& t = pool->Vdevs[i];
      // The indices stay valid through the loop below because used spares are erased only after
      // it.
      if (t.VdevClass == zfsutils::kClassSpares && t.Vdevs.empty() && Present(t)) spares.push_back(i);
    }
    if (!spares.empty()) out.Replaced = true;
    size_t next = 0;
    std::vector<size_t> used;
    for (const auto& m : missing) {
      if (next >= spares.size()) break;
      VDevV1& entry = m.member < 0 ? pool->Vdevs[m.top] : pool->Vdevs[m.top].Vdevs[static_cast<size_t>(m.member)];
      // Spares stand in for data members only, never for logs or cache.
      if (pool->Vdevs[m.top].VdevClass != zfsutils::kClassNormal) continue;
      const VDevV1& spare = pool->Vdevs[spares[next]];
      TVL_LOGI("zpool replace {} {} {}", pool_name, entry.VdevName, spare.VdevName);
      if (auto st = Zpool({"replace", pool_name, entry.VdevName, spare.VdevName}); !st) {
        TVL_LOGE("HandleMissingDisk replace disk err: {}", st.error().msg);
        // next stays put: the spare was not taken, so the following missing disk tries it again.
        continue;
      }
      if (auto st = Zpool({"detach", pool_name, entry.VdevName}); !st) {
        TVL_LOGE("HandleMissingDisk detach disk err: {}", st.error().msg);
        // The spare is already in use in the pool although the detach failed, so it is skipped for
        // the next disk and the record is left unchanged.
        next++;
        continue;
      }
      entry.UUID = spare.UUID;
      entry.VdevName = spare.VdevName;
      entry.DevicePath = spare.DevicePath;
      used.push_back(spares[next]);
      next++;
    }
    if (!used.empty()) {
      // Erases from the highest index down: with 3 and 5 used, removing 3 first would shift entry
      // 5 to 4 and the wrong one would go.
      std::sort(used.rbegin(), used.rend());
      for (size_t i : used) pool->Vdevs.erase(pool->Vdevs.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto st = deps_.registry->SaveStoragePool(*pool); !st) {
        TVL_LOGE("HandleMissingDisk save pool err: {}", st.error().msg);
      }
    }
  }
  if (!out.Missing) return out;  // nothing vanished: nothing to wait for
  // The pool settles without its lock held.
  lock.unlock();
  if (deps_.sleep) {
    deps_.sleep(std::chrono::seconds(10));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  zfsutils::ClearPool(pool_name);
  (void)zfsutils::FillZPoolStatus(&*pool);
  // Comes from the local copy refreshed after the wait; it is returned but not saved.
  out.State = pool->State;
  return out;
}

// Brings a returned disk back into its pool. True means that the pool was out of service before
// and is usable again, not merely that the disk was accepted.
bool ZfsPoolDriver::HandleFoundDisk(const std::string& pool_name, const osentity::BlockDevice& bd) {
  std::unique_lock lock(deps_.registry->PoolLock(pool_name));
  auto pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) return false;
  // Taken before anything is repaired, as the record is read again below and the old state would
  // be gone.
  const std::string prior = pool->State;
  std::string device;
  if (pool->Encryption) {
    device = bd.Label;
    (void)secret::LUKSClose(device);
    // The close just above clears a leftover mapper, since two mappings cannot share one name. The
    // disk's label serves as the mapper name.
    if (auto st = secret::LUKSOpen(bd.UUID, bd.Label, pool->LuksKey); !st) {
      TVL_LOGE("HandleFoundDisk err: {}", st.error().msg);
      return false;
    }
  } else if (deps_.disk_id_symlink) {
    auto link = deps_.disk_id_symlink(bd.Name);
    device = link ? *link : std::string();
  }
  // An exported pool has to be imported as a whole; otherwise only the one device is set online
  // and the pool's errors are cleared. The pool lock is already held for the import.
  if (pool->State == zfsutils::kStateExported) {
    (void)ImportLocked(pool_name);
    if (deps_.reload_fs_event_monitor) deps_.reload_fs_event_monitor();
  } else {
    zfsutils::OnlineVdev(pool_name, device);
    zfsutils::ClearPool(pool_name);
  }
  pool = deps_.registry->GetStoragePool(true, pool_name);
  if (!pool) return false;
  auto usable = [](const std::string& s) { return s == "ONLINE" || s == "DEGRADED"; };
  if (!usable(pool->State)) return false;
  // `zpool scrub` only starts the scrub and returns, so three seconds are enough unless the pool
  // hangs. Any failure leads to a clear and a fresh look at the state.
  auto scrub = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zpool", {"scrub", pool_name}), std::chrono::seconds(3)));
  if (!scrub) {
    TVL_LOGW("zpool scrub timed out, performing zpool clear");
    zfsutils::ClearPool(pool_name);
    pool = deps_.registry->GetStoragePool(true, pool_name);
    if (!pool) return false;
  }
  // UNAVAIL to ONLINE gives true; DEGRADED to ONLINE gives false, because that pool was in service
  // all along.
  return usable(pool->State) && (prior == "UNAVAIL" || prior == "SUSPENDED");
}

}  // namespace tvl::osservice::storage
