/*
 * Serves the metric queries, the rule list and the alert hook over HTTP. A query handler parses
 * its numbers, asks the getter for the monitoring handler at request time, and answers with status
 * 200 even on failure, so a client has to read the code in the body. Query results pass through
 * Data as ready-made text, while the rules are built as a JSON value here. The hook route hands
 * the request to the alert holder and shares its ownership, which keeps the holder alive as long
 * as the route.
 */
#include "os/cmd/prometheus/routes_prometheus.h"

#include <charconv>

#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/osservice/monitor_service.h"
#include "os/internal/pkg/promrules/rules.h"

namespace tvl::prometheusroutes {
namespace {

using Clock = std::chrono::system_clock;

// An integer query value; `def` when absent or empty, nullopt when not a number.
std::optional<int64_t> Int(web::Context& ctx, std::string_view key, int64_t def) {
  std::string t = ctx.Query(key);
  if (t.empty()) return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 without an error;
  // the end check is what refuses it. A number too large for int64_t is caught by ec.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

Clock::time_point FromMillis(int64_t ms) { return Clock::time_point{std::chrono::milliseconds(ms)}; }

void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

// The success envelope around a result that is already compact JSON (the handler
// encodes it), written as the JSON writer writes envelopes, without decoding it again.
void Data(web::Context& ctx, const std::string& result) {
  std::string body;
  body.reserve(result.size() + 48);
  body += R"({"code":")";
  body += codes::kSuccess;
  body += R"(","data":)";
  // Inserted without quotes or checks: the caller must pass one complete JSON value, or the whole
  // envelope becomes unreadable.
  body += result;
  body += R"(,"msg":")";
  body += codes::kMsgOK;
  body += R"("})";
  body += '\n';
  ctx.Data(200, "application/json; charset=utf-8", std::move(body));
}

}  // namespace

void RegisterPrometheusRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The lambda keeps its own copy of the handler, so the routes do not refer to svc after
  // registration.
  RegisterPrometheusRoutesWith(group, [m = svc.monitor] { return m; });
}

void RegisterPrometheusRoutesWith(web::RouteGroup& group, MonitorGetter monitor) {
  group.GET(kRouteRangeQuery, [monitor](web::Context& ctx) {
    // Missing values become 0 and are passed on to the query; text that is not a number ends the
    // request with a parameter error.
    auto start = Int(ctx, "start", 0), end = Int(ctx, "end", 0), step = Int(ctx, "step", 0);
    if (!start || !end || !step) return ParamErr(ctx);
    // Calling an empty std::function throws, so the getter itself is tested before its result.
    auto m = monitor ? monitor() : nullptr;
    Result<std::string> r = m ? m->PrometheusRangeQuery(ctx.Query("query"), FromMillis(*start), FromMillis(*end),
                                                        std::chrono::seconds(*step), kQueryTimeout)
                              : Result<std::string>(Err(std::string(osservice::monitor::kErrNoClient)));
    // A failed query and a missing handler give the same fixed message here; the instant query
    // below passes its own error on.
    if (!r) return ctx.JSON(200, restjson::ErrorResJsonWithMsg(kErrRangeQuery));
    Data(ctx, *r);
  });
  group.GET(kRouteQuery, [monitor](web::Context& ctx) {
    // An absent ts and an explicit ts=0 both arrive as 0, so both mean the present moment.
    auto ts = Int(ctx, "ts", 0);
    if (!ts) return ParamErr(ctx);
    // Without an evaluation time the query is evaluated now.
    Clock::time_point at = *ts == 0 ? Clock::now() : FromMillis(*ts);
    auto m = monitor ? monitor() : nullptr;
    if (!m) return ctx.JSON(200, restjson::ErrorResJsonWithMsg(osservice::monitor::kErrNoClient));
    auto r = m->PrometheusQuery(ctx.Query("query"), at, kQueryTimeout);
    if (!r) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, r.error()));
    Data(ctx, *r);
  });
  group.GET(kRouteRules, [monitor](web::Context& ctx) {
    auto m = monitor ? monitor() : nullptr;
    auto rules = m ? m->PrometheusRules() : std::nullopt;
    // Stays null without a handler or without built rules, which clients can tell from an empty
    // list.
    nlohmann::json data = nullptr;
    if (rules) {
      data = nlohmann::json::array();
      for (const auto& r : *rules) data.push_back(promrules::RuleJSON(r));
    }
    ctx.JSON(200, restjson::OkResJson(std::move(data)));
  });
}

void RegisterAlertRoute(web::RouteGroup& root, const osservice::TvlService& svc, const application::Application&) {
  RegisterAlertRouteWith(root, NewAlertsHolder(kSweepInterval, kEntryTTL, AlertDepsOf(svc)));
}

void RegisterAlertRouteWith(web::RouteGroup& root, std::shared_ptr<AlertsHolder> holder) {
  root.POST(kRouteAlerts, [holder](web::Context& ctx) { holder->AlertWebHook(ctx); });
}

}  // namespace tvl::prometheusroutes
