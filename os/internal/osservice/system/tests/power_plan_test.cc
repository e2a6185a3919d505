/*
 * Checks the pure part of the power plan: validation, the search for the next shutdown and
 * power-on, the argument for the shutdown command and the reading of its answer. Small builders
 * turn hours and minutes into rules, daily or weekly plans and absolute times. Each test then
 * walks a table of cases and names the failing one. The current time and the zone are passed in as
 * values, so no result depends on the clock or zone of the machine.
 */
#include "os/internal/osservice/system/power_plan.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include <map>

namespace tvl::osservice {
namespace {

using osentity::kPowerOff;
using osentity::kPowerOn;
using osentity::PowerDaySchedule;
using osentity::PowerRule;
using osentity::PowerSchedule;

// The zone has summer time, which the tests of the repeated autumn hour need. A machine without
// zone data fails here instead of giving shifted times later.
absl::TimeZone Berlin() {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &tz));
  return tz;
}

// Turns a Berlin wall-clock time into an absolute one, so expected values can be written as a
// person would read them.
absl::Time Local(int y, int mo, int d, int h, int mi, int s = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), Berlin());
}

PowerRule R(int h, int m, int64_t op, int s = 0) {
  PowerRule r;
  r.Hour = h, r.Minute = m, r.Second = s, r.Operation = op;
  return r;
}

PowerSchedule Daily(PowerDaySchedule rules) {
  PowerSchedule p{};
  p.Mode = osentity::kPowerScheduleDaily;
  p.DaySchedule = std::move(rules);
  return p;
}

// Takes any number of days, not just seven, so that incomplete weeks can be built for the error
// cases.
PowerSchedule Weekly(std::vector<PowerDaySchedule> days) {
  PowerSchedule p{};
  p.Mode = osentity::kPowerScheduleWeekly;
  for (auto& d : days) p.WeekSchedule.push_back(std::move(d));
  return p;
}

// Builds a full week from the days that matter; the others stay empty. Index 0 is Sunday and 6
// Saturday, as the next-event cases show. Keys must lie in 0 to 6, since they index the vector
// unchecked.
std::vector<PowerDaySchedule> Week(std::map<int, PowerDaySchedule> set) {
  std::vector<PowerDaySchedule> w(7);
  for (auto& [i, d] : set) w[i] = d;
  return w;
}

// Rules are judged after sorting by time: off at 9, on at 12 and off at 8 becomes off, off, on and
// is refused. Without an alarm, a daily plan with a power-on is refused, while a weekly day is
// refused only if the power-on comes first: 06:00 on before 23:00 off fails, 06:00 off before
// 23:00 on passes.
TEST(PowerPlanValidation, TextsAndSortedOrder) {
  struct Case {
    std::string name;
    PowerSchedule plan;
    bool alarm;
    std::string err;  // "" ok
  } cases[] = {
      {"daily sorted and alternating", Daily({R(22, 0, kPowerOff), R(7, 0, kPowerOn)}), true, ""},
      {"daily same operation in a row", Daily({R(8, 0, kPowerOff), R(9, 0, kPowerOff)}), true, "存在连续的相同操作"},
      {"daily neighbours only after sorting",
       Daily({R(9, 0, kPowerOff), R(12, 0, kPowerOn), R(8, 0, kPowerOff)}), true, "存在连续的相同操作"},
      {"daily power-on without an alarm", Daily({R(22, 0, kPowerOff), R(7, 0, kPowerOn)}), false, "设备无法定时开机"},
      {"daily shutdown only without an alarm", Daily({R(22, 0, kPowerOff)}), false, ""},
      {"weekly of six days", Weekly(std::vector<PowerDaySchedule>(6)), true, "周规则需要全部配置"},
      {"weekly of none", Weekly({}), true, "周规则需要全部配置"},
      {"weekly same operation in a row", Weekly(Week({{3, {R(8, 0, kPowerOn), R(9, 0, kPowerOn)}}})), true,
       "存在连续的相同操作"},
      {"weekly power-on first without alarm", Weekly(Week({{2, {R(23, 0, kPowerOff), R(6, 0, kPowerOn)}}})), false,
       "设备无法定时开机"},
      {"weekly power-on later in the day without alarm",
       Weekly(Week({{2, {R(6, 0, kPowerOff), R(23, 0, kPowerOn)}}})), false, ""},
      {"no plan", PowerSchedule{}, false, ""},
  };
  // The reference is not const because validation sorts the plan it is given.
  for (auto& c : cases) {
    auto st = ValidatePowerSchedule(c.plan, c.alarm);
    EXPECT_EQ(st ? "" : st.error().msg, c.err) << c.name;
  }
  auto p = Daily({R(22, 0, kPowerOff), R(7, 0, kPowerOn)});
  ASSERT_TRUE(ValidatePowerSchedule(p, true));
  // The caller's own plan is now in time order, 07:00 before 22:00, although it was written the
  // other way round.
  EXPECT_EQ(p.DaySchedule[0].Hour, 7);
  EXPECT_EQ(p.DaySchedule[1].Hour, 22);
}

