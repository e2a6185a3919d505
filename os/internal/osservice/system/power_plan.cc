/*
 * Works out when the machine should next go down and come up, without touching the system.
 * ValidatePowerSchedule sorts and checks a plan, NextEvents reduces it to the earliest moment of
 * each operation, and ShutdownTimeArg and ParseShutdownShow translate between such moments and the
 * text of the shutdown command. Each result depends on the arguments alone, the current time and
 * the zone included.
 */
#include "os/internal/osservice/system/power_plan.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/sutils/fileio.h"

namespace tvl::osservice {
namespace {

using osentity::PowerDaySchedule;
using osentity::PowerRule;

void SortRules(PowerDaySchedule& day) {
  // Rules of equal time keep the order they were given in.
  std::stable_sort(day.begin(), day.end(), [](const PowerRule& a, const PowerRule& b) { return a.Compare(b) < 0; });
}

// When a clock change skips the time, FromCivil gives the moment of the change; when it repeats
// the time, the first of the two.
absl::Time At(absl::CivilDay day, const PowerRule& r, absl::TimeZone zone) {
  // CivilSecond normalises out-of-range fields (24:00 is the next midnight).
  return absl::FromCivil(absl::CivilSecond(day.year(), day.month(), day.day(), r.Hour, r.Minute, r.Second), zone);
}

int WeekdayIndex(absl::Weekday w) {
  switch (w) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

// Keeps the smaller of the two moments; an empty best takes the first one offered.
void Earliest(std::optional<absl::Time>& best, absl::Time t) {
  if (!best || t < *best) best = t;
}

}  // namespace

// The plan is sorted in place, so the caller goes on with the sorted rules. Sorting has to come
// before ValidateRules, which looks at neighbours.
Status ValidatePowerSchedule(osentity::PowerSchedule& plan, bool has_wake_alarm) {
  if (plan.Mode == osentity::kPowerScheduleDaily) {
    SortRules(plan.DaySchedule);
    if (auto st = plan.DaySchedule.ValidateRules(); !st) return st;
    for (const auto& r : plan.DaySchedule) {
      if (r.Operation == osentity::kPowerOn && !has_wake_alarm) return Err(std::string(kErrNoWakeAlarm));
    }
  } else if (plan.Mode == osentity::kPowerScheduleWeekly) {
    if (plan.WeekSchedule.size() != 7) return Err(std::string(osentity::kErrWeekNeedsAllDays));
    for (auto& day : plan.WeekSchedule) SortRules(day);
    if (auto st = plan.WeekSchedule.ValidateRules(); !st) return st;
    for (const auto& day : plan.WeekSchedule) {
      // The day is sorted by now, so front() is its earliest rule.
      if (!day.empty() && day.front().Operation == osentity::kPowerOn && !has_wake_alarm) {
        return Err(std::string(kErrNoWakeAlarm));
      }
    }
  }
  return Ok();
}

absl::Time CalcNextWeekdayTime(absl::Time now, int weekday, int64_t h, int64_t m, int64_t s, absl::TimeZone zone) {
  const absl::CivilDay today = absl::ToCivilDay(now, zone);
  // The remainder of a negative number is negative in C++, hence the second step. From Friday (5)
  // to Monday (1): -4 % 7 is -4, plus 7 is 3, so three days ahead.
  const int ahead = ((weekday - WeekdayIndex(absl::GetWeekday(today))) % 7 + 7) % 7;
  const absl::CivilDay day = today + ahead;
  PowerRule r;
  r.Hour = h, r.Minute = m, r.Second = s;
  absl::Time t = At(day, r, zone);
  // Adding civil days instead of 168 hours keeps the wall clock time across a clock change. A time
  // equal to now is returned as it is.
  if (t < now) t = At(day + 7, r, zone);
  return t;
}

Result<NextPowerEvents> NextEvents(const osentity::PowerSchedule& plan, absl::Time now, absl::TimeZone zone) {
  NextPowerEvents out;
  auto add = [&](const PowerRule& r, absl::Time t) {
    if (r.Operation == osentity::kPowerOff) Earliest(out.shutdown, t);
    if (r.Operation == osentity::kPowerOn) Earliest(out.power_on, t);
  };
  if (plan.Mode == osentity::kPowerScheduleDaily) {
    const absl::CivilDay today = absl::ToCivilDay(now, zone);
    for (const auto& r : plan.DaySchedule) {
      absl::Time t = At(today, r, zone);
      // At 22:00 a rule for 07:00 moves to tomorrow, while a rule for exactly 22:00 stays at
      // today's moment.
      if (t < now) t = At(today + 1, r, zone);
      add(r, t);
    }
  } else if (plan.Mode == osentity::kPowerScheduleWeekly) {
    if (plan.WeekSchedule.size() < 7) return Err(std::string(kErrWeekPlanBroken));
    for (int i = 0; i < 7; ++i) {
      for (const auto& r : plan.WeekSchedule[i]) {
        const absl::Time t = CalcNextWeekdayTime(now, i, r.Hour, r.Minute, r.Second, zone);
        // CalcNextWeekdayTime returns now itself for a rule due at this very moment; such a rule
        // is left out.
        if (t > now) add(r, t);
      }
    }
  } else {
    return Err(std::string(kErrUnknownPlanMode));
  }
  return out;
}

std::string ShutdownTimeArg(absl::Time t, absl::Time now, absl::TimeZone zone) {
  // A bare clock time cannot say which day it means, so it serves only within the next 24 hours.
  if (t - now < absl::Hours(24)) return absl::FormatTime("%H:%M", t, zone);
  const int64_t secs = absl::ToInt64Seconds(absl::Ceil(t - now, absl::Seconds(1)));
  // 25 hours and 30 seconds are 90030 seconds; (90030 + 59) / 60 gives "+1501", so the shutdown
  // does not come early.
  return "+" + std::to_string((secs + 59) / 60);
}

Result<int64_t> ParseShutdownShow(std::string_view text, absl::TimeZone zone) {
  constexpr std::string_view kPhrase = "Shutdown scheduled for";
  constexpr std::string_view kTail = ", use 'shutdown -c' to cancel.";
  std::string s(text);
  const auto p = s.find(kPhrase);
  if (p == std::string::npos) return int64_t{0};
  s.erase(p, kPhrase.size());
  if (auto q = s.find(kTail); q != std::string::npos) s.erase(q, kTail.size());
  s = std::string(sutils::TrimSpace(s));
  std::istringstream in(s);
  std::string wday, date, time, abbr, extra;
  // Four words must be left: weekday, date, time and zone abbreviation. A fifth one is an error.
  if (!(in >> wday >> date >> time >> abbr) || (in >> extra)) {
    return Err(std::string(kErrParseTime) + ": cannot parse \"" + s + "\"");
  }
  int Y, M, D, h, m, sec;
  char c1, c2, c3, c4;
  std::istringstream ds(date + " " + time);
  if (!(ds >> Y >> c1 >> M >> c2 >> D >> h >> c3 >> m >> c4 >> sec) || c1 != '-' || c2 != '-' || c3 != ':' ||
      c4 != ':' || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) {
    return Err(std::string(kErrParseTime) + ": cannot parse \"" + s + "\"");
  }
  const absl::CivilSecond cs(Y, M, D, h, m, sec);
  // CivilSecond normalises instead of failing: day 31 of a 30-day month becomes day 1 of the next,
  // which shows here as a changed day.
  if (cs.day() != D) return Err(std::string(kErrParseTime) + ": cannot parse \"" + s + "\"");
  // The zone's own names at that date: before and after a transition both count.
  const absl::TimeZone::TimeInfo ti = zone.At(cs);
  // In an hour repeated by a clock change, pre and post are two different moments with the same
  // wall clock time; the abbreviation tells which one is meant.
  for (absl::Time cand : {ti.pre, ti.post, ti.trans}) {
    if (zone.At(cand).zone_abbr == abbr) return absl::ToUnixSeconds(cand);
  }
  return absl::ToUnixSeconds(absl::FromCivil(cs, absl::UTCTimeZone()));
}

std::string FormatLocal(absl::Time t, absl::TimeZone zone) { return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, zone); }

}  // namespace tvl::osservice
