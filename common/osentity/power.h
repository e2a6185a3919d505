// Power schedules: switch-off and switch-on times, one plan for every day or one per
// weekday (index 0 is Sunday).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/tvlerrors/error.h"

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

using PowerScheduleMode = int64_t;
inline constexpr PowerScheduleMode kPowerScheduleDaily = 1;
inline constexpr PowerScheduleMode kPowerScheduleWeekly = 2;

using PowerOperationType = int64_t;
inline constexpr PowerOperationType kPowerOn = 1;
inline constexpr PowerOperationType kPowerOff = 2;

inline constexpr std::string_view kErrSameOperationInARow = "存在连续的相同操作";
inline constexpr std::string_view kErrWeekNeedsAllDays = "周规则需要全部配置";

struct PowerRule {
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  PowerOperationType Operation;
  // Hours' difference when they differ, else minutes', else seconds' (this minus
  // other). Negative: this rule is earlier in the day. The operation takes no part.
  int64_t Compare(const PowerRule& other) const;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PowerRule;
    return std::make_tuple(F("hour", &T::Hour),
                           F("minute", &T::Minute),
                           F("second", &T::Second),
                           F("operation", &T::Operation));
  }
};

// One day's plan: its rules in stored order.
struct PowerDaySchedule : std::vector<PowerRule> {
  using std::vector<PowerRule>::vector;
  // Fails with "存在连续的相同操作" when two neighbours have the same operation.
  tvl::Status ValidateRules() const;
};

// Seven daily plans, index 0 Sunday.
struct PowerWeekSchedule : std::vector<PowerDaySchedule> {
  using std::vector<PowerDaySchedule>::vector;
  // Fails with "周规则需要全部配置" unless there are exactly seven plans; then the
  // first failing day's error.
  tvl::Status ValidateRules() const;
};

struct PowerSchedule {
  PowerScheduleMode Mode;
  PowerDaySchedule DaySchedule;
  PowerWeekSchedule WeekSchedule;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PowerSchedule;
    return std::make_tuple(F("mode", &T::Mode),
                           F("daySchedule", &T::DaySchedule),
                           F("weekSchedule", &T::WeekSchedule));
  }
};

}  // namespace tvl::osentity
