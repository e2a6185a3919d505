/*
 * Maps the mini-app requests to calls on a MiniAppService and, for install, update and the
 * per-user record, on the update client. Handlers check their input first, then fetch the service
 * through With, and finish through Answer for a plain status or Data for a JSON value. Helpers
 * that return nullopt differ: AppCode has already sent the answer, whereas DecodeList leaves that
 * to the caller. One Routes object, holding just the two dependency hooks, is shared by the bound
 * handlers.
 */
#include "os/cmd/miniapp/routes_miniapp.h"

#include <optional>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::miniapproutes {
namespace {

using osservice::MiniAppService;
using osservice::ValidAppCode;
using json = nlohmann::json;

// 1u << 20 is 1,048,576 bytes, handed to Body as the limit for the handlers that read a body.
constexpr size_t kMaxBody = 1u << 20;

void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
// Uses the same code as ParamErr with another message key, so a client can tell these failures
// apart by the message but not by the code.
void KeyErr(web::Context& ctx, const char* key) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), key)));
}
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, st.error()));
  ctx.JSON(200, restjson::OkResJson());
}
void Data(web::Context& ctx, json data) { ctx.JSON(200, restjson::OkResJson(std::move(data))); }

// Gives null for an empty list where List gives []. The preset and normal lists use this form and
// the other lists use List, so swapping them changes the JSON that clients receive.
template <class T>
json ListOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json out = json::array();
  for (const auto& x : v) out.push_back(jsonrec::ToJson(x));
  return out;
}
template <class T>
json List(const std::vector<T>& v) {
  json out = json::array();
  for (const auto& x : v) out.push_back(jsonrec::ToJson(x));
  return out;
}

// The request's "appCode", or nullopt (answered) when missing or not a code.
std::optional<std::string> AppCode(web::Context& ctx) {
  std::string code = ctx.Query("appCode");
  if (!ValidAppCode(code)) {
    ParamErr(ctx);
    return std::nullopt;
  }
  return code;
}

osentity::UserGroupNamespace Space(web::Context& ctx) {
  return osentity::NewUserGroupNamespaceFromContext([&](std::string_view h) { return ctx.Header(h); });
}

// A false boolean value in the query (the usual spellings); anything else is true.
bool FalseValue(const std::string& v) {
  return v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False";
}

