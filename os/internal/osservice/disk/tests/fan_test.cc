#include "os/internal/osservice/disk/fan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::osservice::disk {
namespace {

using osentity::FanStrategyStruct;
using osentity::PwmFanStrategyStruct;
namespace dt = testing;
using namespace std::chrono_literals;

PwmFanStrategyStruct DefaultPwm() { return *DefaultFanStrategy().PwmStrategy; }

TEST(FanCurveTest, ValuesAtGivenTemperatures) {
  // (temperature, channel maximum, fan running before) -> value written, or -1 for nothing.
  struct Case {
    std::string name;
    PwmFanStrategyStruct p;
    int64_t t, m;
    bool running_before;
    int64_t want;
    bool running_after;
  } cases[] = {
      {"first band", DefaultPwm(), 18, 100, false, 94, true},
      {"second band", DefaultPwm(), 50, 100, true, 164, true},
      {"top band to the maximum", DefaultPwm(), 85, 100, true, 214, true},
      {"at the maximum", DefaultPwm(), 100, 100, true, 255, true},
      {"at the first point a running fan keeps its value", DefaultPwm(), 16, 100, true, -1, true},
      {"below the hysteresis point a running fan stops", DefaultPwm(), 15, 100, true, 0, false},
      {"a stopped fan stays stopped", DefaultPwm(), 10, 100, false, -1, false},
      {"threshold 50 at 51", *PwmStrategyOf({2, 50, 0, {}}), 51, 100, false, 201, true},
      {"threshold 50 between 47 and 50 keeps", *PwmStrategyOf({2, 50, 0, {}}), 47, 100, true, -1, true},
      {"threshold 50 below 47 stops", *PwmStrategyOf({2, 50, 0, {}}), 46, 100, true, 0, false},
  };
  for (auto& c : cases) {
    bool running = c.running_before;
    auto v = CurveStep(running, c.t, c.m, c.p);
    EXPECT_EQ(v.value_or(-1), c.want) << c.name;
    EXPECT_EQ(running, c.running_after) << c.name;
  }
  EXPECT_EQ(CalculatePwmValue(30, 40, 40, 127, 200), 127);  // empty band
  EXPECT_EQ(CalculatePwmValue(60, 20, 80, 127, 200), 176);  // 127 + 40/60*73 = 175.67
}

TEST(FanStrategyTest, StrategiesAsTable) {
  struct Case {
    FanStrategyStruct s;
    int64_t mode, pwm, p1, hyst, start;
    bool ok;
  } cases[] = {
      {{2, 50, 0, {}}, 2, 0, 50, 47, 127, true},
      {{3, 0, 0, {}}, 1, 255, 0, 0, 0, true},
      {{5, 0, 1, {}}, 1, 60, 0, 0, 0, true},
      {{5, 0, 2, {}}, 1, 127, 0, 0, 0, true},
      {{5, 0, 3, {}}, 1, 255, 0, 0, 0, true},
      {{5, 0, 9, {}}, 1, 60, 0, 0, 0, true},
      {DefaultFanStrategy(), 2, 60, 16, 16, 60, true},
      {{4, 0, 0, std::nullopt}, 0, 0, 0, 0, 0, false},
      {{0, 0, 0, {}}, 0, 0, 0, 0, 0, false},
      {{6, 0, 0, {}}, 0, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto p = PwmStrategyOf(c.s);
    ASSERT_EQ(p.has_value(), c.ok) << c.s.Strategy;
    if (!c.ok) {
      EXPECT_EQ(p.error().i18n_key, kKeyFanStrategyNotExist);
      continue;
    }
    EXPECT_EQ(p->Mode, c.mode) << c.s.Strategy;
    EXPECT_EQ(p->ManualPwmValue, c.pwm) << c.s.Strategy << "/" << c.s.Level;
    EXPECT_EQ(p->AutoPoint1Temp, c.p1);
    EXPECT_EQ(p->AutoPoint1TempHyst, c.hyst);
    EXPECT_EQ(p->AutoStartPwmValue, c.start);
  }
}

class FanSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Run("modprobe", {"it87"}));
    chip_ = "/sys/class/hwmon/hwmon2";
  }
  // Discovery on a stepping clock; the curve's tick lies beyond the step limit, so a
  // curve never runs on its own here.
  std::shared_ptr<OSFanController> Discover() {
    OSFanController::Options o;
    o.curve_tick = std::chrono::hours(1);
    auto f = std::make_shared<OSFanController>(setting_, std::make_shared<dt::ManualClock>(true), o);
    f->LoadFan();
    return f;
  }
  // Runs `fn` (which sleeps on `clock`) on a thread, moving the clock on by `step`
  // until it has returned.
  void DriveUntilDone(const std::shared_ptr<dt::ManualClock>& clock, std::function<void()> fn,
                      std::chrono::milliseconds step) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      fn();
      done = true;
    });
    for (int i = 0; i < 20000 && !done; ++i) {
      clock->Advance(step);
      std::this_thread::sleep_for(1ms);
    }
    t.join();
  }
  std::string Pwm(int n) { return sim_.ReadFile(chip_ + "/pwm" + std::to_string(n)); }
  std::string Enable(int n) { return sim_.ReadFile(chip_ + "/pwm" + std::to_string(n) + "_enable"); }
  // Waits (bounded) until the curve thread has written `want`.
  bool PwmBecomes(int n, const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (Pwm(n) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  dt::SimRoot sim_;
  std::shared_ptr<dt::MemSetting> setting_ = std::make_shared<dt::MemSetting>();
  std::string chip_;
};

TEST_F(FanSimTest, DiscoveryRegistersConnectedHeadersOnly) {
  auto fans = Discover();
  EXPECT_EQ(fans->HwmonLocation(), sim_.Host(chip_));
  auto list = fans->GetFanList();
  ASSERT_TRUE(list) << list.error().msg;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Sensor, "fan1");
  EXPECT_EQ((*list)[0].Type, "PWM");
  // The empty header was spun up for the probe and stays at that value.
  EXPECT_EQ(Pwm(2), "60");
  EXPECT_EQ(Enable(2), "1");
  // The default record becomes the stored one at the first discovery.
  auto stored = fans->GetFanStrategy("fan1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(nlohmann::json(*stored), nlohmann::json(DefaultFanStrategy()));
  EXPECT_EQ(fans->GetFanStrategy("fan2").error().i18n_key, kKeyFanStrategyNotExist);
  EXPECT_EQ(fans->SetFanStrategy("fan2", {3, 0, 0, {}}).error().i18n_key, kKeyFanNotExist);
}

TEST_F(FanSimTest, NoChipMeansNoFans) {
  std::filesystem::remove_all(sim_.Host("/sys/class/hwmon/hwmon2"));
  auto fans = Discover();
  EXPECT_EQ(fans->GetFanList().error().i18n_key, kKeyFanNotExist);
}

TEST_F(FanSimTest, SettingStrategiesStoresAndRefuses) {
  auto fans = Discover();
  ASSERT_TRUE(fans->SetFanStrategy("fan1", {5, 0, 2, {}}));
  EXPECT_EQ(Pwm(1), "127");
  EXPECT_EQ(fans->GetFanStrategy("fan1")->Level, 2);

  // The bench is applied and not stored: the stored level comes back.
  ASSERT_TRUE(fans->SetFanStrategy("fan1", {1, 0, 0, {}}));
  EXPECT_EQ(Pwm(1), "127");
  EXPECT_EQ(fans->GetFanStrategy("fan1")->Strategy, 5);

  // A PWM the hardware cannot take is refused before it is stored.
  PwmFanStrategyStruct too_high;
  too_high.Mode = 1;
  too_high.ManualPwmValue = 256;
  auto refused = fans->SetFanStrategy("fan1", {4, 0, 0, too_high});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().i18n_key, kKeyFanPwmOutOfRange);
  EXPECT_EQ(fans->GetFanStrategy("fan1")->Strategy, 5);
  EXPECT_EQ(Pwm(1), "127");

  for (int64_t s : {0, 6, 7}) {
    EXPECT_EQ(fans->SetFanStrategy("fan1", {s, 0, 0, {}}).error().i18n_key, kKeyFanStrategyNotExist) << s;
  }
  EXPECT_EQ(fans->GetFanStrategy("fan1")->Strategy, 5);

  PwmFanStrategyStruct full;
  full.Mode = 1;
  full.ManualPwmValue = 255;
  ASSERT_TRUE(fans->SetFanStrategy("fan1", {4, 0, 0, full}));
  EXPECT_EQ(Pwm(1), "255");

  fans->TempCloseFan();
  EXPECT_EQ(Pwm(1), "0");
  EXPECT_EQ(fans->GetFanStrategy("fan1")->Strategy, 4);  // nothing stored by the close
}

