/*
 * Orders power rules by time of day and checks schedules, the week check handing each plan to the
 * day check.
 */
#include "common/osentity/power.h"

namespace tvl::osentity {

int64_t PowerRule::Compare(const PowerRule& other) const {
  if (Hour != other.Hour) return Hour - other.Hour;
  if (Minute != other.Minute) return Minute - other.Minute;
  return Second - other.Second;
}

tvl::Status PowerDaySchedule::ValidateRules() const {
  // Starts at 1 so each rule has a predecessor; empty and one-rule days pass.
  for (size_t i = 1; i < size(); ++i) {
    if ((*this)[i].Operation == (*this)[i - 1].Operation) return Err(std::string(kErrSameOperationInARow));
  }
  return Ok();
}

tvl::Status PowerWeekSchedule::ValidateRules() const {
  if (size() != 7) return Err(std::string(kErrWeekNeedsAllDays));
  for (const auto& day : *this) {
    if (auto st = day.ValidateRules(); !st) return st;
  }
  return Ok();
}

}  // namespace tvl::osentity