TEST(PowerPlanNextEvents, DailyAndWeeklyAroundMidnightAndWeekEnds) {
  // 2026-12-19 is a Saturday, 2026-12-20 a Sunday.
  struct Case {
    std::string name;
    PowerSchedule plan;
    absl::Time now;
    // Empty means that the plan has no rule of that kind. Shutdown and power-on are searched
    // separately, so the two may fall on different days.
    std::optional<absl::Time> off, on;
  } cases[] = {
      {"daily saved at 20:00", Daily({R(7, 0, kPowerOn), R(22, 0, kPowerOff)}), Local(2026, 12, 17, 20, 0),
       Local(2026, 12, 17, 22, 0), Local(2026, 12, 18, 7, 0)},
      {"daily just after midnight", Daily({R(23, 59, kPowerOff), R(0, 0, kPowerOn)}), Local(2026, 12, 17, 0, 0, 1),
       Local(2026, 12, 17, 23, 59), Local(2026, 12, 18, 0, 0)},
      {"daily at the rule's own second counts", Daily({R(22, 0, kPowerOff)}), Local(2026, 12, 17, 22, 0),
       Local(2026, 12, 17, 22, 0), std::nullopt},
      {"daily hour 24 is the next midnight", Daily({R(24, 0, kPowerOff)}), Local(2026, 12, 17, 20, 0),
       Local(2026, 12, 18, 0, 0), std::nullopt},
      {"daily on the year's last evening", Daily({R(1, 0, kPowerOff)}), Local(2026, 12, 31, 23, 0),
       Local(2027, 1, 1, 1, 0), std::nullopt},
      {"weekly sunday from saturday night", Weekly(Week({{0, {R(1, 0, kPowerOff)}}})), Local(2026, 12, 19, 23, 0),
       Local(2026, 12, 20, 1, 0), std::nullopt},
      {"weekly today already past: next week", Weekly(Week({{4, {R(8, 0, kPowerOff)}}})),
       Local(2026, 12, 17, 9, 0), Local(2026, 12, 24, 8, 0), std::nullopt},
      {"weekly three days ahead", Weekly(Week({{0, {R(22, 0, kPowerOff)}}, {1, {R(6, 0, kPowerOn)}}})),
       Local(2026, 12, 17, 23, 0), Local(2026, 12, 20, 22, 0), Local(2026, 12, 21, 6, 0)},
      {"weekly saturday from sunday", Weekly(Week({{6, {R(12, 0, kPowerOff)}}})), Local(2026, 12, 20, 12, 0),
       Local(2026, 12, 26, 12, 0), std::nullopt},
      {"weekly earliest over several days",
       Weekly(Week({{5, {R(21, 0, kPowerOff)}}, {6, {R(9, 0, kPowerOn), R(20, 0, kPowerOff)}}})),
       Local(2026, 12, 17, 10, 0), Local(2026, 12, 18, 21, 0), Local(2026, 12, 19, 9, 0)},
  };
  for (const auto& c : cases) {
    // A rule at exactly the current second still counts: at 22:00:00 the 22:00 rule gives today.
    // One second past midnight, the 00:00 rule gives the next day. A weekly rule already past
    // moves a full week, from the 17th to the 24th.
    auto r = NextEvents(c.plan, c.now, Berlin());
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(r->shutdown, c.off) << c.name;
    EXPECT_EQ(r->power_on, c.on) << c.name;
  }
}

