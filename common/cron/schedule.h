// Cron expressions and the times they name.
//
// One parser reads both forms: six fields (second, minute, hour, day of month, month,
// day of week) or the classic five (minute first; the second is then 0). A field is a
// comma list of "*", a value, a range "a-b", each with an optional "/step"; months and
// week days also take their three-letter English names (JAN..DEC, SUN..SAT; 7 is
// Sunday too). "?" means any value and is accepted in the two day fields only. When
// both day fields are restricted a day matches either of them, as cron has always done.
// Descriptors: "@yearly"/"@annually", "@monthly", "@weekly", "@daily"/"@midnight",
// "@hourly", and "@every <duration>" (for example "@every 1h30m", at least one second).
//
// Times are read in a time zone given by the caller, so that a schedule of "03:00" can
// be checked under any zone on any machine. All types are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::cron {

using Seconds = std::chrono::sys_seconds;

// The offset of local time from UTC at a given instant.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  virtual std::chrono::seconds OffsetAt(Seconds utc) const = 0;
};

// A zone with a fixed offset from UTC (UTC itself with zero).
std::shared_ptr<const TimeZone> FixedZone(std::chrono::seconds offset);
// The machine's local zone (the C library's view of TZ and /etc/localtime).
std::shared_ptr<const TimeZone> LocalZone();

// Which field counts Parse accepts. Descriptors ("@daily", "@every 1h") are read in
// every form.
enum class FieldCount {
  kAny,   // five or six
  kFive,  // minute first, as the classic crontab
  kSix,   // second first
};

class Schedule {
 public:
  // Parses an expression; a bad one (or one with a field count `count` refuses) is an
  // error naming what is wrong.
  static Result<Schedule> Parse(std::string_view expr, FieldCount count = FieldCount::kAny);

  // The first time strictly after `after` (whole seconds) that the schedule names, read
  // in `zone`. A schedule that names no time within the next five years (such as
  // 30 February) gives the zero time point.
  Seconds Next(Seconds after, const TimeZone& zone) const;

  bool IsEvery() const { return every_.count() > 0; }

 private:
  // Bit sets of the allowed values of each field.
  uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_any_ = false, dow_any_ = false;
  std::chrono::seconds every_{0};

  bool DayMatches(unsigned dom, unsigned dow) const;
};

}  // namespace tvl::cron
