/*
 * Answers the system routes by passing each request to the system service or to one of a set of
 * replaceable functions for restart, cache and memory. Registration first fills the functions that
 * are not given, then moves them into one shared Routes object that the handlers keep alive. A
 * reset runs an ordered list of steps and goes on past failures; the restart is asked for only
 * after the last step. Errors, too, are sent as an envelope with HTTP 200.
 */
#include "os/cmd/system/routes_system.h"

#include <filesystem>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/osservice/system_service.h"
#include "os/internal/pkg/utils/restart.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::systemroutes {
namespace {
namespace fs = std::filesystem;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
// Inside this namespace the name hides the status function of the same name, which is why the code
// below writes tvl::Ok() when it means a status.
void Ok(web::Context& ctx) { Reply(ctx, restjson::OkResJson()); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void ErrAnswer(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

// A path that does not exist is no error for remove_all, so the step can be repeated. The error
// names the appliance path, not the place under the sandbox root.
Status RemoveAll(std::string_view appliance_path) {
  std::error_code ec;
  fs::remove_all(sutils::RootPath(appliance_path), ec);
  if (ec) return Err(std::string(appliance_path) + ": " + ec.message());
  return tvl::Ok();
}

class Routes {
 public:
  explicit Routes(Services s) : s_(std::move(s)) {}

  template <class F>
  void WithSystem(web::Context& ctx, F&& fn) {
    // The service is looked up anew for each request, and the local pointer keeps it alive until
    // fn has returned. An unset lookup and a null result get the same error answer.
    auto sys = s_.system ? s_.system() : nullptr;
    if (!sys) return ErrAnswer(ctx, Error{"system service unavailable"});
    fn(*sys);
  }

  void Reset(web::Context& ctx) {
    // The steps run within the request. Failed ones are logged by name and do not change the
    // answer, which is success either way.
    const auto failed = RunReset(s_.reset_steps ? s_.reset_steps() : std::vector<ResetStep>{});
    if (!failed.empty()) TVL_LOGW("reset finished with {} failed steps", failed.size());
    if (s_.restart_service) {
      // The restart ends the very service that is answering, so it goes through the background
      // runner and the reply need not wait for it. The task holds its own copy of the function and
      // does not depend on this object.
      s_.go([restart = s_.restart_service] {
        if (auto st = restart(); !st) TVL_LOGE("reset: asking the update tool to restart failed: {}", st.error().msg);
      });
    }
    Ok(ctx);
  }

  void SetPowerSchedule(web::Context& ctx) {
    auto j = ctx.ReadJSON();
    if (!j || !j->is_object()) return ParamErr(ctx);
    osentity::PowerSchedule plan{};
    try {
      // A field of the wrong type makes the conversion throw. That becomes the parameter error,
      // and the service is not called with a half-filled plan.
      plan = j->get<osentity::PowerSchedule>();
    } catch (const std::exception&) {
      return ParamErr(ctx);
    }
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      auto st = sys.SetPowerSchedule(plan);
      if (!st) return ErrAnswer(ctx, st.error());
      Ok(ctx);
    });
  }

  void GetPowerSchedule(web::Context& ctx) {
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      auto p = sys.GetPowerSchedule();
      if (!p) return ErrAnswer(ctx, p.error());
      ctx.JSON(200, restjson::OkResJson(osservice::PowerScheduleJson(*p)));
    });
  }

  void ShutdownPlan(web::Context& ctx) {
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      auto t = sys.GetShutdownSchedule();
      if (!t) return ErrAnswer(ctx, t.error());
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(*t)));
    });
  }

  void ShutdownCancel(web::Context& ctx) {
    // The result of the cancel is not passed on: once the service is there, the answer is success.
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      (void)sys.CancelShutdownSchedule();
      Ok(ctx);
    });
  }

  // The first reading must come before both the cache drop and the restart, since the answer
  // covers what the two freed together: 3000 bytes before and 1200 after give 1800. If the first
  // reading fails it counts as 0, and so does the answer.
  void MemClear(web::Context& ctx) {
    const uint64_t before = s_.used_memory ? s_.used_memory().value_or(0) : 0;
    if (s_.drop_cache) s_.drop_cache();
    if (s_.restart_ai) {
      // Nothing ever signals this stop source; it only supplies the token the function asks for.
      // The request waits for the restart, which the default limits to two minutes.
      std::stop_source stop;
      if (auto st = s_.restart_ai(stop.get_token()); !st) TVL_LOGW("mem clear: restart tarvelleai: {}", st.error().msg);
    }
    const uint64_t after = s_.used_memory ? s_.used_memory().value_or(0) : 0;
    // More memory in use afterwards frees nothing; the count never wraps.
    const uint64_t freed = before > after ? before - after : 0;
    ctx.JSON(200, restjson::OkResJson(nlohmann::json(freed)));
  }

  void Timezones(web::Context& ctx) {
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(sys.ListTimezones())));
    });
  }

  void GetTimezone(web::Context& ctx) {
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(sys.GetTimezone())));
    });
  }

  void SetTimezone(web::Context& ctx) {
    const std::string zone = ctx.Query("zone");
    if (zone.empty()) return ParamErr(ctx);
    WithSystem(ctx, [&](osservice::SystemService& sys) {
      // Only a name of the zone list reaches the zone tool.
      const auto zones = sys.ListTimezones();
      // The match is exact, so case and spaces count. An unknown name is answered here without
      // calling the setter.
      if (std::find(zones.begin(), zones.end(), zone) == zones.end()) {
        return ErrAnswer(ctx, Error{"Failed to set time zone: Invalid or unknown time zone"});
      }
      auto st = sys.SetTimezone(zone);
      if (!st) return ErrAnswer(ctx, st.error());
      Ok(ctx);
    });
  }

 private:
  Services s_;
};

