/*
 * Drives the container builder with fake providers that write their calls into a shared Journal,
 * then checks which entries came and in what order. Tests wrap a provider's `make` to look at the
 * half-built container, or give a fake options that make one step fail or hook its Destroy. Codec
 * and download start up on background tasks, so tests wait for their entries instead of assuming
 * them. The published container is shared by the whole process: the tests that expect
 * GetTvlService() to be null stand before the two that publish one and leave it in place.
 */
#include "os/internal/osservice/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::osservice {
namespace {

// Background start-up tasks of the container may still log while the test process
// exits: the default logger is kept alive past static destruction.
const bool kLoggerKept = (::tvl::log::KeepDefaultLoggerUntilExit(), true);

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using tvl::osservice::fakes::FakeOptions;
using tvl::osservice::fakes::FakeProviders;
using tvl::osservice::fakes::Journal;

// Keeps the journal's order and its duplicates, so a list comparison on the result also catches a
// step that ran twice or out of turn.
std::vector<std::string> WithPrefix(const std::vector<std::string>& all, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : all) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// The order of building, not the field order of TvlService: docker is the second field but the
// 15th step. The list is matched whole, so a new slot needs its entry here at the right step.
const std::vector<std::string> kBuildOrder = {
    "Make:monitor", "Make:sqlite",     "Make:websocket",  "Make:setting", "Make:user",     "Make:notification",
    "Make:snapshot", "Make:rdb",       "Make:message",    "Make:tvlfs",   "Make:disk",     "Make:permission",
    "Make:system",  "Make:storage",    "Make:docker",     "Make:mini_app", "Make:network", "Make:codec",
    "Make:download", "Make:fs_event",  "Make:file_sync"};

TEST(ContainerTest, BuildsAllSlotsInDependencyOrder) {
  auto j = std::make_shared<Journal>();
  Providers p = FakeProviders(j);
  // A provider sees the slots of the earlier rows already built.
  bool user_saw_deps = false, storage_saw_deps = false, file_sync_saw_deps = false;
  auto user = p.user.make;
  // The wrapper replaces the maker in `p`, so the original is copied out first and captured by
  // value; calling p.user.make from in here could end up calling the wrapper itself.
  p.user.make = [&, user](const Building& b) {
    const TvlService& s = b.built;
    // Notification is the step right after user, so its slot must still be null here; that shows
    // the builder fills slots one by one.
    user_saw_deps = s.sqlite && s.websocket && s.setting && !s.notification;
    return user(b);
  };
  auto storage = p.storage.make;
  p.storage.make = [&, storage](const Building& b) {
    const TvlService& s = b.built;
    storage_saw_deps = s.rdb && s.setting && s.tvlfs && s.disk && s.system && s.user && s.notification && !s.docker;
    return storage(b);
  };
  auto file_sync = p.file_sync.make;
  p.file_sync.make = [&, file_sync](const Building& b) {
    const TvlService& s = b.built;
    file_sync_saw_deps = s.message && s.fs_event && s.rdb && s.notification;
    return file_sync(b);
  };

  auto svc = BuildTvlService(p);
  // These three entries come from background tasks and may arrive after BuildTvlService has
  // returned; reading the journal without waiting would make the checks below depend on timing.
  ASSERT_TRUE(j->WaitFor("Init:codec"));
  ASSERT_TRUE(j->WaitFor("Init:download"));
  ASSERT_TRUE(j->WaitFor("StartListener:websocket"));

  // The flags start out false, so a wrapper that was never called fails here too.
  EXPECT_TRUE(user_saw_deps);
  EXPECT_TRUE(storage_saw_deps);
  EXPECT_TRUE(file_sync_saw_deps);
  EXPECT_THAT(WithPrefix(j->Entries(), "Make:"), ElementsAreArray(kBuildOrder));
  // Start-up calls made on the main task, in order (background ones filtered out).
  std::vector<std::string> main_calls;
  for (const auto& e : j->Entries()) {
    // Background entries can land between any two others, so they are dropped before the order is
    // compared; "Check:download" belongs to the same background start-up as "Init:download".
    if ((e.starts_with("Init:") || e.starts_with("Check:")) && e != "Init:codec" && e != "Init:download" &&
        e != "Check:download")
      main_calls.push_back(e);
  }
  // Network is the one handler here with a check before its Init. The list has 13 Init calls; with
  // codec and download in the background and the six handlers below that get none, that makes all
  // 21.
  EXPECT_THAT(main_calls, ElementsAre("Init:monitor", "Init:sqlite", "Init:user", "Init:message", "Init:tvlfs",
                                      "Init:disk", "Init:permission", "Init:system", "Init:storage", "Init:docker",
                                      "Check:network", "Init:network", "Init:fs_event", "Init:file_sync"));
  // Handlers without a start-up call are never initialised by the builder.
  for (const char* n : {"setting", "notification", "snapshot", "rdb", "mini_app", "websocket"}) {
    EXPECT_FALSE(j->Has(std::string("Init:") + n)) << n;
  }
  EXPECT_TRUE(j->Has("Check:download"));
  for (const auto& h : svc->All()) EXPECT_NE(h, nullptr);
}

TEST(ContainerTest, LateSlotsAnswerOnlyWhileTheBuiltContainerLives) {
  auto j = std::make_shared<Journal>();
  Providers p = FakeProviders(j);
  // The disk handler (step 11) reads the storage slot (step 14) and an earlier one.
  LateSlot<StorageService> storage;
  LateSlot<SqliteService> sqlite;
  bool null_while_building = false;
  auto disk = p.disk.make;
  p.disk.make = [&, disk](const Building& b) {
    // Late takes a pointer to the slot's field and gives back a callable, which looks the handler
    // up at each call rather than now.
    storage = b.Late(&TvlService::storage);
    sqlite = b.Late(&TvlService::sqlite);
    // Sqlite is step 2 and already stands in b.built, yet its late slot must answer null: late
    // slots look at the finished container, not at the one being built.
    null_while_building = !storage() && !sqlite() && b.built.sqlite;
    return disk(b);
  };
  // A later step still sees nothing through them: the building has not finished.
  bool null_in_later_step = false;
  auto file_sync = p.file_sync.make;
  p.file_sync.make = [&, file_sync](const Building& b) {
    null_in_later_step = !storage() && !sqlite();
    return file_sync(b);
  };

  auto svc = BuildTvlService(p);
  ASSERT_TRUE(j->WaitFor("Init:codec"));
  ASSERT_TRUE(j->WaitFor("Init:download"));
  EXPECT_TRUE(null_while_building);
  EXPECT_TRUE(null_in_later_step);
  EXPECT_EQ(storage(), svc->storage);
  EXPECT_EQ(sqlite(), svc->sqlite);
  EXPECT_NE(storage(), nullptr);

  // The slots keep no container alive: once it is gone they answer null.
  svc.reset();
  EXPECT_EQ(storage(), nullptr);
  EXPECT_EQ(sqlite(), nullptr);
}

// Disk (step 11) takes a late slot, then storage (step 14) fails. User was built long before, but
// no container was ever finished, so the slot has nothing to answer from.
TEST(ContainerTest, LateSlotsStayNullWhenTheBuildingFails) {
  auto j = std::make_shared<Journal>();
  Providers p = FakeProviders(j, [](const std::string& n) {
    FakeOptions o;
    if (n == "storage") o.init = Err("no pools");
    return o;
  });
  LateSlot<UserService> user;
  auto disk = p.disk.make;
  p.disk.make = [&, disk](const Building& b) {
    user = b.Late(&TvlService::user);
    return disk(b);
  };
  EXPECT_THROW(BuildTvlService(p), tvl::log::PanicError);
  // Tests that the slot was assigned at all; the next line calls it and tests the handler it
  // answers with.
  ASSERT_TRUE(user);
  EXPECT_EQ(user(), nullptr);
  EXPECT_TRUE(j->WaitFor("StartListener:websocket"));
}

// Each of these handlers ends the building when its Init fails. A fresh journal per round keeps
// the entries of one failure out of the next.
TEST(ContainerTest, FatalInitFailureStopsTheBuilding) {
  const char* fatal[] = {"sqlite", "user", "message", "tvlfs", "disk", "system", "storage", "network", "fs_event"};
  for (const char* name : fatal) {
    auto j = std::make_shared<Journal>();
    Providers p = FakeProviders(j, [name](const std::string& n) {
      FakeOptions o;
      if (n == name) o.init = Err("boom");
      return o;
    });
    EXPECT_THROW(BuildTvlService(p), tvl::log::PanicError) << name;
    auto made = WithPrefix(j->Entries(), "Make:");
    ASSERT_FALSE(made.empty());
    // A step calls Init before the next provider runs, so the failing handler's "Make:" is the
    // last one: with disk failing the list ends at its 11th entry.
    EXPECT_EQ(made.back(), std::string("Make:") + name) << "no provider runs after the failing one";
    // The websocket listener task started before a later failure; let it end.
    if (j->Has("Make:websocket")) { EXPECT_TRUE(j->WaitFor("StartListener:websocket")); }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// For these handlers a failed start-up must not throw: all 21 providers still run and no slot is
// left null, the failed handler's included.
TEST(ContainerTest, LoggedFailuresKeepTheServiceRunning) {
  // A containerd that does not start leaves only the container handler not ready.
  for (const char* name : {"monitor", "permission", "docker", "file_sync", "download", "codec"}) {
    auto j = std::make_shared<Journal>();
    Providers p = FakeProviders(j, [name](const std::string& n) {
      FakeOptions o;
      if (n == name) o.init = Err("boom");
      return o;
    });
    std::shared_ptr<TvlService> svc;
    ASSERT_NO_THROW(svc = BuildTvlService(p)) << name;
    EXPECT_EQ(WithPrefix(j->Entries(), "Make:").size(), kServiceCount) << name;
    for (const auto& h : svc->All()) EXPECT_NE(h, nullptr) << name;
    // Waits only to let the background start-ups get this far; the result is deliberately not
    // checked.
    j->WaitFor("Init:codec");
    j->WaitFor("Init:download");
  }
  // Let the background start-ups finish logging before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ContainerTest, InitTvlServiceRethrowsAndPublishesNothingOnFatalFailure) {
  auto j = std::make_shared<Journal>();
  Providers p = FakeProviders(j, [](const std::string& n) {
    FakeOptions o;
    if (n == "sqlite") o.init = Err("database locked");
    return o;
  });
  // Holds only while no earlier test in the process has published a container.
  EXPECT_EQ(GetTvlService(), nullptr);
  ReloadTvlService();   // nothing to reload: must not crash
  DestroyTvlService();  // nothing to destroy
  EXPECT_THROW(InitTvlServiceWith(p), tvl::log::PanicError);
  EXPECT_EQ(GetTvlService(), nullptr);
  EXPECT_TRUE(j->Has("Init:monitor")) << "the monitor started before the failure";
}

// An exception of the provider's own, here a std::runtime_error, must reach the caller as the same
// PanicError that a failed Init gives, with nothing published.
TEST(ContainerTest, AProviderThatThrowsIsAFatalFailure) {
  auto j = std::make_shared<Journal>();
  Providers p = FakeProviders(j);
  p.disk.make = [](const Building&) -> std::shared_ptr<DiskService> { throw std::runtime_error("no disks"); };
  EXPECT_THROW(InitTvlServiceWith(p), tvl::log::PanicError);
  EXPECT_EQ(GetTvlService(), nullptr);
}

// Default providers have no makers, so the container is built with 21 null slots, and destroying
// and reloading must step over them.
TEST(ContainerTest, EmptySlotsAreSkipped) {
  Providers p;  // nothing built yet
  auto svc = BuildTvlService(p);
  for (const auto& h : svc->All()) EXPECT_EQ(h, nullptr);
  DestroyServices(*svc);
  ReloadServices(*svc);
  InitTvlServiceWith(p);
  // The container itself is published even though all its slots are null.
  EXPECT_NE(GetTvlService(), nullptr);
}

TEST(ContainerTest, DestroyRunsAllHandlersConcurrentlyAndWaitsForTheSlowest) {
  auto j = std::make_shared<Journal>();
  std::mutex mu;
  std::condition_variable cv;
  // `inside` and `all_met` are guarded by `mu`. The hooks hold these locals by reference, so every
  // Destroy must have ended before the test returns.
  int inside = 0;
  bool all_met = true;
  std::atomic<bool> slow_done{false};
  Providers p = FakeProviders(j, [&](const std::string& n) {
    FakeOptions o;
    o.on_destroy = [&, n] {
      // Every Destroy waits until all 21 are running at once: a sequential Destroy
      // would never get there.
      std::unique_lock l(mu);
      // The 21st arrival makes the count equal kServiceCount and wakes the rest. If the calls ran
      // one after another, the first would wait alone for 5 s and clear all_met.
      ++inside;
      cv.notify_all();
      if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return inside == static_cast<int>(kServiceCount); }))
        all_met = false;
      // Unlocked before the sleep: the other hooks need the mutex back to leave their wait, and
      // would otherwise be held up until rdb had slept.
      l.unlock();
      // Rdb lags 200 ms behind the meeting point, so slow_done is true on return only if
      // DestroyServices waited for it.
      if (n == "rdb") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slow_done = true;
      }
      // Thrown from the hook before the fake records its Destroy, so docker leaves no entry and 20
      // remain.
      if (n == "docker") throw std::runtime_error("destroy crashed");
    };
    return o;
  });
  auto svc = BuildTvlService(p);
  j->WaitFor("Init:codec");
  j->WaitFor("Init:download");
  DestroyServices(*svc);
  EXPECT_TRUE(all_met);
  EXPECT_TRUE(slow_done) << "DestroyServices returned before the slowest Destroy";
  auto destroyed = WithPrefix(j->Entries(), "Destroy:");
  EXPECT_EQ(destroyed.size(), kServiceCount - 1) << "the crashing Destroy stops nobody else";
  EXPECT_FALSE(j->Has("Destroy:docker"));
}

TEST(ContainerTest, ReloadCallsStorageThenDockerThenRDB) {
  auto j = std::make_shared<Journal>();
  InitTvlServiceWith(FakeProviders(j));
  ASSERT_NE(GetTvlService(), nullptr);
  ReloadTvlService();
  // An exact match: a Reload of any other handler, or a second one of these, fails the test.
  EXPECT_THAT(WithPrefix(j->Entries(), "Reload:"), ElementsAre("Reload:storage", "Reload:docker", "Reload:rdb"));
  j->WaitFor("Init:codec");
  j->WaitFor("Init:download");
}

}  // namespace
}  // namespace tvl::osservice
