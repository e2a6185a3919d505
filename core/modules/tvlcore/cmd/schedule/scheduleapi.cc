/*
 * Turns the schedule requests of apps into calls on the schedule package and its results into
 * reply envelopes. The create handlers decode the body into an event, check its required fields
 * and its app code against the caller's header, and answer with the new id. The update handlers
 * take their values from the query and pass the caller's app code along with the event id. No
 * state is kept between requests.
 */
#include "core/modules/tvlcore/cmd/schedule/scheduleapi.h"

#include <charconv>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/db/table.h"
#include "common/natsasync/base64.h"
#include "common/restjson/restjson.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/schedule/schedule.h"

namespace tvl::core::scheduleapi {
namespace {

using reply::FromError;
using reply::OkData;
using reply::ParamErr;
using reply::Send;

std::string Caller(const web::Context& ctx) { return ctx.Header(appcred::kHeaderAppCode); }

// "payload": Base64 text of JSON bytes, absent or null for none.
bool DecodePayload(const nlohmann::json& body, std::optional<nlohmann::json>& out) {
  auto it = body.find("payload");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto raw = natsasync::Base64Decode(it->get<std::string>());
  if (!raw) return false;
  // Empty bytes are not valid JSON and would be refused by the parser below, so an empty text is
  // taken as no payload first.
  if (raw->empty()) return true;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return false;
  out = std::move(j);
  return true;
}

// The body decoded into an event of table T; false for a body that does not decode.
template <class T>
bool DecodeEvent(web::Context& ctx, T& ev) {
  auto body = ctx.BodyView(kMaxBody);
  if (!body) return false;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (!DecodePayload(j, ev.Payload)) return false;
  // ev.Payload already holds the parsed JSON; the key is removed so that FromJson does not meet
  // the Base64 text in its place.
  j.erase("payload");
  return T::Def().FromJson(j, ev).has_value();
}

// A whole decimal integer, or 0 when missing or malformed.
int64_t QueryInt(const web::Context& ctx, std::string_view name) {
  const std::string s = ctx.Query(name);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12x" stops before the end and gives 0, as does a number too large for int64_t. "-5" is
  // returned as -5, so a caller that needs a positive value must check for it.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

void CreateAppScheduleEvent(web::Context& ctx) {
  schedule::AppScheduleEvent ev;
  // DecodeEvent comes first because the other conditions read what it filled in. An empty AppCode
  // is refused before the comparison, so a request without the header cannot match by both being
  // empty.
  if (!DecodeEvent(ctx, ev) || ev.AppCode.empty() || ev.Namespace.empty() || ev.Name.empty() ||
      ev.RemindTime <= 0 || ev.AppCode != Caller(ctx)) {
    return ParamErr(ctx);
  }
  auto id = schedule::CreateAppScheduleEvent(std::move(ev));
  if (!id) return FromError(ctx, id.error());
  OkData(ctx, *id);
}

void CreateAppCronScheduleEvent(web::Context& ctx) {
  schedule::AppCronScheduleEvent ev;
  if (!DecodeEvent(ctx, ev) || ev.AppCode.empty() || ev.Namespace.empty() || ev.Name.empty() || ev.Cron.empty() ||
      ev.AppCode != Caller(ctx)) {
    return ParamErr(ctx);
  }
  auto id = schedule::CreateAppCronScheduleEvent(std::move(ev));
  if (!id) return FromError(ctx, id.error());
  OkData(ctx, *id);
}

void UpdateScheduleRemindTime(web::Context& ctx) {
  const int64_t id = QueryInt(ctx, "eventId"), at = QueryInt(ctx, "remindTime");
  // Covers missing and malformed values too, which QueryInt gives as 0, and keeps a negative id
  // from becoming a huge one in the cast below.
  if (id <= 0 || at <= 0) return ParamErr(ctx);
  auto st = schedule::UpdateScheduleRemindTime(static_cast<uint64_t>(id), Caller(ctx), at, db::NowMillis());
  if (!st) return FromError(ctx, st.error());
  Send(ctx, restjson::OkResJson());
}

void UpdateAppCronScheduleEvent(web::Context& ctx) {
  const int64_t id = QueryInt(ctx, "eventId");
  auto st = schedule::UpdateAppCronScheduleEvent(static_cast<uint64_t>(id), Caller(ctx), ctx.Query("cron"));
  if (!st) return FromError(ctx, st.error());
  Send(ctx, restjson::OkResJson());
}

}  // namespace tvl::core::scheduleapi
