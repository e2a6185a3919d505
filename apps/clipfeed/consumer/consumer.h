// The short-video app's side of the file events of its spaces: a new video is probed
// through the OS service's codec route and indexed when it lasts at most 300 seconds,
// a moved or renamed one keeps its row (and bindings) under its new UFI, a deleted one
// leaves the index. Each handler answers (status, text) as the file-event monitor
// reads it: 1 done, 2 retry later, 3 failed.
//
//   Consumer c(app->Ability);
//   prefs.push_back({.MediaType = "video", .FileEventType = 1,
//                    .Handler = [&c](const auto& ev) { return c.VideoUpload(ev); }});
//
// A handler's database work runs in the event's space through the SDK's Exec, which
// refuses a space that the validator refuses. Handlers run concurrently (the monitor
// gives each event a task of its own); they share nothing but the database.
#pragma once

#include <memory>
#include <string_view>

#include "sdk/ability/file_event_monitor.h"
#include "sdk/app.h"
#include "sdk/dto/dto.h"

namespace tvl::clipfeed::consumer {

namespace dto = tvl::sdk::dto;

// The longest video that is indexed, in seconds (a video of exactly this length is).
inline constexpr double kMaxDuration = 300;
inline constexpr std::string_view kNotEnabled = "this ability not enabled yet";
inline constexpr std::string_view kSkip = "skip";
inline constexpr std::string_view kOK = "ok";

// A probed duration as seconds; text that is not a number counts as 0.
double ParseDuration(std::string_view text);

class Consumer {
 public:
  // `ability`: the app's abilities, read on every event (fs, and the media probe once
  // it is attached).
  explicit Consumer(std::shared_ptr<const sdk::Ability> ability) : ability_(std::move(ability)) {}

  // A new video file: probed and, unless longer than kMaxDuration ("skip"), indexed
  // once under the last element of its UFI. No probe attached, a failed probe or a
  // failed insert: 3 with the reason.
  sdk::ability::ConsumeResult VideoUpload(const dto::FileEvent& ev) const;
  // A video moved from srcUfi to ufi: an indexed one keeps its row and bindings (both
  // times become now); an unindexed one is handled as a new file. A failed move: 3.
  sdk::ability::ConsumeResult VideoUFIUpdate(const dto::FileEvent& ev) const;
  // A deleted video: its row and bindings go; 1 also when there was none, 2 when the
  // database work failed.
  sdk::ability::ConsumeResult VideoDelete(const dto::FileEvent& ev) const;

 private:
  std::shared_ptr<const sdk::Ability> ability_;
};

}  // namespace tvl::clipfeed::consumer
