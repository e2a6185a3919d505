// The OS service's scheduled jobs and the automatic snapshots of the spaces.
//
// InitCronJobs adds the six jobs to the process scheduler, once per process (a flag,
// not a look at the scheduler's entries: the pools add their scrub schedules to the
// same scheduler earlier):
//
//   "0 0 3 * * ?"   clean-up of old app events
//   "0 0 1 * * ?"   backup of the system data
//   "0 0 1 * * ?"   snapshot of the database data
//   "0 30 23 * * ?" daily snapshots of the spaces
//   "0 1 * * * ?"   hourly snapshots of the spaces
//   "0 0 1 * * ?"   clean-up of the external-thumbnail cache (after a random wait)
//
// Automatic snapshot names and their retention are reckoned in UTC whatever the
// scheduler's zone: "auto_daily_YYYYMMDD_<pool>" (7 kept per dataset and pool) and
// "auto_hourly_YYYYMMDDHH_<pool>" named after the previous hour (24 kept). Snapshots
// whose names do not begin with "auto_daily" or "auto_hourly" are never touched; a
// pool that is not "ONLINE" or "DEGRADED" gets no snapshots and loses none.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cron/scheduler.h"
#include "common/osentity/account.h"
#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::images {
class Images;
}

namespace tvl::application::cron {

using tvl::cron::Seconds;

inline constexpr std::string_view kDailyPrefix = "auto_daily";
inline constexpr std::string_view kHourlyPrefix = "auto_hourly";

// What the snapshot jobs read and change.
struct SnapshotJobDeps {
  std::function<std::vector<osentity::UserSpaceInfo>()> list_spaces;
  // Every pool with its state read afresh.
  std::function<Result<std::map<std::string, osentity::StoragePoolDO>>()> pools;
  // The snapshots of one dataset, not recursive (name after "@", creation in ms).
  std::function<std::vector<osentity::DatasetInfo>(const std::string& dataset)> list_snapshots;
  std::function<Status(const std::string& dataset, const std::string& name)> create;
  std::function<Status(const std::string& dataset, const std::string& name)> destroy;
};

std::string DailySnapshotName(Seconds now_utc, const std::string& pool);
std::string HourlySnapshotName(Seconds now_utc, const std::string& pool);

void CreateDailyUserSnapshot(const SnapshotJobDeps& deps, Seconds now_utc);
void CreateHourlyUserSnapshot(const SnapshotJobDeps& deps, Seconds now_utc);

// The six jobs; an empty one is skipped with an info line when it falls due.
struct CronJobs {
  std::function<void()> clean_app_events;
  std::function<void()> backup;
  std::function<void()> snapshot_db;
  std::function<void()> daily_snapshots;
  std::function<void()> hourly_snapshots;
  std::function<void()> clean_thumbnails;
};

// The thumbnail service whose cache the clean-up empties (null while it is not built).
using ThumbnailsGetter = std::function<std::shared_ptr<images::Images>()>;

// The jobs on the handlers of svc and the thumbnail service, with the clock the
// snapshot names are taken from.
CronJobs DefaultJobs(const osservice::TvlService& svc, std::shared_ptr<tvl::cron::Clock> clock,
                     ThumbnailsGetter thumbnails = {});

// Adds the jobs to `sched` in the table's order. Returns false, adding nothing, when
// this `once` flag was already used.
bool AddCronJobs(tvl::cron::Scheduler& sched, const CronJobs& jobs, std::atomic<bool>& once);

// The process's jobs on the process scheduler, once per process.
void InitCronJobs(const osservice::TvlService& svc, ThumbnailsGetter thumbnails = {});

}  // namespace tvl::application::cron
