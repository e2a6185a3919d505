// The ZFS pool driver: import, export, destruction, scrubs and the pool properties of
// one pool at a time, on the records of the pool registry.
//
// Every changing operation holds the registry's lock of its pool for its whole run.
// The scrub schedule of a pool is registered with the process scheduler once per
// process: a later import of the same pool keeps the entry it has, and a new schedule
// is registered before the old entry is removed, so a schedule the scheduler refuses
// leaves the old one running.
#pragma once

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

  // The scheduler entry of a pool, 0 when none (tests and the scrub route).
  int64_t ScrubEntry(const std::string& pool_name);

 private:
  Status ImportLocked(const std::string& pool_name);
  Status ScrubLocked(const std::string& pool_name, bool cancel);
  void RegisterScrubJob(const std::string& pool_name, const std::string& spec);

  ZfsDeps deps_;
  std::mutex jobs_mu_;
  std::map<std::string, int64_t> scrub_jobs_;
};

// The error of a scrub request in the wrong state.
Error ScrubbingExist();
Error NotScrubbing();

}  // namespace tvl::osservice::storage
