/*
 * Runs the snapshot jobs against an in-memory store of datasets, and the job registration against
 * a scheduler on a hand-driven clock. FakeZfs hands its maps to the jobs as SnapshotJobDeps
 * callbacks, so what a job creates or removes shows at once in the maps the tests read back. A
 * snapshot test sets the fake's `now` to the time it passes to the job, because creation times are
 * stamped from it and retention depends on them. The registration test waits on a condition
 * variable, since its jobs may run on other threads.
 */
#include "os/internal/application/cron/cron_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace tvl::application::cron {
namespace {

using namespace std::chrono;

Seconds Utc(int y, unsigned mo, unsigned d, int h, int mi) {
  // sys_days counts from the epoch in UTC, so the result does not depend on the time zone of the
  // machine running the test.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

int64_t Ms(Seconds t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Snapshots per dataset in memory, made at the time the job was given.
struct FakeZfs {
  std::map<std::string, std::map<std::string, int64_t>> snaps;  // dataset -> name -> ms
  std::map<std::string, std::string> pool_state{{"syspool", "ONLINE"}, {"pool-abc", "ONLINE"}};
  std::vector<osentity::UserSpaceInfo> spaces;
  Seconds now{};
  bool pools_fail = false;

  // The callbacks capture `this`, so the fake must outlive the returned struct. They read the
  // fields when called, which lets a test change pool_state or pools_fail between two runs.
  SnapshotJobDeps Deps() {
    SnapshotJobDeps d;
    d.list_spaces = [this] { return spaces; };
    d.pools = [this]() -> Result<std::map<std::string, osentity::StoragePoolDO>> {
      if (pools_fail) return Err("zpool down");
      std::map<std::string, osentity::StoragePoolDO> m;
      for (auto& [n, s] : pool_state) {
        m[n].PoolName = n;
        m[n].State = s;
      }
      return m;
    };
    d.list_snapshots = [this](const std::string& ds) {
      std::vector<osentity::DatasetInfo> out;
      // operator[] adds an empty entry for an unknown dataset, so that lists as "no snapshots" and
      // not as an error. The list comes out in name order, not by age.
      for (auto& [n, c] : snaps[ds]) {
        osentity::DatasetInfo i;
        i.Name = n;
        i.Creation = c;
        out.push_back(i);
      }
      return out;
    };
    d.create = [this](const std::string& ds, const std::string& n) -> Status {
      // Stamped from the fake's clock, not the real one; a stale `now` would give the snapshot the
      // wrong age in later runs.
      snaps[ds][n] = Ms(now);
      return Ok();
    };
    d.destroy = [this](const std::string& ds, const std::string& n) -> Status {
      snaps[ds].erase(n);
      return Ok();
    };
    return d;
  }
  std::set<std::string> Names(const std::string& ds) {
    std::set<std::string> out;
    for (auto& [n, c] : snaps[ds]) out.insert(n);
    return out;
  }
};

// The jobs find the space's dataset as pool/user/namespace: Space("alice", "main", ...) on syspool
// is "syspool/alice/main".
osentity::UserSpaceInfo Space(std::string user, std::string ns, bool daily, bool hourly) {
  osentity::UserSpaceInfo s;
  s.UGN = {user, user, ns};
  s.DailySnapshot = daily;
  s.HourlySnapshot = hourly;
  return s;
}

TEST(SnapshotNames, AreInUtc) {
  struct Case {
    Seconds now;
    const char* daily;
    const char* hourly;
  } cases[] = {
      {Utc(2025, 3, 14, 15, 30), "auto_daily_20250314_syspool", "auto_hourly_2025031414_syspool"},
      // 00:01 UTC: the hourly name is the previous day's 23rd hour
      {Utc(2025, 3, 15, 0, 1), "auto_daily_20250315_syspool", "auto_hourly_2025031423_syspool"},
      {Utc(2026, 1, 1, 0, 1), "auto_daily_20260101_syspool", "auto_hourly_2025123123_syspool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DailySnapshotName(c.now, "syspool"), c.daily);
    EXPECT_EQ(HourlySnapshotName(c.now, "syspool"), c.hourly);
  }
}

TEST(DailySnapshots, KeepSevenAndLeaveOthersAlone) {
  FakeZfs z;
  z.spaces = {Space("alice", "main", true, false), Space("bob", "main", false, false)};
  // A user's own snapshot, and bob's old automatic one (his flag is off).
  z.snaps["syspool/alice/main"]["before-upgrade"] = Ms(Utc(2025, 1, 1, 0, 0));
  z.snaps["syspool/bob/main"]["auto_daily_20250101_syspool"] = Ms(Utc(2025, 1, 1, 0, 0));
  // 23:30 at UTC+8 is 15:30 UTC: ten nights in a row.
  for (int d = 1; d <= 10; ++d) {
    // The job's time and the fake's clock move together, one day per round, so each round's
    // snapshot is exactly a day younger than the last.
    z.now = Utc(2025, 3, static_cast<unsigned>(d), 15, 30);
    CreateDailyUserSnapshot(z.Deps(), z.now);
  }
  auto names = z.Names("syspool/alice/main");
  EXPECT_EQ(names.size(), 8u);  // seven automatic and the user's own
  EXPECT_TRUE(names.contains("before-upgrade"));
  // On the last run, 10 March 15:30, the snapshot of the 4th is six days old and stays; that of
  // the 3rd is exactly seven days old and goes.
  EXPECT_TRUE(names.contains("auto_daily_20250304_syspool"));
  EXPECT_FALSE(names.contains("auto_daily_20250303_syspool"));
  EXPECT_TRUE(names.contains("auto_daily_20250310_syspool"));
  EXPECT_EQ(z.Names("pool-abc/alice/main").size(), 7u);
  // With the flag off the space is neither given new snapshots nor cleared of old ones.
  EXPECT_EQ(z.Names("syspool/bob/main"), (std::set<std::string>{"auto_daily_20250101_syspool"}));
}

TEST(HourlySnapshots, KeepTwentyFourAcrossADayBoundary) {
  FakeZfs z;
  z.spaces = {Space("alice", "private", false, true)};
  z.snaps["syspool/alice/private"]["auto_daily_manual"] = Ms(Utc(2025, 1, 1, 0, 0));
  // Forty runs from 14 March 10:01 to 16 March 01:01, so the names go from hour 09 of the 14th to
  // hour 00 of the 16th.
  for (int h = 0; h < 40; ++h) {
    z.now = Utc(2025, 3, 14, 10, 1) + hours{h};
    CreateHourlyUserSnapshot(z.Deps(), z.now);
  }
  auto names = z.Names("syspool/alice/private");
  EXPECT_EQ(names.size(), 25u);  // 24 hourly and the daily one, untouched by this job
  EXPECT_TRUE(names.contains("auto_daily_manual"));
  // last run at 2025-03-16 01:01 UTC names hour 00 of the 16th
  EXPECT_TRUE(names.contains("auto_hourly_2025031600_syspool"));
  // The oldest of the 24 was made at 02:01 on the 15th, 23 hours before the last run. Hour 00 was
  // made at 01:01, exactly 24 hours before it, and is gone.
  EXPECT_TRUE(names.contains("auto_hourly_2025031501_syspool"));
  EXPECT_FALSE(names.contains("auto_hourly_2025031500_syspool"));
}

// Only two automatic snapshots exist here, far fewer than seven, and the name holds no date: the
// old one goes because its creation time is over seven days back.
TEST(DailySnapshots, AHandMadeAutoDailyNameIsRemovedWhenOld) {
  FakeZfs z;
  z.spaces = {Space("alice", "main", true, false)};
  z.pool_state = {{"syspool", "ONLINE"}};
  z.snaps["syspool/alice/main"]["auto_daily_manual"] = Ms(Utc(2025, 3, 1, 12, 0));
  z.now = Utc(2025, 3, 8, 15, 30);
  CreateDailyUserSnapshot(z.Deps(), z.now);
  EXPECT_FALSE(z.Names("syspool/alice/main").contains("auto_daily_manual"));
}

TEST(DailySnapshots, UnhealthyPoolsAreSkippedAndAFailedPoolListStops) {
  FakeZfs z;
  z.spaces = {Space("alice", "main", true, true)};
  // DEGRADED still counts as usable, while SUSPENDED must neither gain today's snapshot nor lose
  // the old one.
  z.pool_state = {{"syspool", "DEGRADED"}, {"pool-abc", "SUSPENDED"}};
  z.snaps["pool-abc/alice/main"]["auto_daily_20250101_pool-abc"] = Ms(Utc(2025, 1, 1, 0, 0));
  z.now = Utc(2025, 3, 8, 15, 30);
  CreateDailyUserSnapshot(z.Deps(), z.now);
  EXPECT_EQ(z.Names("syspool/alice/main"), (std::set<std::string>{"auto_daily_20250308_syspool"}));
  EXPECT_EQ(z.Names("pool-abc/alice/main"), (std::set<std::string>{"auto_daily_20250101_pool-abc"}));
  z.pools_fail = true;
  // A day later a working run would add a second name, so a size of 1 shows that nothing was
  // created.
  z.now += hours{24};
  CreateDailyUserSnapshot(z.Deps(), z.now);
  EXPECT_EQ(z.Names("syspool/alice/main").size(), 1u);
}

TEST(InitCronJobs, AddsTheSixJobsOnceAndACrashDoesNotStopThem) {
  // One second before 01:00:00, so the first advance lands exactly on the three jobs due at that
  // time.
  auto clock = std::make_shared<tvl::cron::ManualClock>(Utc(2025, 3, 14, 0, 59) + seconds{59});
  tvl::cron::Scheduler sched(clock, tvl::cron::FixedZone(seconds{0}));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto mark = [&](std::string n) {
    // `n` is copied because the parameter is gone when the job runs; the mutex, the list and the
    // condition variable are shared by reference.
    return [&, n] {
      std::lock_guard lk(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  CronJobs jobs;
  jobs.clean_app_events = mark("events");
  jobs.backup = [&] {
    // Recorded before the throw, so the crashed job still counts among those that ran.
    mark("backup")();
    throw std::runtime_error("backup crashed");
  };
  jobs.snapshot_db = mark("db");
  jobs.daily_snapshots = mark("daily");
  jobs.hourly_snapshots = mark("hourly");
  // A flag of the test's own, so the result does not depend on other registrations in the process.
  std::atomic<bool> once{false};
  ASSERT_TRUE(AddCronJobs(sched, jobs, once));
  EXPECT_FALSE(AddCronJobs(sched, jobs, once));
  auto entries = sched.Entries();
  ASSERT_EQ(entries.size(), 6u);
  const char* specs[] = {"0 0 3 * * ?", "0 0 1 * * ?", "0 0 1 * * ?", "0 30 23 * * ?", "0 1 * * * ?", "0 0 1 * * ?"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(entries[i].spec, specs[i]);
  sched.Start();
  clock->Advance(seconds{1});  // 01:00:00: backup (crashes), database snapshot, thumbnails (none here)
  {
    std::unique_lock lk(mu);
    // The predicate reads the list itself, so a job that finished before this wait is not missed.
    // The 20 seconds are real time and only bound a failing test.
    ASSERT_TRUE(cv.wait_for(lk, seconds{20}, [&] { return ran.size() >= 2; }));
  }
  clock->Advance(minutes{1});  // 01:01:00: hourly
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds{20}, [&] { return ran.size() >= 3; }));
    // Sorted because backup and database snapshot fall due together and may record themselves in
    // either order.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"backup", "db", "hourly"}));
  }
}

}  // namespace
}  // namespace tvl::application::cron
