// App file events: which installed apps hear of a file change, the rows that track
// each delivery in the space's "tarve_app_event", and the request to the app.
//
// The delivery itself is a set of methods of FSEventHandler (NewAppSpreadEvent,
// ExecSpreadEvent, ReloadEvent, CleanUpOldAppEvents); this header holds the pieces
// that need no handler, so that they can be tested on their own:
//
//   auto types = fsevent::MediaTypesOfExt(fsevent::ExtOfUFI(ev.UFI));   // all, image, ...
//   auto row = fsevent::ConvertAppEvent(reg, ev, ext, lookup);          // a row or none
//   auto reply = fsevent::RequestApp(nc, "photos", code, body, 60s);    // one request
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::fsevent {

// Row statuses.
inline constexpr int16_t kAppEventWaiting = 1;
inline constexpr int16_t kAppEventDelivering = 2;
inline constexpr int16_t kAppEventFailed = 3;
inline constexpr int16_t kAppEventDone = 4;

// Reply statuses of an app.
inline constexpr int kReplyHandled = 1;
inline constexpr int kReplyRetry = 2;
inline constexpr int kReplyGiveUp = 3;

// Retries of an app that answers "retry" / that does not answer at all.
inline constexpr int64_t kMaxAppRetry = 3;
inline constexpr int64_t kMaxAppNoReply = 10;
// The stored reply text is cut to this many bytes.
inline constexpr size_t kMaxResMsg = 254;

inline constexpr std::string_view kHeaderEventCode = "eventCode";
inline constexpr std::string_view kHeaderStatus = "status";
inline constexpr std::string_view kKeyEventTimeout = "error.event.timeout";
inline constexpr std::string_view kKeyAppNoResp = "error.event.app_no_resp";
inline constexpr std::string_view kKeyAppNoRespFinally = "error.event.app_no_resp_finally";

// The queue message of the three app-event pipes.
struct SpreadPipeStruct {
  osentity::UserGroupNamespace ugn;
  uint64_t spreadEventId = 0;
  std::string ToJSON() const;
  // Fails on malformed JSON, a missing or empty "ugn", or a missing id.
  static Result<SpreadPipeStruct> FromJSON(std::string_view body);
};

// The subject of an app: its code followed by "_event".
std::string AppEventSubject(std::string_view app_code);
// The pipe of a first queueing: high, mid or low for priorities 1, 2, 3; none else.
std::optional<std::string_view> FirstPipeOf(std::optional<int16_t> priority);
// The pipe of a retry: high for 1, mid for 2, low for anything else.
std::string_view RetryPipeOf(std::optional<int16_t> priority);
// The delivery time-out of a priority: 600 s, 300 s, else 60 s.
std::chrono::milliseconds DeliveryTimeoutOf(std::optional<int16_t> priority);

// The extension of a UFI: from the last "." after the last "/", dot included; "".
std::string ExtOfUFI(std::string_view ufi);
// "all" followed by the media groups of the extension's MIME type.
std::vector<std::string> MediaTypesOfExt(std::string_view ext);

// The registration of an app for an event type and media type (GetAppEvent).
using AppEventLookup =
    std::function<std::optional<osentity::AppEventInfo>(const std::string&, int64_t, const std::string&)>;

// The row a registration gives for an event, or none (folder filter, move into or
// out of a followed folder, excluded extension; a manual event skips the filters).
std::optional<usermodel::AppEvent> ConvertAppEvent(const osentity::UserAppEventInfo& reg,
                                                   const osentity::FileEvent& ev, const std::string& ext,
                                                   const AppEventLookup& lookup);

// The outcome of one request to an app.
struct AppReply {
  enum Kind { kTimeout, kReply, kNoReply } kind = kNoReply;
  std::optional<int> status;  // the "status" header as a decimal integer, when it parses
  std::string text;           // the reply body, cut to kMaxResMsg bytes (whole characters); or the failure
};

// Sends one request with its "eventCode" header on the connection and waits up to
// `timeout`. No responder or a broken connection is kNoReply. Blocks the caller.
AppReply RequestApp(const natsasync::Connection& nc, std::string_view app_code, std::string_view event_code,
                    std::string_view body, std::chrono::milliseconds timeout);

// The first bytes of s, at most max, ending on a whole UTF-8 character.
std::string CutUtf8(std::string_view s, size_t max);

// The body of a delivery built from a row.
std::string AppEventBody(const osentity::UserGroupNamespace& ugn, const usermodel::AppEvent& row);

}  // namespace tvl::fsevent
