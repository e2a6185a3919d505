// The file-event monitor: an app's side of the file events of its spaces.
//
// An app names the events it wants in PreferOptions (a media class, an event type,
// folders, excluded extensions, a priority) with a handler each. The monitor registers
// them at the OS service, replacing whatever the app registered before, and answers the
// deliveries: NATS requests on the subject "<app code>_event" whose header "eventCode"
// names the preference and whose body is a FileEvent. Each delivery runs its handler on
// a task of its own (handlers run concurrently, in any order, also for one file) and is
// answered on the request's reply subject with the header "status" (the handler's
// status in decimal) and the handler's text as the body.
//
//   std::vector<PreferOptions> prefs{{.MediaType = "video", .FileEventType = 1,
//       .Handler = [](const dto::FileEvent& ev) { return ConsumeResult{kConsumeDone, ev.UFI}; }}};
//   auto fem = FileEventMonitor::NewFileEventMonitor(app_code, nc, prefs);  // throws StartupError
//   ...
//   fem->Destroy();                                                          // unsubscribes
//
// A delivery whose body is no FileEvent gets no reply; one whose code names no
// preference is answered 3 with "file event handler not exist"; a handler that crashes
// is logged ("FileEventMonitor handleEvent panic: ...") and its delivery gets no reply,
// so the OS service's request times out and the OS service records the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/natsasync/bus.h"
#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::ability {

// A handler's verdict, as the OS service reads it: done; failed for now (the OS
// service delivers the event again, at most three times); failed for good.
inline constexpr int kConsumeDone = 1;
inline constexpr int kConsumeRetry = 2;
inline constexpr int kConsumeFail = 3;

// The task levels of a preference: how long the OS service waits for the answer
// (600 s, 300 s, else 60 s). 0 becomes kPriorityLow when the monitor is made.
inline constexpr int kPriorityHigh = 1;
inline constexpr int kPriorityMiddle = 2;
inline constexpr int kPriorityLow = 3;

inline constexpr std::string_view kEventSubjectSuffix = "_event";
inline constexpr std::string_view kHeaderEventCode = "eventCode";
inline constexpr std::string_view kHeaderStatus = "status";
inline constexpr std::string_view kNoHandler = "file event handler not exist";
inline constexpr std::string_view kRegisterPath = "/app/event/register";

struct ConsumeResult {
  int status = kConsumeDone;
  std::string text;  // the OS service keeps its first 254 bytes
};
using FileEventHandler = std::function<ConsumeResult(const dto::FileEvent&)>;

struct PreferOptions {
  std::string MediaType;                 // "mediaType": "video", "image", "all", ...
  int64_t FileEventType = 0;             // "fileEventType": dto::kFileAdded, ...
  std::vector<std::string> FollowDirs;   // "followDirs": relative to the space's root
  std::vector<std::string> ExcludeExts;  // "excludeExts"
  std::string Description;               // "description"
  int64_t Priority = 0;                  // "priority"
  FileEventHandler Handler;              // never serialised

  // The lower-case hex MD5 of app code, event type (decimal) and media type.
  std::string ParseToEventCode(std::string_view app_code) const;
};
void to_json(nlohmann::json& j, const PreferOptions& p);

// The subject of an app's deliveries.
std::string EventSubject(std::string_view app_code);

// POST GetOSServiceURL() + "/app/event/register" with the query "appCode" and the
// preferences as a JSON array, without space headers. Fails with the reply's "msg"
// unless the code is "A00200".
Status registerAppEvent(std::string_view app_code, const std::vector<PreferOptions>& prefs);

class FileEventMonitor {
 public:
  // Makes the monitor: each preference's priority 0 becomes 3 (in `prefs` too) and
  // its event code is computed (of two with one code the later is kept); then, unless
  // no preference is left or `nc` is empty, registers them and subscribes to the
  // app's subject. A refused registration throws utils::StartupError with its text; a
  // failed subscription is logged ("FileEventMonitor subscribe err: ...") and the
  // monitor goes on without deliveries.
  static std::shared_ptr<FileEventMonitor> NewFileEventMonitor(std::string app_code, natsasync::Connection nc,
                                                               std::vector<PreferOptions>& prefs);
  ~FileEventMonitor();
  FileEventMonitor(const FileEventMonitor&) = delete;
  FileEventMonitor& operator=(const FileEventMonitor&) = delete;

  // Ends the subscription (no delivery starts a handler afterwards; handlers already
  // running finish). Idempotent.
  void Destroy();
  // True while subscribed.
  bool Subscribed() const;
  const std::string& AppCode() const { return app_code_; }
  // The preferences by event code.
  const std::map<std::string, PreferOptions>& Preferences() const;

 private:
  struct Shared;
  FileEventMonitor() = default;
  void Listen();

  std::string app_code_;
  natsasync::Connection nc_;
  std::shared_ptr<Shared> shared_;  // kept by running handler tasks
  natsasync::Subscription sub_;
};

}  // namespace tvl::sdk::ability
