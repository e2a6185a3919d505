/*
 * Builds the service's scheduled jobs from the services that are present and registers them with a
 * scheduler. DefaultJobs turns each available service into a handler and leaves the others empty;
 * AddCronJobs pairs the handlers with their times, and an empty one is only logged when its time
 * comes. The snapshot jobs share one routine, which expires old snapshots of its own kind before
 * it creates a new one for each space and healthy pool.
 */
#include "os/internal/application/cron/cron_jobs.h"

#include "os/internal/application/images/images.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "os/internal/application/backup/backup.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::application::cron {
namespace {

using namespace std::chrono;

struct Kind {
  std::string_view prefix;
  const char* err_text;
  // A format string with two places, for the pool's name and state; as it is chosen at run time,
  // the log call needs fmt::runtime.
  const char* skip_text;
  bool UserSpaceInfoFlag(const osentity::UserSpaceInfo& s) const { return daily ? s.DailySnapshot : s.HourlySnapshot; }
  bool daily;
};

std::string Digits(Seconds t, bool with_hour) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto h = duration_cast<hours>(t - day).count();
  std::string out = fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
  if (with_hour) out += fmt::format("{:02d}", h);
  return out;
}

// A degraded ZFS pool has lost redundancy but still works, so it gets snapshots too.
bool Healthy(const std::string& state) { return state == "ONLINE" || state == "DEGRADED"; }

void RunSnapshots(const SnapshotJobDeps& deps, const Kind& kind, Seconds now) {
  // Both sides are rounded down to the day or hour, so a few seconds' difference between runs does
  // not matter. Hourly, at 10:01 the cutoff is 10:00 yesterday: a snapshot from 10:01 yesterday
  // rounds to 10:00 and goes, one from 11:01 stays. Daily, the one from seven days ago goes and
  // the one from six days ago stays.
  Seconds cutoff = kind.daily ? Seconds{floor<days>(now) - days{7}} : floor<hours>(now) - hours{24};
  auto spaces = deps.list_spaces ? deps.list_spaces() : std::vector<osentity::UserSpaceInfo>{};
  auto pools = deps.pools();
  // Without the pools the run ends before anything is destroyed or created.
  if (!pools) {
    TVL_LOGE("{} err: {}", kind.err_text, pools.error().Text());
    return;
  }
  for (const auto& space : spaces) {
    for (const auto& [name, pool] : *pools) {
      if (!Healthy(pool.State)) {
        TVL_LOGW(fmt::runtime(kind.skip_text), name, pool.State);
        continue;
      }
      // Comes before the expiry, so a space with this kind turned off keeps the snapshots it
      // already has.
      if (!kind.UserSpaceInfoFlag(space)) continue;
      std::string dataset = space.UGN.DatasetName(name);
      for (const auto& snap : deps.list_snapshots(dataset)) {
        // Keeps the expiry away from snapshots whose names do not start with this kind's prefix.
        if (!snap.Name.starts_with(kind.prefix)) continue;
        Seconds created = floor<seconds>(sys_time<milliseconds>{milliseconds{snap.Creation}});
        Seconds cut = kind.daily ? Seconds{floor<days>(created)} : floor<hours>(created);
        // The result is ignored so that one failed removal stops neither the remaining ones nor
        // the new snapshot.
        if (cut <= cutoff) (void)deps.destroy(dataset, snap.Name);
      }
      std::string snap_name =
          kind.daily ? DailySnapshotName(now, name) : HourlySnapshotName(now, name);
      (void)deps.create(dataset, snap_name);
    }
  }
}

void RunOrSkip(const char* name, const std::function<void()>& fn) {
  if (fn) {
    fn();
  } else {
    TVL_LOGI("scheduled job \"{}\" has no handler here yet; skipped", name);
  }
}

}  // namespace

std::string DailySnapshotName(Seconds now_utc, const std::string& pool) {
  return std::string(kDailyPrefix) + "_" + Digits(now_utc, false) + "_" + pool;
}

std::string HourlySnapshotName(Seconds now_utc, const std::string& pool) {
  // Named after the hour that has just ended: the run at 10:01 gets hour 09. Subtracting before
  // the split also moves the date, so the run at 00:01 gets hour 23 of the previous day.
  return std::string(kHourlyPrefix) + "_" + Digits(now_utc - hours{1}, true) + "_" + pool;
}

void CreateDailyUserSnapshot(const SnapshotJobDeps& deps, Seconds now_utc) {
  RunSnapshots(deps, Kind{kDailyPrefix, "CreateDailyUserSnapshot", "存储池[{}]状态: {}, 跳过每日快照", true}, now_utc);
}