// The handler holds the shared pointer by value, so the Routes object lives as long as a
// registered handler does, well after the registering function has returned.
auto Bind(std::shared_ptr<Routes> r, void (Routes::*fn)(web::Context&)) {
  return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); };
}

// Only empty functions are filled, so a caller can replace single ones. The system lookup and the
// reset steps get no default: without the first its routes answer "unavailable", and without the
// second a reset runs no steps.
void FillDefaults(Services& s) {
  if (!s.go) s.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  if (!s.used_memory) {
    s.used_memory = [] { return osservice::UsedMemoryBytes(); };
  }
  if (!s.drop_cache) s.drop_cache = [] { sutils::DropCache(3); };
  if (!s.restart_ai) {
    s.restart_ai = [](std::stop_token stop) {
      auto c = sutils::WithTimeout(sutils::Cmd("systemctl", {"restart", "--system", "tarvelleai"}), std::chrono::minutes(2));
      c.stop = stop;
      return sutils::RunCmd(c);
    };
  }
  if (!s.restart_service) s.restart_service = [] { return osutils::RestartTarvelle(); };
}

}  // namespace

// A step that throws a standard exception counts as failed like one that returns an error, and a
// step without a function counts as done. If the second of three steps throws, the third still
// runs and the result holds just the second name.
std::vector<std::string> RunReset(const std::vector<ResetStep>& steps) {
  std::vector<std::string> failed;
  for (const auto& step : steps) {
    Status st = tvl::Ok();
    try {
      st = step.run ? step.run() : tvl::Ok();
    } catch (const std::exception& e) {
      st = Err(e.what());
    }
    if (!st) {
      TVL_LOGE("reset: step {} failed: {}", step.name, st.error().msg);
      failed.push_back(step.name);
    }
  }
  return failed;
}

// The steps run in the order they are added here. Each holds its own copy of the service pointer
// it needs, and a missing service is an error of that step alone.
std::vector<ResetStep> DefaultResetSteps(const osservice::TvlService& svc) {
  std::vector<ResetStep> steps;
  steps.push_back({"containers", [docker = svc.docker]() -> Status {
                     if (!docker) return Err("no container service");
                     return docker->ResetDocker();
                   }});
  steps.push_back({"message bus", [m = svc.message]() -> Status {
                     if (!m) return Err("no message service");
                     return m->ResetNats();
                   }});
  for (std::string_view p : {kSecretDir, kScriptsDir, kRegionFile, kCoreConfigDir}) {
    // Each path is a step of its own, so one that cannot be removed does not hold back the others
    // and is named in the log.
    steps.push_back({"remove " + std::string(p), [p] { return RemoveAll(p); }});
  }
  steps.push_back({"database server", [rdb = svc.rdb]() -> Status {
                     if (!rdb) return Err("no database service");
                     rdb->StopServer();
                     return tvl::Ok();
                   }});
  steps.push_back({"storage pools", [st = svc.storage]() -> Status {
                     if (!st) return Err("no storage service");
                     return st->DestroyStoragePool({});
                   }});
  steps.push_back({"local databases", [sq = svc.sqlite]() -> Status {
                     if (!sq) return Err("no local database service");
                     return sq->DropDatabase();
                   }});
  steps.push_back({"home folders", []() -> Status {
                     osutils::RemoveHomeDirs();
                     return tvl::Ok();
                   }});
  // The mode is set after the removals, so a reset cut short among them has not yet marked the
  // system as initial.
  steps.push_back({"system mode", [] { return osentity::SetSystemMode(osconst::kModeInitial); }});
  // Last, so that the removals and the new mode above are flushed to disk before the restart.
  steps.push_back({"sync", [] { return sutils::RunCmd(sutils::Cmd("sync")); }});
  return steps;
}

Services ServicesOf(const osservice::TvlService& svc) {
  Services s;
  // The pointer is copied now, not read from svc at each request, so the service must be set
  // before the routes are registered.
  s.system = [sys = svc.system] { return sys; };
  // Holds a copy of the whole service set and builds a fresh list for each reset.
  s.reset_steps = [svc] { return DefaultResetSteps(svc); };
  return s;
}

void RegisterSystemRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterSystemRoutesWith(group, ServicesOf(svc));
}

void RegisterSystemRoutesWith(web::RouteGroup& group, Services s) {
  // Must come before the move below, because the handlers call what Routes holds and a later fill
  // would not reach it.
  FillDefaults(s);
  auto r = std::make_shared<Routes>(std::move(s));
  group.POST(std::string(kRouteReset), Bind(r, &Routes::Reset));
  group.POST(std::string(kRoutePowerSchedule), Bind(r, &Routes::SetPowerSchedule));
  group.GET(std::string(kRoutePowerSchedule), Bind(r, &Routes::GetPowerSchedule));
  group.GET(std::string(kRouteShutdownPlan), Bind(r, &Routes::ShutdownPlan));
  group.POST(std::string(kRouteShutdownCancel), Bind(r, &Routes::ShutdownCancel));
  group.POST(std::string(kRouteMemClear), Bind(r, &Routes::MemClear));
  group.GET(std::string(kRouteTimezones), Bind(r, &Routes::Timezones));
  group.GET(std::string(kRouteTimezone), Bind(r, &Routes::GetTimezone));
  group.POST(std::string(kRouteTimezone), Bind(r, &Routes::SetTimezone));
}


}  // namespace tvl::systemroutes
