/*
 * Turns a cron expression into one bit set per time field, then searches forward from an instant
 * for the next time those sets allow. Parse splits the text on blanks, rewrites descriptors such
 * as "@daily" as six fields and has ParseField fill the sets; "@every" stores a period instead and
 * leaves the sets empty. Next steps through UTC instants, asks the TimeZone for the offset on each
 * pass and tests the local fields from month down to second.
 */
#include "common/cron/schedule.h"

#include <time.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace tvl::cron {
namespace {

using namespace std::chrono;

class Fixed final : public TimeZone {
 public:
  explicit Fixed(seconds off) : off_(off) {}
  seconds OffsetAt(Seconds) const override { return off_; }

 private:
  seconds off_;
};

class Local final : public TimeZone {
 public:
  seconds OffsetAt(Seconds utc) const override {
    time_t t = static_cast<time_t>(utc.time_since_epoch().count());
    struct tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return seconds{0};
    return seconds{tm.tm_gmtoff};
  }
};

struct Bounds {
  unsigned lo, hi;
  const std::array<std::string_view, 13>* names;  // by value, "" where none
};

// Slot 0 is empty so that JAN lands on 1. The day table starts with SUN at 0 and is padded to 13
// slots so that both fit the one pointer type in Bounds.
constexpr std::array<std::string_view, 13> kMonthNames = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 13> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT",
                                                        "",    "",    "",    "",    "",    ""};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// Keeps empty parts: "1,,2" gives "1", "" and "2", and Value then refuses the empty one. The views
// point into the text of s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<unsigned> Value(std::string_view s, const Bounds& b) {
  if (b.names != nullptr) {
    std::string up = Upper(s);
    for (unsigned v = 0; v < b.names->size(); ++v) {
      if (!(*b.names)[v].empty() && (*b.names)[v] == up) return v;
    }
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "10x" stops at the x and is refused.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One field into a bit set; `any` tells whether it was "*" or "?" (unrestricted).
Status ParseField(std::string_view field, const Bounds& b, bool question_ok, uint64_t& bits, bool& any) {
  bits = 0;
  any = false;
  if (field.empty()) return Err("empty field");
  for (std::string_view part : Split(field, ',')) {
    std::string_view range = part;
    unsigned step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      // A step is a plain count, so names do not apply and Value ignores the zero bounds. A step
      // of zero is refused because the loop below would never advance.
      auto st = Value(part.substr(slash + 1), Bounds{0, 0, nullptr});
      if (!st || *st == 0) return Err("bad step in \"" + std::string(part) + "\"");
      step = *st;
    }
    unsigned lo = 0, hi = 0;
    if (range == "*" || range == "?") {
      if (range == "?" && !question_ok) return Err("\"?\" is allowed in the day fields only");
      lo = b.lo;
      hi = b.hi;
      if (step == 1 && part == range) any = true;
    } else {
      size_t dash = range.find('-');
      auto a = Value(range.substr(0, dash), b);
      if (!a) return Err("bad value in \"" + std::string(part) + "\"");
      lo = *a;
      hi = *a;
      if (dash != std::string_view::npos) {
        auto z = Value(range.substr(dash + 1), b);
        if (!z) return Err("bad value in \"" + std::string(part) + "\"");
        hi = *z;
      } else if (step != 1) {
        hi = b.hi;  // "a/step" runs from a to the field's end
      }
    }
    // Checked before any bit is shifted: the largest bound is 59, so the shifts stay inside 64
    // bits. A backward range such as "5-1" is refused, not wrapped round.
    if (lo < b.lo || hi > b.hi || lo > hi) {
      return Err("\"" + std::string(part) + "\" is out of range " + std::to_string(b.lo) + "-" + std::to_string(b.hi));
    }
    // Steps count from lo, not from zero: "9-17/4" sets 9, 13 and 17, and "5/20" in the seconds
    // sets 5, 25 and 45. The parts of a list add to the same set.
    for (unsigned v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return Ok();
}

// Adds up pairs of number and unit in milliseconds: "1h30m" gives 3,600,000 + 1,800,000 ms,
// returned as 5400 s.
Result<seconds> ParseDuration(std::string_view s) {
  if (s.empty()) return Err("empty duration");
  milliseconds total{0};
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i) return Err("bad duration \"" + std::string(s) + "\"");
    uint64_t n = 0;
    std::from_chars(s.data() + i, s.data() + j, n);
    size_t k = j;
    while (k < s.size() && !(s[k] >= '0' && s[k] <= '9')) ++k;
    std::string_view unit = s.substr(j, k - j);
    if (n > 100'000'000) return Err("duration too long");
    if (unit == "h") total += hours(n);
    else if (unit == "m") total += minutes(n);
    else if (unit == "s") total += seconds(n);
    else if (unit == "ms") total += milliseconds(n);
    else return Err("bad duration unit in \"" + std::string(s) + "\"");
    i = k;
  }
  // The cast drops the fraction: "1500ms" becomes 1 s, while "999ms" becomes 0 and is refused. A
  // zero every_ marks a calendar schedule, so zero must not get through.
  auto secs = duration_cast<seconds>(total);
  if (secs < seconds{1}) return Err("an @every duration must be at least one second");
  return secs;
}

// Civil fields of a local time.
struct Civil {
  year_month_day ymd;
  unsigned weekday;  // 0 = Sunday
  unsigned h, m, s;
  seconds since_midnight;
};

