// The nightly automatic update: when the user has switched it on, the core asks the
// update tool for a minor update, lets it download the package and asks it to install
// the package. Only the update tool installs (it verifies the package first).
//
//   autoupdate::CheckAutoUpdate();   // the 03:00 cron job
//   autoupdate::Stop();              // at shutdown: a check sleeping or polling ends
//
// The random pause before the first request (below one hour), the pause between two
// polls (5 s) and the limit of the polling (5 minutes) run on an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/kuputils/kuputils.h"

namespace tvl::core::autoupdate {

// The switch: a system key-value row under this app code, key type and key.
inline constexpr std::string_view kSwitchKey = "auto-update";
// The user the update tool is asked as, and the update type.
inline constexpr std::string_view kUser = "auto-update";
inline constexpr std::string_view kUpdateType = "minor";
// The update tool's message once the package is complete.
inline constexpr std::string_view kMsgPackageReady = "升级包已就绪";
inline constexpr int64_t kMaxDelayMs = 3'600'000;  // the pause is drawn below this
inline constexpr std::chrono::seconds kPollPause{5};
inline constexpr std::chrono::seconds kPollLimit{300};

using Clock = std::chrono::steady_clock;

// What a check reaches outside; each unset member takes the program's own.
struct Env {
  // The stored value of the switch row (its JSON text); none when the row is missing
  // or cannot be read. Unset: the system key-value row.
  std::function<std::optional<std::string>()> read_switch;
  // The update tool's client; unset: kuputils::Handler().
  std::shared_ptr<const kuputils::KupHandler> kup;
  // The clock: the time now, and a pause that answers false when the check must end
  // (shutdown). Unset: the steady clock, a pause that Stop ends.
  std::function<Clock::time_point()> now;
  std::function<bool(std::chrono::milliseconds)> sleep;
  // The random pause in ms, [0, kMaxDelayMs); unset: drawn uniformly.
  std::function<int64_t()> draw_delay_ms;
};
// Replaces the hooks (tests); an empty Env puts the program's own back.
void SetEnv(Env env);

// True when the switch is on: the stored value, or the text of a stored JSON string,
// reads as a true boolean ("1", "t", "T", "TRUE", "true", "True"). A missing row, an
// unreadable one and every other text are off. Reads both forms that reach the row:
// the JSON text "true"/"false" and the JSON boolean.
bool ifEnableAutoUpdate();

// One nightly check (see the file comment). Logs its outcome; never throws out of the
// update tool's answers.
void CheckAutoUpdate();

// Ends the pauses of checks under way (they stop where they are); later checks run
// normally. Harmless at any time.
void Stop();

}  // namespace tvl::core::autoupdate
