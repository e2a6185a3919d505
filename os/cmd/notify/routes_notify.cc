/*
 * Turns HTTP requests into calls on the NotificationService and wraps the results in the JSON
 * reply envelope. One Routes object serves all the routes: a handler first checks the query and
 * body, then With fetches the service and runs the call. A malformed request therefore gets the
 * parameter error even while the service is not ready. Failures also go out with HTTP 200, so
 * clients have to look at the code in the envelope.
 */
#include "os/cmd/notify/routes_notify.h"

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::notifyroutes {
namespace {

using osservice::NotificationService;

// The error carries a message key, and ctx is passed along so that the text follows the language
// of the request; de-DE, for example, gets "Parameterfehler".
void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

void Answer(web::Context& ctx, const Status& st) {
  if (!st) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, st.error()));
  ctx.JSON(200, restjson::OkResJson());
}

nlohmann::json Notices(const std::vector<osservice::StoredNotice>& rows) {
  // No rows give null and not an empty array; the program test relies on this for "/latest".
  if (rows.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) {
    nlohmann::json j;
    osentity::to_json(j, r.ToNotifyData());
    out.push_back(std::move(j));
  }
  return out;
}

// The caller of the list, read and clear routes: the triple from the identity
// headers (trimmed) and the device id as it is.
struct Caller {
  osentity::UserGroupNamespace ugn;
  std::string device;
};
Caller CallerOf(web::Context& ctx) { return {osentity::NewUserGroupNamespaceFromContext(ctx), ctx.DeviceID()}; }

// One instance is shared by all requests. It holds only the getter, so anything that belongs to a
// request has to stay in local variables.
class Routes {
 public:
  explicit Routes(NotifyGetter n) : get_(std::move(n)) {}

  // The body as a message; nullopt (answered) when it is not one.
  std::optional<osentity::CommonNotify> Message(web::Context& ctx) {
    // Neither failure branch writes a reply itself. Each caller must answer with ParamErr on
    // nullopt, or the request would end without an envelope.
    auto body = ctx.Body(kMaxPublishBody);
    if (!body) return std::nullopt;
    auto n = jsonrec::Parse<osentity::CommonNotify>(*body);
    if (!n) return std::nullopt;
    return std::move(*n);
  }

