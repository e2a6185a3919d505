// OSFanController: the case fans on the board's super-I/O chip (driver it87), found in
// the hardware-monitor tree and driven each by its own strategy: handed to the chip, a
// fixed PWM value, or a temperature curve computed every 10 s. Strategies are stored
// in the settings store (group "disk", key "fan-strategy-<sensor>").
//
// Discovery (LoadFan) registers a fan once its speed reads non-zero within 30 tries
// 1 s apart, then applies its stored strategy (the default record the first time).
// All waits go through the injected Clock. Thread-safe: the fan table and every change
// of strategy are serialised by the controller's lock; each fan's curve runs on a
// thread of its own, owned by the fan and ended before another strategy is applied.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/disk/clock.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/setting_service.h"

namespace tvl::osservice::disk {

// The strategy numbers and kPwmMax are the service's (disk_service.h).

// The record applied to a fan that has none stored.
osentity::FanStrategyStruct DefaultFanStrategy();
// The settings key of a sensor's strategy: "fan-strategy-fan1".
std::string FanStrategyKey(const std::string& sensor);

// The PWM strategy that a stored strategy (2 to 5) applies; strategy 1 applies the
// stored one after the bench. Other strategies: "error.disk.fan_strategy_not_exist".
Result<osentity::PwmFanStrategyStruct> PwmStrategyOf(const osentity::FanStrategyStruct& s);
// Refuses a record the hardware cannot take: a manual PWM outside 0..255
// ("error.disk.fan_pwm_out_of_range").
Status CheckPwmRange(const osentity::FanStrategyStruct& s);

// Linear interpolation of one band, rounded half away from zero and held within the
// band's PWM values.
int64_t CalculatePwmValue(int64_t t, int64_t lo_temp, int64_t hi_temp, int64_t lo_pwm, int64_t hi_pwm);
// One tick of the curve at t °C with the channel maximum m °C: the PWM to write, or
// nothing to write. `running` is the fan's state, updated.
std::optional<int64_t> CurveStep(bool& running, int64_t t, int64_t m, const osentity::PwmFanStrategyStruct& p);

class OSFanController {
 public:
  struct Options {
    std::string hwmon_base;  // default: "/sys/class/hwmon" under the root
    int discovery_tries = 30;
    std::chrono::milliseconds try_interval{1000};
    std::chrono::milliseconds curve_tick{10000};
    std::chrono::milliseconds bench{10000};
  };

  OSFanController(std::shared_ptr<SettingService> setting, std::shared_ptr<Clock> clock, Options opts);
  // Ends every curve thread.
  ~OSFanController();
  OSFanController(const OSFanController&) = delete;
  OSFanController& operator=(const OSFanController&) = delete;

  // Discovery; blocks until every header has been tried. Run once, on a task.
  void LoadFan();

  Result<std::vector<osentity::FanStruct>> GetFanList();
  Result<osentity::FanStrategyStruct> GetFanStrategy(const std::string& sensor);
  Status SetFanStrategy(const std::string& sensor, const osentity::FanStrategyStruct& s);
  // Stops every registered fan (manual PWM 0) without storing anything.
  void TempCloseFan();
  // Ends every curve thread (Destroy).
  void Stop();

  // The chip's directory found by discovery ("" before or without one).
  std::string HwmonLocation();

 private:
  struct Fan {
    int64_t index = 0;
    std::string sensor;
    int64_t temp_channel = 1;
    std::string hwmon;
    std::jthread curve;
  };

  std::string Ctrl(const Fan& f, const std::string& name) const;
  void Write(const std::string& path, int64_t value);
  Status SetByFanStrategy(Fan& f, const std::optional<osentity::PwmFanStrategyStruct>& p);
  Status DoUpdateStrategy(Fan& f, const osentity::FanStrategyStruct& s);
  void Curve(std::stop_token stop, std::string sensor, std::string input, std::string max, std::string pwm,
             osentity::PwmFanStrategyStruct p);
  void ApplyManual(const std::string& hwmon, int64_t index, int64_t pwm);

  std::shared_ptr<SettingService> setting_;
  std::shared_ptr<Clock> clock_;
  Options opts_;
  std::mutex mu_;
  std::string hwmon_;
  std::map<std::string, std::unique_ptr<Fan>> fans_;
};

}  // namespace tvl::osservice::disk