// The list is taken whole or not at all: one item that fails to convert makes the result nullopt.
// The body "[]" is valid and gives an empty vector, so callers that need items must check for that
// as well.
template <class T>
std::optional<std::vector<T>> DecodeList(web::Context& ctx) {
  auto body = ctx.Body(kMaxBody);
  if (!body) return std::nullopt;
  try {
    json j = json::parse(*body);
    if (!j.is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& item : j) {
      T v{};
      from_json(item, v);
      out.push_back(std::move(v));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {
    if (!d_.kup) d_.kup = [] { return kuputils::Handler(); };
  }

  // Holds the shared pointer while fn runs, so the reference passed to fn stays valid for the
  // call. fn must not keep it any longer.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    auto s = d_.apps ? d_.apps() : nullptr;
    if (!s) return ctx.JSON(200, restjson::ErrorResJsonWithMsg("mini app service not ready"));
    fn(*s);
  }

  void Install(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    // Deployment is the default: a missing parameter, "deploy=1" and even an empty "deploy=" give
    // true, while "deploy=0" or "deploy=false" gives false.
    const bool deploy = !ctx.HasQuery("deploy") || !FalseValue(ctx.Query("deploy"));
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) {
      // A known app goes straight to InstallApp. For an unknown one the update client has to run
      // first, because the description is read from JSON after it; if either step fails, the
      // client sees the same install message and not the cause.
      auto app = s.GetAppInfo(*code);
      if (!app) {
        if (auto st = d_.kup()->AppExecUpdate(ugn.Username, *code); !st) return KeyErr(ctx, kKeyInstallFailed);
        app = s.GetNormalAppInfoByJson(*code);
        if (!app) return KeyErr(ctx, kKeyInstallFailed);
      }
      // Replaces whatever spaces the record listed, so InstallApp is given just the space of this
      // request.
      app->UGNList = {ugn};
      Answer(ctx, s.InstallApp(*app, deploy));
    });
  }

  void Update(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) {
      // Unlike Install, an unknown app is refused here before the update client is started.
      if (!s.GetAppInfo(*code)) return KeyErr(ctx, kKeyAppNotExist);
      if (auto st = d_.kup()->AppExecUpdate(ugn.Username, *code); !st) return KeyErr(ctx, kKeyInstallFailed);
      // Read after the update has run, and passed on in place of the record looked up above, which
      // merely served to show that the app exists.
      auto desc = s.GetNormalAppInfoByJson(*code);
      if (!desc) return KeyErr(ctx, kKeyInstallFailed);
      Answer(ctx, s.UpdateApp(*desc));
    });
  }

  void Info(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    With(ctx, [&](MiniAppService& s) {
      auto app = s.GetAppInfo(*code);
      // An unknown app is an ok reply with null data here, while InfoByUser answers it with an
      // error.
      Data(ctx, app ? jsonrec::ToJson(*app) : json(nullptr));
    });
  }

  void InfoByUser(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) {
      auto app = s.GetAppInfo(*code);
      if (!app) return KeyErr(ctx, kKeyAppNotExist);
      // These two fields are emptied before the record goes to a user; Info returns the record
      // with them.
      app->AppDSN.clear();
      app->AppAddr.clear();
      // A failed check is not an error for the caller: the record is still returned, with the
      // update fields as GetAppInfo gave them.
      if (auto check = d_.kup()->AppCheck(ugn.Username, *code)) {
        app->NeedUpdate = check->UpdateFlag;
        app->LatestVersion = check->LatestVersion;
      }
      Data(ctx, jsonrec::ToJson(*app));
    });
  }

  void AddUsers(web::Context& ctx) {
    auto items = DecodeList<osentity::AppUserInfo>(ctx);
    if (!items || items->empty()) return ParamErr(ctx);
    // The codes are checked before the service is called, so one bad code refuses the whole
    // request and no user is added.
    for (const auto& i : *items)
      if (!ValidAppCode(i.AppCode)) return ParamErr(ctx);
    With(ctx, [&](MiniAppService& s) { Answer(ctx, s.AddAppUser(*items)); });
  }

  void PresetList(web::Context& ctx) {
    With(ctx, [&](MiniAppService& s) { Data(ctx, ListOrNull(s.GetPresetAppList())); });
  }
  void NormalList(web::Context& ctx) {
    With(ctx, [&](MiniAppService& s) { Data(ctx, ListOrNull(s.GetNormalAppList())); });
  }
  void InstalledList(web::Context& ctx) {
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) { Data(ctx, List(s.GetInstalledAppList(ugn))); });
  }

  void RegisterEvents(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    auto prefs = DecodeList<osentity::PreferOptions>(ctx);
    if (!prefs || prefs->empty()) return ParamErr(ctx);
    With(ctx, [&](MiniAppService& s) { Answer(ctx, s.RegisterAppEvent(*code, *prefs)); });
  }

  void SetConfig(web::Context& ctx) {
    auto body = ctx.Body(kMaxBody);
    if (!body) return ParamErr(ctx);
    auto cfg = jsonrec::Parse<osentity::UserAppEventConfig>(*body);
    if (!cfg || !ValidAppCode(cfg->AppCode)) return ParamErr(ctx);
    if (sutils::HasSubDir(cfg->UserFollowDirs)) return ParamErr(ctx);
    // Roots the folders at "/", so that "docs" is passed on as "/docs". This changes cfg in place
    // and must come before the service call, which gets the same object.
    for (auto& d : cfg->UserFollowDirs) d = sutils::JoinPath({"/", d});
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) { Answer(ctx, s.SetUserAppEventConfig(ugn, *cfg)); });
  }

  void GetConfig(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) {
      auto cfg = s.GetUserAppEventConfig(ugn, *code);
      // A space without a configuration for this app gets an ok reply with null data.
      Data(ctx, cfg ? jsonrec::ToJson(*cfg) : json(nullptr));
    });
  }

  void EventList(web::Context& ctx) {
    With(ctx, [&](MiniAppService& s) { Data(ctx, List(s.GetAppEventList())); });
  }

  void RegisterRobot(web::Context& ctx) {
    auto code = AppCode(ctx);
    if (!code) return;
    osentity::MessageHandler robot{ctx.Query("robotCode"), ctx.Query("robotDesc")};
    // The code is required, but the description may be empty.
    if (robot.RobotCode.empty()) return ParamErr(ctx);
    With(ctx, [&](MiniAppService& s) { Answer(ctx, s.RegisterAppMessageRobot(*code, robot)); });
  }

  void RobotInfo(web::Context& ctx) {
    // "appCodes" is read as a list of values. Neither filter field is required here, and the
    // service decides what an empty filter selects.
    osentity::GetMessageRobotParam filter{ctx.QueryValues("appCodes"), ctx.Query("robotCode")};
    const auto ugn = Space(ctx);
    With(ctx, [&](MiniAppService& s) { Data(ctx, List(s.GetAppMessageRobotInfo(ugn, filter))); });
  }

 private:
  Deps d_;
};

}  // namespace

void RegisterAppRoutesWith(web::RouteGroup& g, Deps deps) {
  auto r = std::make_shared<Routes>(std::move(deps));
  // Turns a member function into a handler. The lambda holds a copy of the shared pointer, so
  // Routes lives as long as a registered handler does; a new method must have the same signature
  // to be bound this way.
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& c) { ((*r).*fn)(c); }; };
  g.POST("/install", bind(&Routes::Install));
  g.POST("/update", bind(&Routes::Update));
  g.GET("/info", bind(&Routes::Info));
  g.GET("/info/by/user", bind(&Routes::InfoByUser));
  g.POST("/user/add", bind(&Routes::AddUsers));
  g.GET("/preset/list", bind(&Routes::PresetList));
  g.GET("/normal/list", bind(&Routes::NormalList));
  g.GET("/installed/list", bind(&Routes::InstalledList));
  g.POST("/event/register", bind(&Routes::RegisterEvents));
  g.POST("/event/config", bind(&Routes::SetConfig));
  // Shares its path with the POST route above, so the method alone decides between reading and
  // storing.
  g.GET("/event/config", bind(&Routes::GetConfig));
  g.GET("/event/list", bind(&Routes::EventList));
  g.POST("/robot/register", bind(&Routes::RegisterRobot));
  g.GET("/robot/info", bind(&Routes::RobotInfo));
}

void RegisterAppRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The container lives as long as the process; its slot is read at each request.
  const osservice::TvlService* s = &svc;
  // While the slot is empty, requests get the "not ready" answer, and they start to work once it
  // is filled, without registering again. The empty kup is replaced in the Routes constructor.
  RegisterAppRoutesWith(group, {.apps = [s] { return s->mini_app; }, .kup = {}});
}

}  // namespace tvl::miniapproutes