  // An unset getter and an empty slot are treated alike. The local shared pointer keeps the
  // service alive until fn returns, even if the slot changes meanwhile, so fn must not keep the
  // reference for later.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    auto n = get_ ? get_() : nullptr;
    if (!n) return ctx.JSON(200, restjson::ErrorResJsonWithMsg("notification service not ready"));
    fn(*n);
  }

  void ToAll(web::Context& ctx) {
    auto m = Message(ctx);
    if (!m) return ParamErr(ctx);
    With(ctx, [&](NotificationService& n) { Answer(ctx, n.PublishToAll(*m)); });
  }
  void ToUser(web::Context& ctx) {
    auto m = Message(ctx);
    const std::string user = ctx.Query("username");
    if (!m || user.empty()) return ParamErr(ctx);
    With(ctx, [&](NotificationService& n) { Answer(ctx, n.PublishToUser(user, *m)); });
  }
  void ToSpace(web::Context& ctx) {
    osentity::UserGroupNamespace ugn{ctx.Query("username"), ctx.Query("groupname"), ctx.Query("namespace")};
    // All three parts are required, and they are checked before the body is read, so an incomplete
    // audience costs no parsing.
    if (ugn.Username.empty() || ugn.GroupName.empty() || ugn.Namespace.empty()) return ParamErr(ctx);
    auto m = Message(ctx);
    if (!m) return ParamErr(ctx);
    With(ctx, [&](NotificationService& n) { Answer(ctx, n.PublishToUGN(ugn, *m)); });
  }
  void ToDevice(web::Context& ctx) {
    auto m = Message(ctx);
    const std::string device = ctx.Query("deviceId");
    if (!m || device.empty()) return ParamErr(ctx);
    With(ctx, [&](NotificationService& n) { Answer(ctx, n.PublishToDevice(device, *m)); });
  }
  void ToSpaceDevice(web::Context& ctx) {
    const std::string user = ctx.Query("username"), device = ctx.Query("deviceId");
    if (user.empty() || device.empty()) return ParamErr(ctx);
    osentity::UserGroupNamespace ugn{user, ctx.Query("groupname"), ctx.Query("namespace")};
    if (ugn.GroupName.empty() || ugn.Namespace.empty()) return ParamErr(ctx);
    auto m = Message(ctx);
    if (!m) return ParamErr(ctx);
    With(ctx, [&](NotificationService& n) { Answer(ctx, n.PublishToUNDevice(ugn, device, *m)); });
  }

  void Latest(web::Context& ctx) {
    int64_t max = 0;
    try {
      // stoll throws when there is no number or it does not fit, so "max=abc" ends as a parameter
      // error. Without the parameter, 0 is passed and its meaning is left to the service.
      if (ctx.HasQuery("max")) max = std::stoll(ctx.Query("max"));
    } catch (...) {
      return ParamErr(ctx);
    }
    Caller c = CallerOf(ctx);
    With(ctx, [&](NotificationService& n) {
      auto rows = n.NotifyLatestN(c.ugn, c.device, max);
      if (!rows) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, rows.error()));
      ctx.JSON(200, restjson::OkResJson(Notices(*rows)));
    });
  }
  void LatestList(web::Context& ctx) {
    auto page = restjson::NewPaginationFromContext(ctx);
    Caller c = CallerOf(ctx);
    With(ctx, [&](NotificationService& n) {
      // total is returned apart from the rows and sent as it is. The inner "data" is null when the
      // page has no rows.
      auto [total, rows] = n.NotifyPageGet(c.ugn, c.device, page);
      nlohmann::json data = {{"page", page.Page}, {"pageSize", page.PageSize}, {"total", total},
                             {"data", Notices(rows)}};
      ctx.JSON(200, restjson::OkResJson(data));
    });
  }

  // /read and /clear: "all", or the ids in the body.
  void Change(web::Context& ctx, bool clear) {
    const std::string all = ctx.Query("all");
    // Only these spellings count as true, and a matching list as false; something like "yes" is a
    // parameter error. False or a missing value means that ids are expected in the body, while
    // with true the body is not read at all.
    const bool every = all == "true" || all == "1" || all == "True" || all == "TRUE" || all == "t" || all == "T";
    if (!all.empty() && !every && all != "false" && all != "0" && all != "False" && all != "FALSE" && all != "f" &&
        all != "F") {
      return ParamErr(ctx);
    }
    Caller c = CallerOf(ctx);
    std::vector<std::string> ids;
    if (!every) {
      auto body = ctx.Body(kMaxPublishBody);
      if (!body) return ParamErr(ctx);
      auto j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_discarded() || !j.is_array()) return ParamErr(ctx);
      for (const auto& e : j) {
        // One element that is not a string refuses the whole request. The service has not been
        // called at this point, so no part of the list has been applied. An empty array passes and
        // reaches the service as an empty list.
        if (!e.is_string()) return ParamErr(ctx);
        ids.push_back(e.get<std::string>());
      }
    }
    With(ctx, [&](NotificationService& n) {
      if (every) return Answer(ctx, clear ? n.ClearAll(c.ugn, c.device) : n.ReadAll(c.ugn, c.device));
      Answer(ctx, clear ? n.Clear(c.ugn, c.device, ids) : n.Read(c.ugn, c.device, ids));
    });
  }

 private:
  NotifyGetter get_;
};

}  // namespace

void RegisterNotifyRoutesWith(web::RouteGroup& g, NotifyGetter notify) {
  // Each handler captures a copy of this shared pointer, which keeps the Routes object alive after
  // the function returns. Change takes an extra flag and so does not fit bind, hence the two
  // separate lambdas below.
  auto r = std::make_shared<Routes>(std::move(notify));
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& c) { ((*r).*fn)(c); }; };
  g.POST("/publish/to/all", bind(&Routes::ToAll));
  g.POST("/publish/to/user", bind(&Routes::ToUser));
  g.POST("/publish/to/user/namespace", bind(&Routes::ToSpace));
  g.POST("/publish/to/device", bind(&Routes::ToDevice));
  g.POST("/publish/to/user/namespace/device", bind(&Routes::ToSpaceDevice));
  g.GET("/latest", bind(&Routes::Latest));
  g.GET("/latest/list", bind(&Routes::LatestList));
  g.POST("/read", [r](web::Context& c) { r->Change(c, false); });
  g.POST("/clear", [r](web::Context& c) { r->Change(c, true); });
}

void RegisterNotifyRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The container lives as long as the process; its slot is read at each request.
  const osservice::TvlService* s = &svc;
  RegisterNotifyRoutesWith(group, [s] { return s->notification; });
}

}  // namespace tvl::notifyroutes