void CreateHourlyUserSnapshot(const SnapshotJobDeps& deps, Seconds now_utc) {
  RunSnapshots(deps, Kind{kHourlyPrefix, "CreateHourlyUserSnapshot", "存储池[{}]状态: {}, 跳过每小时快照", false},
               now_utc);
}

CronJobs DefaultJobs(const osservice::TvlService& svc, std::shared_ptr<tvl::cron::Clock> clock,
                     ThumbnailsGetter thumbnails) {
  CronJobs jobs;
  if (auto fe = svc.fs_event) jobs.clean_app_events = [fe] { fe->CleanUpOldAppEvents(); };
  jobs.backup = [] { application::backup::BackupCronHandler(); };
  if (auto rdb = svc.rdb) jobs.snapshot_db = [rdb] { rdb->SnapshotDBData(); };
  if (auto user = svc.user) {
    jobs.clean_thumbnails = [user, thumbnails] {
      // Fetched on each run, not at registration, so the thumbnail service may appear later;
      // without it, or without users, the run does nothing.
      auto img = thumbnails ? thumbnails() : nullptr;
      auto names = user->ListUsername();
      if (!img || names.empty()) return;
      std::vector<osentity::UserGroupNamespace> spaces{{"group", "group", "common"}};
      for (const auto& u : names) {
        spaces.push_back({u, u, "main"});
        spaces.push_back({u, u, "private"});
      }
      img->CleanExpiredCache(spaces);
    };
  }
  // The snapshot jobs need all three services; if one is absent both handlers stay empty and are
  // reported as skipped.
  if (svc.snapshot && svc.storage && svc.user) {
    SnapshotJobDeps deps;
    auto user = svc.user;
    auto storage = svc.storage;
    auto snap = svc.snapshot;
    deps.list_spaces = [user] { return user->ListUserSpaceInfo(); };
    deps.pools = [storage] { return storage->GetStoragePoolMap(true); };
    deps.list_snapshots = [snap](const std::string& ds) { return snap->ListSnapshot(ds, false); };
    deps.create = [snap](const std::string& ds, const std::string& n) { return snap->CreateSnapshot(ds, n, false); };
    deps.destroy = [snap](const std::string& ds, const std::string& n) { return snap->DestroySnapshot(ds, n, false); };
    // The clock is read when the job runs; a time taken at registration would give each run the
    // same name and cutoff.
    jobs.daily_snapshots = [deps, clock] { CreateDailyUserSnapshot(deps, clock->Now()); };
    jobs.hourly_snapshots = [deps, clock] { CreateHourlyUserSnapshot(deps, clock->Now()); };
  }
  return jobs;
}

bool AddCronJobs(tvl::cron::Scheduler& sched, const CronJobs& jobs, std::atomic<bool>& once) {
  // The exchange is atomic, so of several callers sharing the flag only the first registers the
  // jobs.
  if (once.exchange(true)) return false;
  struct Row {
    const char* spec;
    const char* name;
    std::function<void()> fn;
  };
  // Six fields with the seconds first: "0 30 23 * * ?" is 23:30:00 each day, "0 1 * * * ?" the
  // first minute after each full hour.
  const Row rows[] = {
      {"0 0 3 * * ?", "clean up old app events", jobs.clean_app_events},
      {"0 0 1 * * ?", "system data backup", jobs.backup},
      {"0 0 1 * * ?", "database snapshot", jobs.snapshot_db},
      {"0 30 23 * * ?", "daily space snapshots", jobs.daily_snapshots},
      {"0 1 * * * ?", "hourly space snapshots", jobs.hourly_snapshots},
      {"0 0 1 * * ?", "external thumbnail clean-up",
       jobs.clean_thumbnails ? std::function<void()>([fn = jobs.clean_thumbnails] {
         // Waits a random 0 to 599 seconds before the clean-up. The wrapper is built only around
         // an existing handler, because a wrapper around an empty one would no longer look empty
         // to RunOrSkip.
         static thread_local std::mt19937 rng{std::random_device{}()};
         std::this_thread::sleep_for(seconds{std::uniform_int_distribution<int>(0, 599)(rng)});
         fn();
       })
                             : std::function<void()>()},
  };
  for (const auto& r : rows) {
    (void)sched.AddFunc(r.spec, [name = r.name, fn = r.fn] { RunOrSkip(name, fn); });
  }
  return true;
}

void InitCronJobs(const osservice::TvlService& svc, ThumbnailsGetter thumbnails) {
  // One flag for the process, so a repeated call adds no second set of jobs to the shared
  // scheduler.
  static std::atomic<bool> once{false};
  AddCronJobs(tvl::cron::ProcessScheduler(), DefaultJobs(svc, std::make_shared<tvl::cron::SystemClock>(), std::move(thumbnails)), once);
}

}  // namespace tvl::application::cron
