// The ZFS pool driver: import, export, destruction, scrubs and the pool properties of
// one pool at a time, on the records of the pool registry.
//
// Every changing operation holds the registry's lock of its pool for its whole run.
// The scrub schedule of a pool is registered with the process scheduler once per
// process: a later import of the same pool keeps the entry it has, and a new schedule
// is registered before the old entry is removed, so a schedule the scheduler refuses
// leaves the old one running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/storage/pool_registry.h"

namespace tvl::osservice::storage {

// The process scheduler as the pools use it (bound to the cron scheduler at start).
struct ScrubScheduler {
  // Registers fn under a cron spec; the entry id, or an error for a refused spec.
  std::function<Result<int64_t>(const std::string& spec, std::function<void()> fn)> add;
  std::function<void(int64_t id)> remove;
};

// The spaces of a pool (bound to the space operations at start; unset ones are skipped).
struct SpaceOps {
  std::function<Status(const std::string& pool, const std::string& ns, int64_t quota)> add_group;
  std::function<Status(const std::string& pool, const std::string& user)> add_user;
  std::function<Status(const std::string& pool, const std::string& ns)> del_group;
  std::function<Status(const std::string& pool, const std::string& user)> del_user;
  std::function<std::vector<osentity::GroupStorageSpaceInfo>()> list_group;
};

struct ZfsDeps {
  PoolRegistry* registry = nullptr;
  // Device lookups (the disk service's): by LUKS container uuid and by by-id link name.
  std::function<Result<osentity::BlockDevice>(const std::string& uuid)> disk_by_uuid;
  std::function<Result<osentity::BlockDevice>(const std::string& link)> disk_by_link;
  std::function<std::vector<std::string>()> list_usernames;
  SpaceOps spaces;
  ScrubScheduler scheduler;
  // The pool devices' needs: the by-id link of a kernel name, a disk looked up by
  // kernel name, whether a disk or a child of it is in a known pool.
  std::function<Result<std::string>(const std::string& name)> disk_id_symlink;
  std::function<Result<osentity::BlockDevice>(const std::string& name)> disk_by_name;
  std::function<bool(const osentity::BlockDevice&)> in_pool;
  // Background tasks (default: SafeGo) and the settling wait of a vanished disk
  // (default: a sleep).
  std::function<void(std::function<void()>)> go;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Reloads the file-event monitor after an exported pool came back.
  std::function<void()> reload_fs_event_monitor;
};

class ZfsPoolDriver {
 public:
  explicit ZfsPoolDriver(ZfsDeps deps) : deps_(std::move(deps)) {}

  // Unlocks or finds every member, imports the pool when it is not imported, mounts it
  // when its shared space is not mounted, upgrades it and registers its scrub schedule.
  Status ImportStoragePool(const std::string& pool_name);
  // `zpool export <pool>`.
  Status ExportStoragePool(const std::string& pool_name);
  // Removes the pool, its spaces and records and frees its disks; an exported pool
  // only loses its records.
  Status DestroyStoragePool(const std::string& pool_name);
  // Starts a scrub, or with cancel stops the running one.
  Status ScrubStoragePool(const std::string& pool_name, bool cancel);
  // Replaces the scrub schedule of a pool ("" removes it) and stores it in the record.
  Status SetScrubSchedule(const std::string& pool_name, const std::string& spec);
  // Only "autotrim" ("on"/"off").
  Status UpdateStoragePool(const std::string& pool_name, const std::string& property, const std::string& value);

  // New top-level entries of the request's class and type, prepared (encrypted with
  // the pool key for data and spares of an encrypted pool) and added with `zpool add`.
  Status AddVDev(const osentity::AddVdevParam& p);
  // Removes top-level entries of the classes logs, cache and spares: `zpool remove`
  // first, and only after it succeeded the disks are freed (mapper closed, or a new
  // label) and the record changed.
  Status DeleteVDev(const osentity::DeleteVdevParam& p);
  // Attaches a new disk to a single disk (which becomes a mirror of two) or to a group.
  Status AttachDisk(const osentity::AttachDiskParam& p);
  // Detaches a member of a group; a group of two becomes its remaining disk.
  Status DetachDisk(const osentity::DetachDiskParam& p);
  // Prepares the new disk and starts the replacement in the background (`zpool replace
  // -w`); the record changes, under the pool's lock, once the rebuild has finished.
  Status ReplaceDevice(const osentity::ReplaceDiskParam& p);
  // Finds the members that vanished, lets usable spares take the place of data members,
  // and reports the pool's state after a settling wait. Never fails.
  osentity::PoolDiskMissingInfo HandleMissingDisk(const std::string& pool_name);
  // A disk of the pool came back: unlocked again (encrypted), the pool imported or the
  // member put online. True when the pool came back from "UNAVAIL" or "SUSPENDED".
  bool HandleFoundDisk(const std::string& pool_name, const osentity::BlockDevice& bd);
  // Waits for background replacements to end (tests).
  void WaitReplacements();

  // The scheduler entry of a pool, 0 when none (tests and the scrub route).
  int64_t ScrubEntry(const std::string& pool_name);

 private:
  Status ImportLocked(const std::string& pool_name);
  Status ScrubLocked(const std::string& pool_name, bool cancel);
  void RegisterScrubJob(const std::string& pool_name, const std::string& spec);

  bool Present(const osentity::VDevV1& leaf);

  ZfsDeps deps_;
  std::mutex replace_mu_;
  std::condition_variable replace_cv_;
  int replacing_ = 0;
  std::mutex jobs_mu_;
  std::map<std::string, int64_t> scrub_jobs_;
};

// The error of a scrub request in the wrong state.
Error ScrubbingExist();
Error NotScrubbing();

}  // namespace tvl::osservice::storage
