/*
 * Checks in which modes the application starts, in what order its steps run, and which default
 * steps have code behind them. The first tests use recorded steps: each adds its name to a shared
 * Ran, and the test waits on its condition variable because background steps finish at their own
 * time. The last test runs nothing and only inspects the step lists built from fake services.
 */
#include "os/internal/application/application.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/osentity/system_mode.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::application {
namespace {

namespace fakes = osservice::fakes;
using namespace std::chrono_literals;

// Records which steps ran, and waits for the background ones.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  void Add(const std::string& n) {
    std::lock_guard l(mu);
    names.push_back(n);
    cv.notify_all();
  }
  // Returns false after ten seconds without n names, so a lost step fails the test instead of
  // hanging it. The count is checked under the lock, so a name added before the wait began is not
  // missed.
  bool WaitCount(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return names.size() >= n; });
  }
};

// Five steps leave a name: two in the foreground and three in the background. The step without a
// function and the crashing one leave none. The lambdas keep a reference to ran, which must
// outlive them.
ApplicationSteps Recording(Ran& ran) {
  ApplicationSteps s;
  for (const char* n : {"fg1", "fg2"}) s.foreground.push_back({n, [&ran, n] { ran.Add(n); }, ""});
  // An empty function stands for work not wired yet; Init has to pass over it, as calling it would
  // throw.
  s.foreground.push_back({"later", {}, "some later work"});
  for (const char* n : {"bg1", "bg2", "bg3"}) s.background.push_back({n, [&ran, n] { ran.Add(n); }, ""});
  s.background.push_back({"crashing", [] { throw std::runtime_error("step crashed"); }, ""});
  return s;
}

TEST(ApplicationTest, StartsOnlyInNormalMode) {
  for (int mode : {1, 2, 8, 10, 12, 99}) {
    Ran ran;
    Application app;
    EXPECT_FALSE(app.Init(mode, Recording(ran))) << mode;
    EXPECT_FALSE(app.Started()) << mode;
    EXPECT_TRUE(ran.names.empty()) << mode;
  }
}

TEST(ApplicationTest, RunsForegroundInOrderThenEveryBackgroundStepOnce) {
  Ran ran;
  Application app;
  ASSERT_TRUE(app.Init(static_cast<int>(osconst::kModeNormal), Recording(ran)));
  {
    std::lock_guard l(ran.mu);
    // At least two, not exactly two: background steps may already have added their names by now.
    ASSERT_GE(ran.names.size(), 2u);
    EXPECT_EQ(ran.names[0], "fg1");
    EXPECT_EQ(ran.names[1], "fg2");
  }
  ASSERT_TRUE(ran.WaitCount(5)) << "a crashing background step stops none of the others";
  // A second call in mode 3 does nothing.
  EXPECT_FALSE(app.Init(static_cast<int>(osconst::kModeNormal), Recording(ran)));
  // Gives a wrongly repeated background step time to show up before the final count.
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(ran.mu);
  EXPECT_EQ(ran.names.size(), 5u);
}

TEST(ApplicationTest, StepsThatExistAreWiredAndTheOthersNameTheirProvider) {
  auto j = std::make_shared<fakes::Journal>();
  osservice::TvlService svc;
  svc.rdb = std::make_shared<fakes::FakeRDB>("rdb", j);
  svc.user = std::make_shared<fakes::FakeUser>("user", j);
  svc.message = std::make_shared<fakes::FakeMessage>("message", j);
  svc.fs_event = std::make_shared<fakes::FakeFSEvent>("fs_event", j);
  svc.docker = std::make_shared<fakes::FakeDocker>("docker", j);
  Application app(svc);
  auto steps = DefaultSteps(app);
  // Holds pointers into steps, which therefore must stay alive and unchanged while the map is
  // used.
  std::map<std::string, const Step*> by_name;
  for (const auto* list : {&steps.foreground, &steps.background}) {
    for (const auto& s : *list) by_name[s.name] = &s;
  }
  EXPECT_EQ(steps.background.size(), 7u);
  for (const char* wired : {"database connection", "metadata migration", "task store", "file event reload", "scheduled jobs",
                           "container websocket handlers"}) {
    ASSERT_TRUE(by_name.contains(wired)) << wired;
    EXPECT_TRUE(by_name[wired]->run) << wired << " exists in code but is not wired";
  }
  for (const auto& [name, s] : by_name) {
    if (!s->run) { EXPECT_FALSE(s->provided_by.empty()) << name << " must say which work provides it"; }
  }
  // With a storage handler the database connection is its own business.
  svc.storage = std::make_shared<fakes::FakeStorage>("storage", j);
  for (const auto& s : DefaultSteps(app).foreground) EXPECT_NE(s.name, "database connection");
}

}  // namespace
}  // namespace tvl::application
