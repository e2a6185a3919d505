// The system service: the machine itself. Device events (one udev listener for the
// whole process), the local desktop on the HDMI output, the time zone and the power
// schedule. Every method is thread-safe.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/power.h"

namespace tvl::osservice {

class SystemService : public OSService {
 public:
  // Cancels the scheduled shutdown (the system's and the handler's pending plan).
  // Always Ok.
  virtual Status CancelShutdownSchedule() { return Ok(); }
  // The stored power plan, or the zero record when none is stored; "解析策略失败"
  // when it cannot be read.
  virtual Result<osentity::PowerSchedule> GetPowerSchedule() { return osentity::PowerSchedule{}; }
  // The scheduled shutdown as Unix seconds, 0 when none; "解析时间失败: ..." when the
  // scheduler's answer cannot be read.
  virtual Result<int64_t> GetShutdownSchedule() { return int64_t{0}; }
  // The current time zone name ("" when the query fails).
  virtual std::string GetTimezone() { return ""; }
  // The HDMI player takes the display: unforced desktop restarts do nothing until
  // ReleaseWeston.
  virtual void HijackWeston() {}
  // Sets up the desktop compositor as a supervised child with the background picture
  // (the first non-empty custom path, else the system's own) annotated with the
  // addresses and version. Returns once it is registered.
  virtual void InitWestonDaemon(const std::vector<std::string>& custom_background = {}) { (void)custom_background; }
  // Zone names of the zone database (empty when the query fails).
  virtual std::vector<std::string> ListTimezones() { return {}; }
  // Plans the next shutdown and, when reference_ms is 0, the next power-on, from the
  // point reference_ms (Unix milliseconds; 0: now).
  virtual Status LoadPowerDaySchedule(int64_t reference_ms) {
    (void)reference_ms;
    return Ok();
  }
  // The HDMI player gives the display back.
  virtual void ReleaseWeston() {}
  // True when a display is connected to a DRM output now (asked afresh each call).
  virtual bool DisplayConnected() { return false; }
  // Redraws the desktop background and restarts the compositor when the addresses or
  // the connected displays changed. Without force it does nothing while the HDMI player
  // holds the display.
  virtual void RestartWeston(bool force) { (void)force; }
  // Validates, stores and reloads the power plan; validation failures carry their
  // texts ("存在连续的相同操作", "周规则需要全部配置", "设备无法定时开机").
  virtual Status SetPowerSchedule(const osentity::PowerSchedule& plan) {
    (void)plan;
    return Ok();
  }
  // Sets the time zone; an unknown zone fails with the zone tool's error text.
  virtual Status SetTimezone(const std::string& zone) {
    (void)zone;
    return Ok();
  }
  // Adds a callback for kind ("sata", "usb", "nvme", "drm") and action ("add",
  // "remove", "change"); every callback of a key runs, each on a task of its own, with
  // the kernel device path.
  virtual void UdevRegister(const std::string& kind, const std::string& action,
                            std::function<void(const std::string&)> callback) = 0;
};

// The machine's load for work that may wait: 0 idle, 1 busy, 2 overloaded. Blocks its
// caller for a 100 ms CPU sample.
int GetTarvelleBusyStatus();
// The memory in use on this machine (total less available, bytes); none when it
// cannot be read.
std::optional<uint64_t> UsedMemoryBytes();

// A power plan as clients read it: a list that holds no rules is null.
inline nlohmann::json PowerScheduleJson(const osentity::PowerSchedule& plan) {
  nlohmann::json j = plan;
  if (plan.DaySchedule.empty()) j["daySchedule"] = nullptr;
  if (plan.WeekSchedule.empty()) j["weekSchedule"] = nullptr;
  return j;
}

}  // namespace tvl::osservice
