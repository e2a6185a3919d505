/*
 * Checks which expressions Schedule::Parse takes and which times Next finds for them. The cases
 * are tables of text: At turns a UTC string into an instant, Next searches in a fixed zone, and
 * Text turns the result back into a string to compare. Fixed zones keep the results independent of
 * the machine's own zone.
 */
#include "common/cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace tvl::cron {
namespace {

using namespace std::chrono;

// Reads the text as UTC; a zone's offset comes in later, inside Next. All six numbers must be
// present, or the test fails and shows the text.
Seconds At(const char* text) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
         minutes{mi} + seconds{s};
}

// The zero time point is how Next reports that it found nothing, so it prints as "never" and a
// table can expect that like any other result.
std::string Text(Seconds t) {
  if (t == Seconds{}) return "never";
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[64];
  // The counts are cast to long because the width of the chrono types is left to the library,
  // while the format needs one fixed type.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

struct NextCase {
  const char* expr;
  int zone_hours;      // offset of local time from UTC
  const char* after;   // UTC
  const char* want;    // UTC, or "never"
};

// Both times in a case are UTC, and the expression is read in local time. At +8, 23:30 local is
// 15:30 UTC; at -5, 01:00 local is 06:00 UTC. Cases that start exactly on a due time, such as
// 03:00:00, expect the following one, because Next is strictly later. "5/20" allows seconds 5, 25
// and 45, so from 04:31:46 the next is 04:32:05.
TEST(ScheduleTest, NextTimes) {
  const NextCase cases[] = {
      // the OS jobs
      {"0 0 3 * * ?", 0, "2025-03-14 02:59:59", "2025-03-14 03:00:00"},
      {"0 0 3 * * ?", 0, "2025-03-14 03:00:00", "2025-03-15 03:00:00"},
      {"0 30 23 * * ?", 8, "2025-03-14 00:00:00", "2025-03-14 15:30:00"},
      {"0 1 * * * ?", 0, "2025-03-14 10:01:00", "2025-03-14 11:01:00"},
      {"0 1 * * * ?", 8, "2025-03-14 10:00:59", "2025-03-14 10:01:00"},
      {"0 0 1 * * ?", -5, "2025-12-31 05:59:59", "2025-12-31 06:00:00"},
      // five fields: the second is 0
      {"30 4 * * *", 0, "2025-03-14 04:30:00", "2025-03-15 04:30:00"},
      {"*/15 * * * *", 0, "2025-03-14 04:31:10", "2025-03-14 04:45:00"},
      // lists, ranges and steps
      {"10,20 * * * * *", 0, "2025-03-14 04:31:10", "2025-03-14 04:31:20"},
      {"0 0 9-17/4 * * *", 0, "2025-03-14 13:00:00", "2025-03-14 17:00:00"},
      {"5/20 * * * * *", 0, "2025-03-14 04:31:46", "2025-03-14 04:32:05"},
      // names, Sunday as 7, month and year rollover
      {"0 0 0 1 JAN *", 0, "2025-03-14 00:00:00", "2026-01-01 00:00:00"},
      {"0 0 12 * * sun", 0, "2025-03-14 00:00:00", "2025-03-16 12:00:00"},
      {"0 0 12 * * 7", 0, "2025-03-14 00:00:00", "2025-03-16 12:00:00"},
      {"0 0 0 29 2 ?", 0, "2025-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 30 2 ?", 0, "2025-03-01 00:00:00", "never"},
      // both day fields restricted: either matches; one open: both must
      {"0 0 0 13 * FRI", 0, "2025-03-10 00:00:00", "2025-03-13 00:00:00"},
      {"0 0 0 13 * FRI", 0, "2025-03-13 00:00:00", "2025-03-14 00:00:00"},
      {"0 0 0 ? * FRI", 0, "2025-03-10 00:00:00", "2025-03-14 00:00:00"},
      // descriptors
      {"@daily", 0, "2025-03-14 00:00:00", "2025-03-15 00:00:00"},
      {"@hourly", 2, "2025-03-14 00:30:00", "2025-03-14 01:00:00"},
      {"@weekly", 0, "2025-03-14 00:00:00", "2025-03-16 00:00:00"},
      {"@monthly", 0, "2025-03-14 00:00:00", "2025-04-01 00:00:00"},
      {"@yearly", 0, "2025-03-14 00:00:00", "2026-01-01 00:00:00"},
      {"@every 1h30m", 0, "2025-03-14 00:00:00", "2025-03-14 01:30:00"},
      {"@every 10s", 0, "2025-03-14 00:00:00", "2025-03-14 00:00:10"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    // Stops the test here on a failure, since s is dereferenced below.
    ASSERT_TRUE(s.has_value()) << c.expr << ": " << s.error().msg;
    auto zone = FixedZone(hours{c.zone_hours});
    EXPECT_EQ(Text(s->Next(At(c.after), *zone)), c.want) << c.expr << " after " << c.after << " UTC"
                                                         << c.zone_hours;
  }
}

// At +5:30 the search starts at 05:30:01 local, in the middle of an hour that is whole in UTC. The
// hour jump must be measured from the local minute: 29 min 59 s leads to 06:00:00, and from there
// to local midnight, which is 18:30 UTC.
TEST(ScheduleTest, HalfHourZone) {
  auto s = Schedule::Parse("0 0 0 * * *");
  ASSERT_TRUE(s.has_value());
  auto zone = FixedZone(hours{5} + minutes{30});
  EXPECT_EQ(Text(s->Next(At("2025-03-14 00:00:00"), *zone)), "2025-03-14 18:30:00");
}

// Covers a wrong number of fields, values just past each end, "?" outside the day fields, a zero
// step, a backward range, an empty list part, and bad descriptors or durations. In "-1" the dash
// is taken as a range sign with nothing before it, so the empty first value is refused.
TEST(ScheduleTest, BadExpressions) {
  const char* bad[] = {
      "",            "* * * *",        "* * * * * * *", "60 * * * * *", "* 60 * * * *", "* * 24 * * *",
      "* * * 0 * *", "* * * 32 * *",   "* * * * 13 *",  "* * * * * 8",  "? * * * * *",  "* ? * * * *",
      "*/0 * * * * *", "5-1 * * * * *", "a * * * * *",  "1,,2 * * * * *", "@often",     "@every",
      "@every 0s",   "@every 10x",     "@daily 1",      "-1 * * * * *",
  };
  for (const char* e : bad) {
    EXPECT_FALSE(Schedule::Parse(e).has_value()) << "\"" << e << "\"";
  }
}

// A caller may insist on one form; descriptors pass in every form, and a refused count
// leaves the other form's reading untouched ("0 3 * * *" is 03:00 read as five fields).
TEST(ScheduleTest, FieldCountOption) {
  struct Case {
    const char* expr;
    FieldCount count;
    // "60 * * * *" has the right count for kFive and still fails, because its first field is then
    // the minute, which ends at 59.
    bool ok;
  } cases[] = {
      {"0 3 * * *", FieldCount::kAny, true},     {"0 0 3 * * *", FieldCount::kAny, true},
      {"0 3 * * *", FieldCount::kFive, true},    {"0 0 3 * * *", FieldCount::kFive, false},
      {"0 3 * * *", FieldCount::kSix, false},    {"0 0 3 * * *", FieldCount::kSix, true},
      {"@daily", FieldCount::kFive, true},       {"@daily", FieldCount::kSix, true},
      {"@every 1h", FieldCount::kFive, true},    {"* * * *", FieldCount::kFive, false},
      {"*/15 1-5 * JAN-MAR MON,FRI", FieldCount::kFive, true},
      {"60 * * * *", FieldCount::kFive, false},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr, c.count);
    // The error is read when parsing failed and at no other time; a parsed schedule holds none.
    EXPECT_EQ(s.has_value(), c.ok) << "\"" << c.expr << "\" as " << static_cast<int>(c.count)
                                   << (s ? "" : ": " + s.error().msg);
  }
  // Being accepted does not show how the fields were read, so this checks the time too: the hour
  // is 3 and the added second is 0.
  auto five = Schedule::Parse("0 3 * * *", FieldCount::kFive);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(Text(five->Next(At("2025-03-14 00:00:00"), *FixedZone(hours{0}))), "2025-03-14 03:00:00");
}

}  // namespace
}  // namespace tvl::cron
