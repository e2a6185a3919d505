/*
 * Finds the first hwmon chip whose name starts with "it", registers its turning fans and drives
 * their PWM outputs from fixed values or a temperature curve. LoadFan fills the fan map and gives
 * each fan its stored or default strategy; later changes go from SetFanStrategy through
 * DoUpdateStrategy to SetByFanStrategy, which writes the control files and, in mode 2, starts a
 * thread running Curve. mu_ guards the chip path and the fan map and is held while a curve thread
 * is joined, so Curve must never take it.
 */
#include "os/internal/osservice/disk/fan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/disk/disk_handler.h"

namespace tvl::osservice::disk {
namespace fs = std::filesystem;
using osentity::FanStrategyStruct;
using osentity::PwmFanStrategyStruct;

namespace {

// Accepts a text only if it is a number to its last character: "45" parses, but "45\n" gives
// nullopt. That is why callers trim what they read from sysfs.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "fan3" -> 3.
std::optional<int64_t> FanIndex(std::string_view sensor) {
  if (!sensor.starts_with("fan")) return std::nullopt;
  return ParseInt(sensor.substr(3));
}

PwmFanStrategyStruct Manual(int64_t pwm) {
  PwmFanStrategyStruct p;
  p.Mode = 1;
  p.ManualPwmValue = pwm;
  return p;
}

}  // namespace

// A curve for a fan without a readable stored strategy: nothing up to 16 degrees, 60 to 127
// between 16 and 20, 127 to 200 up to 80, then 200 to 255 towards the sensor's maximum.
FanStrategyStruct DefaultFanStrategy() {
  FanStrategyStruct s;
  s.Strategy = kStrategyCustom;
  PwmFanStrategyStruct p;
  p.Mode = 2;
  p.ManualPwmValue = 60;
  p.AutoPoint1Temp = 16;
  p.AutoPoint1TempHyst = 16;
  p.AutoPoint2Temp = 20;
  p.AutoPoint3Temp = 80;
  p.AutoSlope = 32;
  p.AutoStartPwmValue = 60;
  s.PwmStrategy = p;
  return s;
}

std::string FanStrategyKey(const std::string& sensor) { return "fan-strategy-" + sensor; }

// Reduces each strategy kind to one PWM record, so that the code applying it handles modes alone.
// Fails for a custom strategy without a record and for kinds not listed, the bench run among them.
Result<PwmFanStrategyStruct> PwmStrategyOf(const FanStrategyStruct& s) {
  switch (s.Strategy) {
    case kStrategyThreshold: {
      PwmFanStrategyStruct p;
      p.Mode = 2;
      // With all three points equal, the two lower ranges of CurveStep are empty: above the
      // threshold the fan starts at about 200. The hysteresis is 95 percent in integer arithmetic,
      // so a threshold of 50 stops the fan below 47.
      p.AutoPoint1Temp = p.AutoPoint2Temp = p.AutoPoint3Temp = s.Threshold;
      p.AutoPoint1TempHyst = s.Threshold * 95 / 100;
      p.AutoSlope = 32;
      p.AutoStartPwmValue = 127;
      return p;
    }
    case kStrategyFullSpeed:
      return Manual(kPwmMax);
    case kStrategyCustom:
      if (!s.PwmStrategy) return Err(DiskError(kKeyFanStrategyNotExist));
      return *s.PwmStrategy;
    case kStrategyLevel:
      // Level 2 gives 127 and level 3 gives 255; any other level falls back to 60.
      return Manual(s.Level == 2 ? 127 : s.Level == 3 ? 255 : 60);
    default:
      return Err(DiskError(kKeyFanStrategyNotExist));
  }
}

// Checks the one case where a caller supplies the PWM value directly, a custom strategy in manual
// mode; everything else passes.
Status CheckPwmRange(const FanStrategyStruct& s) {
  if (s.Strategy != kStrategyCustom || !s.PwmStrategy || s.PwmStrategy->Mode != 1) return Ok();
  const int64_t v = s.PwmStrategy->ManualPwmValue;
  if (v < 0 || v > kPwmMax) return Err(DiskError(kKeyFanPwmOutOfRange));
  return Ok();
}

int64_t CalculatePwmValue(int64_t t, int64_t lo_temp, int64_t hi_temp, int64_t lo_pwm, int64_t hi_pwm) {
  // An empty or reversed temperature range ends here, which also keeps the division below from
  // dividing by zero.
  if (hi_temp <= lo_temp || t <= lo_temp) return lo_pwm;
  if (t >= hi_temp) return hi_pwm;
  double v = static_cast<double>(lo_pwm) +
             static_cast<double>(t - lo_temp) / static_cast<double>(hi_temp - lo_temp) * static_cast<double>(hi_pwm - lo_pwm);
  auto r = static_cast<int64_t>(std::round(v));  // halves away from zero
  // The bounds are ordered first because a ramp may fall, for instance from a start value of 150
  // down to 127, and std::clamp needs its lower bound first.
  return std::clamp(r, std::min(lo_pwm, hi_pwm), std::max(lo_pwm, hi_pwm));
}

// Returns the value to write, or nullopt to leave the output alone. With the default strategy, 50
// degrees gives 127 + 30/60 * 73 = 163.5, rounded to 164. A running fan at exactly 16 degrees
// keeps its last value, and at 15 it gets a single 0; `running` carries this state between calls.
std::optional<int64_t> CurveStep(bool& running, int64_t t, int64_t m, const PwmFanStrategyStruct& p) {
  int64_t pwm = 0;
  if (t > p.AutoPoint3Temp) {
    pwm = CalculatePwmValue(t, p.AutoPoint3Temp, m, 200, 255);
  } else if (t > p.AutoPoint2Temp) {
    pwm = CalculatePwmValue(t, p.AutoPoint2Temp, p.AutoPoint3Temp, 127, 200);
  } else if (t > p.AutoPoint1Temp) {
    pwm = CalculatePwmValue(t, p.AutoPoint1Temp, p.AutoPoint2Temp, p.AutoStartPwmValue, 127);
  }
  if (pwm > 0) {
    running = true;
    return pwm;
  }
  if (running && t < p.AutoPoint1TempHyst) {
    running = false;
    return 0;
  }
  return std::nullopt;
}

OSFanController::OSFanController(std::shared_ptr<SettingService> setting, std::shared_ptr<Clock> clock, Options opts)
    : setting_(std::move(setting)), clock_(std::move(clock)), opts_(std::move(opts)) {
  if (opts_.hwmon_base.empty()) opts_.hwmon_base = sutils::RootPath("/sys/class/hwmon");
}

// Curve threads hold `this`, so they must be joined before the members go away.
OSFanController::~OSFanController() { Stop(); }

void OSFanController::Stop() {
  // Joining under the lock keeps a new curve from being started meanwhile. The fans stay
  // registered.
  std::lock_guard l(mu_);
  for (auto& [_, f] : fans_) {
    if (f->curve.joinable()) {
      f->curve.request_stop();
      f->curve.join();
    }
  }
}

std::string OSFanController::HwmonLocation() {
  std::lock_guard l(mu_);
  return hwmon_;
}

std::string OSFanController::Ctrl(const Fan& f, const std::string& name) const { return f.hwmon + "/" + name; }

void OSFanController::Write(const std::string& path, int64_t value) {
  // Control files exist or the chip lacks the control: nothing is created.
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::ofstream out(path, std::ios::trunc);
  out << value;
}

void OSFanController::ApplyManual(const std::string& hwmon, int64_t index, int64_t pwm) {
  // Manual control is switched on before the value is written, so that the chip takes the duty
  // cycle from the pwm file.
  Write(hwmon + "/pwm" + std::to_string(index) + "_enable", 1);
  Write(hwmon + "/pwm" + std::to_string(index), pwm);
}

void OSFanController::LoadFan() {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(opts_.hwmon_base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    TVL_LOGI("[风扇管理]未识别到风扇");
    return;
  }
  // Directory order is unspecified; sorting by path makes the choice of chip repeatable when
  // several match.
  std::sort(entries.begin(), entries.end());
  std::string chip;
  for (const auto& e : entries) {
    auto name = ReadFile((e / "name").string());
    if (name && std::string(sutils::TrimSpace(*name)).starts_with("it")) {
      chip = e.string();
      break;
    }
  }
  if (chip.empty()) return;
  {
    std::lock_guard l(mu_);
    hwmon_ = chip;
  }

  auto out = sutils::RunScriptWithRes("sensors -j");
  nlohmann::json adapters;
  try {
    adapters = nlohmann::json::parse(out.out);
    // Valid JSON that is not an object takes the same exit as unparsable output.
    if (!adapters.is_object()) throw std::runtime_error("not an object");
  } catch (const std::exception&) {
    TVL_LOGE("[风扇管理]Sensors探测失败");
    return;
  }
  std::vector<std::string> first_chip_fans;
  bool first = true;
  for (auto& [chip_name, features] : adapters.items()) {
    if (!chip_name.starts_with("it") || !features.is_object()) continue;
    for (auto& [feature, _] : features.items()) {
      // The fans must turn before the polling below, which recognises a fan by a speed other than
      // 0.
      if (auto n = FanIndex(feature)) ApplyManual(chip, *n, 60);
      if (first && feature.starts_with("fan")) first_chip_fans.push_back(feature);
    }
    first = false;
  }

  std::vector<std::jthread> members;
  for (const auto& sensor : first_chip_fans) {
    // One thread per fan, so a slow or absent fan does not delay the others. The threads take mu_
    // themselves, so LoadFan must not hold it while it waits for them.
    members.emplace_back([this, chip, sensor] {
      try {
        std::optional<int64_t> index;
        for (int i = 0; i < opts_.discovery_tries; ++i) {
          auto speed = ReadFile(chip + "/" + sensor + "_input");
          if (speed && std::string(sutils::TrimSpace(*speed)) != "0") {
            index = FanIndex(sensor);
            if (index) break;
          }
          clock_->Sleep(opts_.try_interval, {});
        }
        // A fan that showed no speed in all tries is not registered, and later calls report it as
        // not existing.
        if (!index) return;
        auto f = std::make_unique<Fan>();
        f->index = *index;
        f->sensor = sensor;
        f->hwmon = chip;
        auto ch = ReadFile(chip + "/pwm" + std::to_string(*index) + "_auto_channels_temp");
        if (ch && !sutils::TrimSpace(*ch).empty()) {
          auto c = ParseInt(std::string(sutils::TrimSpace(*ch)));
          if (c && fs::exists(chip + "/temp" + std::to_string(*c) + "_input")) {
            f->temp_channel = *c;
          }
        }
        // Copied now because `f` is moved into the map below and is null afterwards.
        const int64_t channel = f->temp_channel;
        {
          std::lock_guard l(mu_);
          fans_[sensor] = std::move(f);
        }
        TVL_LOGI("[风扇管理]识别到风扇:{}", sensor);
        auto stored = GetFanStrategy(sensor);
        // The lock is released by now, since SetFanStrategy takes it again. This call also writes
        // the default into the settings when nothing usable was stored.
        auto st = SetFanStrategy(sensor, stored ? *stored : DefaultFanStrategy());
        if (st) {
          TVL_LOGI("[风扇管理]设置[{}]根据温度[{}]设置默认规则完成", sensor, channel);
        } else {
          TVL_LOGE("[风扇管理]设置[{}]根据温度[{}]设置默认规则失败: {}", sensor, channel, st.error().msg);
        }
      } catch (...) {
        concurrent::ReportCrash(std::current_exception());
      }
    });
  }
  members.clear();  // joins every member
}

Result<std::vector<osentity::FanStruct>> OSFanController::GetFanList() {
  std::lock_guard l(mu_);
  if (fans_.empty()) return Err(DiskError(kKeyFanNotExist));
  std::vector<osentity::FanStruct> out;
  for (const auto& [sensor, _] : fans_) out.push_back({"PWM", sensor});
  return out;
}

// Takes no lock, so DoUpdateStrategy can call it while mu_ is held. A failed read, a missing value
// and an undecodable one all give the same error.
Result<FanStrategyStruct> OSFanController::GetFanStrategy(const std::string& sensor) {
  auto v = setting_->GetSetting(std::string(kSettingGroup), FanStrategyKey(sensor));
  if (!v || !*v) return Err(DiskError(kKeyFanStrategyNotExist));
  auto rec = jsonrec::Decode<FanStrategyStruct>(**v);
  if (!rec) return Err(DiskError(kKeyFanStrategyNotExist));
  return *rec;
}

Status OSFanController::SetFanStrategy(const std::string& sensor, const FanStrategyStruct& s) {
  std::lock_guard l(mu_);
  auto it = fans_.find(sensor);
  if (it == fans_.end()) return Err(DiskError(kKeyFanNotExist));
  // The bench run is a temporary action and is not stored, so the strategy kept in the settings
  // can be restored after it.
  if (s.Strategy == kStrategyBench) {
    return DoUpdateStrategy(*it->second, s);
  }
  if (s.Strategy < kStrategyThreshold || s.Strategy > kStrategyLevel) return Err(DiskError(kKeyFanStrategyNotExist));
  if (auto st = CheckPwmRange(s); !st) return st;
  // Converted here just to validate: a strategy without a PWM form must be refused before it
  // reaches the settings.
  if (auto pwm = PwmStrategyOf(s); !pwm) return Err(pwm.error());
  auto st = setting_->SetSetting(std::string(kSettingGroup), FanStrategyKey(sensor), nlohmann::json(s));
  if (!st) return st;
  return DoUpdateStrategy(*it->second, s);
}

// Expects mu_ to be held by the caller. A bench run therefore blocks other strategy changes, the
// fan list and Stop until it is over.
Status OSFanController::DoUpdateStrategy(Fan& f, const FanStrategyStruct& s) {
  std::optional<PwmFanStrategyStruct> p;
  if (s.Strategy == kStrategyBench) {
    // A curve still running would overwrite the full speed with its own value at its next tick.
    if (f.curve.joinable()) {
      f.curve.request_stop();
      f.curve.join();
    }
    ApplyManual(f.hwmon, f.index, kPwmMax);
    clock_->Sleep(opts_.bench, {});
    Write(Ctrl(f, "pwm" + std::to_string(f.index)), 60);
    auto stored = GetFanStrategy(f.sensor);
    auto rec = stored ? *stored : DefaultFanStrategy();
    auto pwm = PwmStrategyOf(rec);
    // If the stored strategy has no PWM form, `p` stays empty and SetByFanStrategy turns that into
    // an error.
    if (pwm) p = *pwm;
  } else {
    auto pwm = PwmStrategyOf(s);
    if (!pwm) return Err(pwm.error());
    p = *pwm;
  }
  if (auto st = SetByFanStrategy(f, p); !st) return Err(DiskError(kKeyFanStrategySetFail));
  return Ok();
}

Status OSFanController::SetByFanStrategy(Fan& f, const std::optional<PwmFanStrategyStruct>& p) {
  if (!p) return Err(DiskError(kKeyFanStrategyNotExist));
  // The old curve has to be finished before anything is written, or its last tick could replace
  // the new value.
  if (f.curve.joinable()) {
    f.curve.request_stop();
    f.curve.join();
  }
  const std::string n = std::to_string(f.index);
  switch (p->Mode) {
    case 0:
      Write(Ctrl(f, "pwm" + n + "_enable"), 0);
      Write(Ctrl(f, "pwm" + n), 0);
      break;
    case 1:
      if (p->ManualPwmValue < 0 || p->ManualPwmValue > kPwmMax) return Err(DiskError(kKeyFanPwmOutOfRange));
      Write(Ctrl(f, "pwm" + n + "_enable"), 1);
      Write(Ctrl(f, "pwm" + n), p->ManualPwmValue);
      break;
    case 2: {
      // Manual control here too: the curve is computed in this process, not by the chip.
      Write(Ctrl(f, "pwm" + n + "_enable"), 1);
      const std::string c = std::to_string(f.temp_channel);
      // The thread gets copies of the paths and the strategy rather than a reference to the fan,
      // so it shares no data guarded by mu_.
      f.curve = std::jthread([this, sensor = f.sensor, input = Ctrl(f, "temp" + c + "_input"),
                              max = Ctrl(f, "temp" + c + "_max"), pwm = Ctrl(f, "pwm" + n),
                              strategy = *p](std::stop_token stop) {
        try {
          Curve(stop, sensor, input, max, pwm, strategy);
        } catch (...) {
          concurrent::ReportCrash(std::current_exception());
        }
      });
      break;
    }
    default:
      break;
  }
  return Ok();
}

void OSFanController::Curve(std::stop_token stop, std::string sensor, std::string input, std::string max,
                            std::string pwm, PwmFanStrategyStruct p) {
  // Starts false, so a fan below the first point keeps the value it had until the curve has driven
  // it once; no 0 is written before that.
  bool running = false;
  while (clock_->Sleep(opts_.curve_tick, stop)) {
    auto t_text = ReadFile(input);
    // An unreadable file ends the curve for good and leaves the last PWM value in force, whereas
    // unparsable text merely skips the tick.
    if (!t_text) {
      TVL_LOGE("获取当前温度[{}]失败: {}", sensor, "read " + input);
      return;
    }
    auto t = ParseInt(std::string(sutils::TrimSpace(*t_text)));
    if (!t) {
      TVL_LOGE("解析当前温度[{}]失败: {}", sensor, std::string(sutils::TrimSpace(*t_text)));
      continue;
    }
    auto m_text = ReadFile(max);
    if (!m_text) {
      TVL_LOGE("获取温度最大值[{}]失败: {}", sensor, "read " + max);
      return;
    }
    auto m = ParseInt(std::string(sutils::TrimSpace(*m_text)));
    if (!m) {
      TVL_LOGE("解析温度最大值[{}]失败: {}", sensor, std::string(sutils::TrimSpace(*m_text)));
      continue;
    }
    // hwmon temperatures are in thousandths of a degree and the strategy is in whole degrees:
    // 45900 counts as 45.
    if (auto v = CurveStep(running, *t / 1000, *m / 1000, p)) Write(pwm, *v);
  }
  TVL_LOGI("风扇规则切换");
}

// Goes past SetFanStrategy on purpose of effect: the settings keep their strategy, while running
// curves are stopped and the outputs stay at 0 until a strategy is applied again.
void OSFanController::TempCloseFan() {
  TVL_LOGI("关闭全部风扇");
  std::lock_guard l(mu_);
  FanStrategyStruct s;
  s.Strategy = kStrategyCustom;
  s.PwmStrategy = Manual(0);
  for (auto& [_, f] : fans_) (void)DoUpdateStrategy(*f, s);
}

}  // namespace tvl::osservice::disk