TEST_F(FanSimTest, CurveFollowsTheChannelTemperature) {
  auto clock = std::make_shared<dt::ManualClock>(false);
  auto fans = std::make_shared<OSFanController>(setting_, clock, OSFanController::Options{});
  // Discovery waits on the clock for the header that stays still.
  DriveUntilDone(clock, [&] { fans->LoadFan(); }, 1s);
  ASSERT_TRUE(fans->GetFanList());
  // fan1 follows channel 1 with the default curve.
  EXPECT_EQ(Enable(1), "1");
  sim_.WriteFile(chip_ + "/temp1_input", "18000");
  ASSERT_TRUE(clock->WaitSleepers(1));
  clock->Advance(10s);
  EXPECT_TRUE(PwmBecomes(1, "94"));
  sim_.WriteFile(chip_ + "/temp1_input", "85500");
  ASSERT_TRUE(clock->WaitSleepers(1));
  clock->Advance(10s);
  EXPECT_TRUE(PwmBecomes(1, "214"));
  sim_.WriteFile(chip_ + "/temp1_input", "15000");
  ASSERT_TRUE(clock->WaitSleepers(1));
  clock->Advance(10s);
  EXPECT_TRUE(PwmBecomes(1, "0"));
  // Another strategy ends the curve: later temperatures change nothing.
  ASSERT_TRUE(fans->SetFanStrategy("fan1", {3, 0, 0, {}}));
  EXPECT_EQ(Pwm(1), "255");
  sim_.WriteFile(chip_ + "/temp1_input", "18000");
  clock->Advance(10s);
  EXPECT_EQ(Pwm(1), "255");
}

