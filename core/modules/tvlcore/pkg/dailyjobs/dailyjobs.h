// The file service's daily cleans, run by a scheduler of their own:
//   02:10 local time: expired chunk-cache files of every cache-file mount (the files
//         of live upload sessions stay);
//   04:00 local time: one-time-link records more than a week past their expiry.
//
//   dailyjobs::Start();   // at start-up, once the database and the mounts are there
//   ...
//   dailyjobs::Stop();    // at shutdown: no job starts after it, a running one ends
//
// The clock and the time zone are injected, so tests move time by hand and the jobs
// run at once. Each job is handed the clock's instant in Unix milliseconds. A job that
// throws is caught and logged; the next day's run still comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/cron/scheduler.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::dailyjobs {

inline constexpr std::string_view kChunkCleanSpec = "0 10 2 * * *";
inline constexpr std::string_view kOnceShareCleanSpec = "0 0 4 * * *";

struct Env {
  // Unset: the system clock and the machine's local zone.
  std::shared_ptr<cron::Clock> clock;
  std::shared_ptr<const cron::TimeZone> zone;
  // Unset: the chunk-cache clean of every registered mount (live sessions kept) and
  // the one-time-link clean of the share store.
  std::function<void(int64_t now_ms)> clean_chunks;
  std::function<void(int64_t now_ms)> clean_once_shares;
};

// Starts the scheduler with both jobs; a second Start before Stop replaces the first
// (which is stopped). Errors only for an expression the scheduler refuses.
Status Start(Env env = {});
// Stops the scheduler and waits for a job under way. Harmless when none was started.
void Stop();

}  // namespace tvl::core::dailyjobs