// The search has its own checks and does not rely on an earlier validation: six days and a plan
// without a mode each return an error.
TEST(PowerPlanNextEvents, BrokenPlans) {
  PowerSchedule six = Weekly(std::vector<PowerDaySchedule>(6));
  EXPECT_EQ(NextEvents(six, Local(2026, 12, 17, 9, 0), Berlin()).error().msg, "周规则配置错误");
  EXPECT_EQ(NextEvents(PowerSchedule{}, Local(2026, 12, 17, 9, 0), Berlin()).error().msg, "未知的电源计划模式");
}

// Below 24 hours the time of day is unambiguous, and its seconds are dropped: 19:59:59 the next
// day gives 19:59. Beyond that, minutes are counted: 26 hours give +1560, and 74 hours and 30
// seconds give +4441, not 4440.
TEST(PowerPlanShutdownArg, TimeOfDayWithinADayElseMinutes) {
  const absl::Time now = Local(2026, 12, 17, 20, 0);
  struct Case {
    absl::Time t;
    std::string want;
  } cases[] = {
      {Local(2026, 12, 17, 22, 0), "22:00"},
      {Local(2026, 12, 18, 7, 5), "07:05"},
      {Local(2026, 12, 18, 19, 59, 59), "19:59"},
      {Local(2026, 12, 18, 22, 0), "+1560"},
      {Local(2026, 12, 20, 22, 0, 30), "+4441"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShutdownTimeArg(c.t, now, Berlin()), c.want);
}

// An answer without a schedule, even an empty one, gives 0 and is no error. The abbreviation
// decides the offset: 02:30 CET on the autumn day is 01:30 UTC, while 02:30 CEST is 00:30 UTC.
// Impossible dates such as February 30 must fail instead of rolling over into March.
TEST(PowerPlanShutdownShow, ReadsTheSchedulerAnswerInItsZone) {
  struct Case {
    std::string text;
    int64_t want;  // -1: error
  } cases[] = {
      {"No scheduled shutdown.\n", 0},
      {"", 0},
      {"Shutdown scheduled for Fri 2026-12-18 22:00:00 CET, use 'shutdown -c' to cancel.\n",
       absl::ToUnixSeconds(Local(2026, 12, 18, 22, 0))},
      {"Shutdown scheduled for Wed 2026-07-01 22:00:00 CEST, use 'shutdown -c' to cancel.\n",
       absl::ToUnixSeconds(Local(2026, 7, 1, 22, 0))},
      {"Shutdown scheduled for Fri 2026-12-18 22:00:00 UTC, use 'shutdown -c' to cancel.\n",
       absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2026, 12, 18, 22, 0, 0), absl::UTCTimeZone()))},
      // The autumn hour that comes twice: the abbreviation tells which.
      {"Shutdown scheduled for Sun 2026-10-25 02:30:00 CET, use 'shutdown -c' to cancel.\n",
       absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2026, 10, 25, 1, 30, 0), absl::UTCTimeZone()))},
      {"Shutdown scheduled for Sun 2026-10-25 02:30:00 CEST, use 'shutdown -c' to cancel.\n",
       absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2026, 10, 25, 0, 30, 0), absl::UTCTimeZone()))},
      {"Shutdown scheduled for tomorrow, use 'shutdown -c' to cancel.\n", -1},
      {"Shutdown scheduled for Fri 2026-13-18 22:00:00 CET, use 'shutdown -c' to cancel.\n", -1},
      {"Shutdown scheduled for Fri 2026-02-30 22:00:00 CET, use 'shutdown -c' to cancel.\n", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseShutdownShow(c.text, Berlin());
    // Only the fixed start of the message is checked; the rest is free to vary with the text that
    // failed.
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().msg.starts_with("解析时间失败: ")) << r.error().msg;
    } else {
      ASSERT_TRUE(r) << c.text << r.error().msg;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tvl::osservice