TEST_F(FanSimTest, FansFoundAfterTheHibernationCloseGetTheirStrategy) {
  auto clock = std::make_shared<dt::ManualClock>(false);
  std::vector<std::function<void()>> queued;
  auto d = dt::TestDeps(setting_, std::make_shared<dt::PoolGuard>(), std::make_shared<dt::Recorded>(), clock);
  d.go = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  d.system_mode = []() -> std::optional<int> { return 99; };
  auto h = std::make_shared<DiskHandler>(std::move(d));
  ASSERT_TRUE(h->Init());
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();  // the start-up task: controller attached, fans closed, drives to standby
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(h->GetFanList().error().i18n_key, kKeyFanNotExist);
  EXPECT_EQ(sim_.ReadFile("/sys/class/hwmon/hwmon2/pwm1"), "128");  // untouched so far
  DriveUntilDone(clock, queued[1], 1s);  // discovery, after the close
  ASSERT_TRUE(h->GetFanList());
  EXPECT_EQ(nlohmann::json(h->GetFanStrategy("fan1").value()), nlohmann::json(DefaultFanStrategy()));
  // The stored curve runs: 38 °C on channel 1 gives 149, the fan is not left stopped.
  ASSERT_TRUE(clock->WaitSleepers(1));
  clock->Advance(10s);
  EXPECT_TRUE(PwmBecomes(1, "149"));
  ASSERT_TRUE(h->Destroy());
}

}  // namespace
}  // namespace tvl::osservice::disk