Civil ToCivil(Seconds local) {
  // floor rounds towards the past even before 1970, which keeps since_midnight from 0 to 86,399 s.
  auto day = floor<days>(local);
  Civil c{year_month_day{day}, weekday{day}.c_encoding(), 0, 0, 0, local - day};
  hh_mm_ss<seconds> t{c.since_midnight};
  c.h = static_cast<unsigned>(t.hours().count());
  c.m = static_cast<unsigned>(t.minutes().count());
  c.s = static_cast<unsigned>(t.seconds().count());
  return c;
}

bool Has(uint64_t bits, unsigned v) { return (bits >> v) & 1u; }

}  // namespace

std::shared_ptr<const TimeZone> FixedZone(std::chrono::seconds offset) { return std::make_shared<Fixed>(offset); }
std::shared_ptr<const TimeZone> LocalZone() { return std::make_shared<Local>(); }

Result<Schedule> Schedule::Parse(std::string_view expr, FieldCount count) {
  auto fields = Fields(expr);
  if (fields.empty()) return Err("empty cron expression");
  Schedule s;
  if (fields[0].starts_with('@')) {
    std::string d = Upper(fields[0]);
    std::string_view six;
    if (d == "@EVERY") {
      if (fields.size() != 2) return Err("\"@every\" takes one duration");
      // The duration keeps its case, unlike the descriptor: "@EVERY 1h" is read, but "@every 1H"
      // has an unknown unit.
      auto dur = ParseDuration(fields[1]);
      if (!dur) return Err(dur.error());
      s.every_ = *dur;
      return s;
    }
    if (fields.size() != 1) return Err("unexpected fields after \"" + std::string(fields[0]) + "\"");
    if (d == "@YEARLY" || d == "@ANNUALLY") six = "0 0 0 1 1 *";
    else if (d == "@MONTHLY") six = "0 0 0 1 * *";
    else if (d == "@WEEKLY") six = "0 0 0 * * 0";
    else if (d == "@DAILY" || d == "@MIDNIGHT") six = "0 0 0 * * *";
    else if (d == "@HOURLY") six = "0 0 * * * *";
    else return Err("unknown descriptor \"" + std::string(fields[0]) + "\"");
    // Passes no count, so the six fields are accepted even when the caller asked for five.
    return Parse(six);
  }
  const std::string got = std::to_string(fields.size());
  if (count == FieldCount::kFive && fields.size() != 5) return Err("a cron expression has five fields, got " + got);
  if (count == FieldCount::kSix && fields.size() != 6) return Err("a cron expression has six fields, got " + got);
  if (fields.size() == 5) fields.insert(fields.begin(), std::string_view("0"));
  if (fields.size() != 6) return Err("a cron expression has five or six fields, got " + got);
  // The four arrays below run in the same field order and must change together.
  static const Bounds kB[6] = {{0, 59, nullptr}, {0, 59, nullptr},      {0, 23, nullptr},
                               {1, 31, nullptr}, {1, 12, &kMonthNames}, {0, 7, &kDayNames}};
  bool ignored = false;
  const char* names[6] = {"second", "minute", "hour", "day of month", "month", "day of week"};
  uint64_t* bits[6] = {&s.second_, &s.minute_, &s.hour_, &s.dom_, &s.month_, &s.dow_};
  bool* any[6] = {&ignored, &ignored, &ignored, &s.dom_any_, &ignored, &s.dow_any_};
  for (int i = 0; i < 6; ++i) {
    auto st = ParseField(fields[i], kB[i], i == 3 || i == 5, *bits[i], *any[i]);
    if (!st) return Err(std::string(names[i]) + " field: " + st.error().msg);
  }
  // ToCivil numbers week days 0 to 6, so bit 7 would never match. Moving it to bit 0 makes "5-7"
  // mean Friday, Saturday and Sunday.
  if (Has(s.dow_, 7)) s.dow_ = (s.dow_ & ~(uint64_t{1} << 7)) | 1u;
  return s;
}

bool Schedule::DayMatches(unsigned dom, unsigned dow) const {
  bool d = Has(dom_, dom), w = Has(dow_, dow);
  // An open field has its full set, so the other field decides alone.
  if (dom_any_ || dow_any_) return d && w;
  return d || w;
}

// A miss jumps to the start of the next month, day, hour, minute or second and tests again from
// the top. For a daily 03:00:00 asked at 03:00:00, t starts at 03:00:01, walks by seconds to
// 03:01:00, by minutes to 04:00:00, by hours to midnight and on to 03:00:00.
Seconds Schedule::Next(Seconds after, const TimeZone& zone) const {
  if (every_.count() > 0) return after + every_;
  Seconds t = after + seconds{1};
  // Ends the search for dates that never come: 5 * 366 is 1830 days.
  const Seconds limit = after + days{5 * 366};
  while (t <= limit) {
    seconds off = zone.OffsetAt(t);
    Civil c = ToCivil(t + off);
    unsigned month = static_cast<unsigned>(c.ymd.month());
    unsigned dom = static_cast<unsigned>(c.ymd.day());
    if (!Has(month_, month)) {
      auto ym = year_month{c.ymd.year(), c.ymd.month()} + months{1};
      // The calendar sum carries December into January. The distance is measured in local time and
      // then added to the UTC t.
      Seconds next_local = sys_days{ym / 1};
      t += next_local - (t + off);
      continue;
    }
    if (!DayMatches(dom, c.weekday)) {
      t += days{1} - c.since_midnight;
      continue;
    }
    if (!Has(hour_, c.h)) {
      t += hours{1} - (minutes{c.m} + seconds{c.s});
      continue;
    }
    if (!Has(minute_, c.m)) {
      t += minutes{1} - seconds{c.s};
      continue;
    }
    if (!Has(second_, c.s)) {
      t += seconds{1};
      continue;
    }
    return t;
  }
  return Seconds{};
}

}  // namespace tvl::cron
