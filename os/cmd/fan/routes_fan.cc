/*
 * Turns the fan requests into calls on DiskService: a handler checks the caller and the input
 * where needed, borrows the service through WithDisk and converts its result to JSON. Replies
 * written here use HTTP status 200 even for errors, so clients must look at the code in the body.
 * All handlers share one Routes object, which holds the service accessors and no fan state.
 */
#include "os/cmd/fan/routes_fan.h"

#include <charconv>

#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/osservice/disk_service.h"

namespace tvl::fanroutes {
namespace {

using osservice::DiskService;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, st.error()));
  Reply(ctx, restjson::OkResJson());
}

class Routes {
 public:
  explicit Routes(diskroutes::Services s) : s_(std::move(s)) {}

  // Asks the accessor anew for each request, so a service that appears after registration is
  // picked up. A missing accessor or a null service is answered here and fn does not run. The
  // local d holds the service while fn uses the reference.
  template <class F>
  void WithDisk(web::Context& ctx, F&& fn) {
    auto d = s_.disk ? s_.disk() : nullptr;
    if (!d) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, osservice::disk::DiskError(osservice::disk::kKeyFanNotExist)));
    fn(*d);
  }

  void List(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto l = d.GetFanList();
      if (!l) return Answer(ctx, Err(l.error()));
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(*l)));
    });
  }
  void SetStrategy(web::Context& ctx) {
    // The right is checked before the body is read or parsed, so a caller without it learns
    // nothing about the validity of the input.
    if (!diskroutes::RequireAdmin(ctx, s_)) return;
    auto body = ctx.Body();
    if (!body) return ParamErr(ctx);
    auto s = jsonrec::Parse<osentity::FanStrategyStruct>(*body);
    if (!s) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) { Answer(ctx, d.SetFanStrategy(ctx.Query("sensor"), *s)); });
  }
  void GetStrategy(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto s = d.GetFanStrategy(ctx.Query("sensor"));
      if (!s) return Answer(ctx, Err(s.error()));
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(*s)));
    });
  }
  void Bench(web::Context& ctx) {
    if (!diskroutes::RequireAdmin(ctx, s_)) return;
    // A request without "pwm" runs the bench with 0, whereas a present but empty value is refused.
    int64_t pwm = 0;
    if (ctx.HasQuery("pwm")) {
      std::string t = ctx.Query("pwm");
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pwm);
      // from_chars stops at the first character it cannot use, so "10x" would pass as 10 without
      // the end check. A number too large for int64_t shows up in ec.
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return ParamErr(ctx);
    }
    if (pwm < 0 || pwm > osservice::disk::kPwmMax) return ParamErr(ctx);
    osentity::FanStrategyStruct s;
    s.Strategy = osservice::disk::kStrategyCustom;
    osentity::PwmFanStrategyStruct p;
    p.Mode = 1;
    p.ManualPwmValue = pwm;
    s.PwmStrategy = p;
    WithDisk(ctx, [&](DiskService& d) { Answer(ctx, d.SetFanStrategy(ctx.Query("sensor"), s)); });
  }

 private:
  diskroutes::Services s_;
};

}  // namespace

void RegisterFanRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterFanRoutesWith(group, diskroutes::ServicesOf(svc));
}

void RegisterFanRoutesWith(web::RouteGroup& group, diskroutes::Services s) {
  auto r = std::make_shared<Routes>(std::move(s));
  // Each returned closure copies the shared pointer, which keeps Routes alive after registration
  // has returned.
  auto h = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); }; };
  group.GET("/list", h(&Routes::List));
  group.POST("/strategy", h(&Routes::SetStrategy));
  group.GET("/strategy", h(&Routes::GetStrategy));
  group.POST("/strategy/bench", h(&Routes::Bench));
}

}  // namespace tvl::fanroutes
