// The core's nightly jobs, on one scheduler with six-field cron expressions (second
// first; a five-field one is refused), read in local time:
//   01:10  transfer history older than a week, in every space;
//   02:10  expired chunk-cache files of every cache-file mount (the files of live
//          upload sessions stay);
//   03:00  the automatic update check (only does something when switched on);
//   04:00  one-time-link records more than a week past their expiry.
//
//   dailyjobs::StartCron();   // from the application layer's start, in normal mode
//   ...
//   dailyjobs::Stop();        // at shutdown: no job starts after it
//
// The jobs go on the process scheduler (cron::ProcessScheduler). With a clock and a
// zone injected they get a scheduler of their own instead, so tests move time by hand
// and the jobs run at once. Each job is handed the clock's instant in Unix
// milliseconds where it needs one. A job that throws is caught and logged; the next
// day's run still comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/cron/scheduler.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::dailyjobs {

inline constexpr std::string_view kHistoryCleanSpec = "0 10 1 * * ?";
inline constexpr std::string_view kChunkCleanSpec = "0 10 2 * * ?";
inline constexpr std::string_view kOnceShareCleanSpec = "0 0 4 * * ?";
inline constexpr std::string_view kAutoUpdateSpec = "0 0 3 * * ?";
// The form every cron expression of these jobs has.
inline constexpr cron::FieldCount kFieldCount = cron::FieldCount::kSix;

struct Env {
  // Both unset: the process scheduler (system clock, the machine's local zone).
  std::shared_ptr<cron::Clock> clock;
  std::shared_ptr<const cron::TimeZone> zone;
  // Unset: the program's own jobs.
  std::function<void()> clean_history;
  std::function<void(int64_t now_ms)> clean_chunks;
  std::function<void()> check_auto_update;
  std::function<void(int64_t now_ms)> clean_once_shares;
};

// Adds the four jobs in the order history, chunks, one-time links, update; a second
// StartCron before Stop replaces the first (whose jobs are removed). A job whose
// expression the scheduler refuses is not added, and the error says which.
Status StartCron(Env env = {});
// Removes the jobs (a scheduler of their own is stopped, waiting for a job under way)
// and ends an update check that waits. Harmless when none was started.
void Stop();

}  // namespace tvl::core::dailyjobs
