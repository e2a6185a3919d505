// Power plans as pure functions of a plan, a moment and a time zone: validation, the
// next shutdown and power-on, the `shutdown` argument and the reading of its answer.
#pragma once

#include <absl/time/time.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/osentity/power.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice {

inline constexpr std::string_view kWakeAlarmFile = "/sys/class/rtc/rtc0/wakealarm";
inline constexpr std::string_view kErrNoWakeAlarm = "设备无法定时开机";
inline constexpr std::string_view kErrSavePlan = "保存策略失败";
inline constexpr std::string_view kErrReadPlan = "解析策略失败";
inline constexpr std::string_view kErrWeekPlanBroken = "周规则配置错误";
inline constexpr std::string_view kErrUnknownPlanMode = "未知的电源计划模式";
inline constexpr std::string_view kErrParseTime = "解析时间失败";


// Sorts the rules by time of day and checks them: neighbours of the same operation
// ("存在连续的相同操作"), a weekly plan of seven days ("周规则需要全部配置"), power-on
// rules without a wake alarm ("设备无法定时开机"; in a weekly plan only each day's
// earliest rule counts). Other modes pass unchecked.
Status ValidatePowerSchedule(osentity::PowerSchedule& plan, bool has_wake_alarm);

struct NextPowerEvents {
  std::optional<absl::Time> shutdown;
  std::optional<absl::Time> power_on;
};

// The earliest shutdown and power-on of the plan from `now` in `zone`. Daily rules:
// today at the rule's time, or a day later when that lies before now. Weekly rules:
// the rule's weekday at its time, strictly after now. Errors: "周规则配置错误" for
// fewer than seven days, "未知的电源计划模式" for any other mode.
Result<NextPowerEvents> NextEvents(const osentity::PowerSchedule& plan, absl::Time now, absl::TimeZone zone);

// The next `weekday` (0 Sunday) at h:m:s from `now`, in `zone`; a week later when
// that lies before now.
absl::Time CalcNextWeekdayTime(absl::Time now, int weekday, int64_t h, int64_t m, int64_t s, absl::TimeZone zone);

// The argument of `shutdown -h` for a power-off at `t`: "HH:MM" in `zone` when `t`
// lies less than 24 hours ahead, else "+M", the whole minutes until `t` rounded up.
std::string ShutdownTimeArg(absl::Time t, absl::Time now, absl::TimeZone zone);

// The scheduled shutdown from the standard error of `shutdown --show` as Unix
// seconds; 0 when nothing is scheduled. The zone abbreviation is read against `zone`
// (its standard or summer name at that date), "UTC"/"GMT" as UTC, anything else as
// UTC. A text that cannot be read fails with "解析时间失败: ...".
Result<int64_t> ParseShutdownShow(std::string_view text, absl::TimeZone zone);

// "YYYY-MM-DD HH:MM:SS" of `t` in `zone`.
std::string FormatLocal(absl::Time t, absl::TimeZone zone);

}  // namespace tvl::osservice
