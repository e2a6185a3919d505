#include "os/cmd/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/osentity/system_mode.h"
#include "common/restjson/edge.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/edge.h"
#include "common/web/start.h"
#include "os/cmd/i18n.h"
#include "os/cmd/routes.h"
#include "os/cmd/run.h"
#include "os/internal/application/application.h"
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"
#include "os/internal/pkg/libvips/libvips.h"
#include "os/internal/osservice/container.h"
#include "os/internal/pkg/log/log.h"

namespace tvl::cmd {
namespace {

constexpr std::chrono::milliseconds kPortWait{5000};

std::mutex g_app_mu;
std::shared_ptr<web::App> g_app;

void Serve(bool normal, const std::function<void(web::App&)>& add_routes, const AppHook& extra,
           std::function<void()> cleanup) {
  auto app = std::make_shared<web::App>();
  {
    std::lock_guard l(g_app_mu);
    g_app = app;
  }
  InstallMiddleware(*app, normal);
  add_routes(*app);
  if (extra) extra(*app);
  auto addr = GetListenAddress();
  if (!addr) {
    TVL_LOGE("Web 服务启动失败: {}", addr.error().Text());
    return;
  }
  TVL_LOGI("OS API listening on {}", addr->String());
  auto st = web::StartWebServerWithGracefulShutdown(app, addr->port, kPortWait, std::move(cleanup), true, addr->host);
  if (!st) TVL_LOGE("Web 服务启动失败: {}", st.error().Text());
}

}  // namespace

Result<ListenAddress> GetListenAddress() { return web::ListenAddressFromSetting(kListenSetting, kDefaultListen); }

std::shared_ptr<web::App> GetApp() {
  std::lock_guard l(g_app_mu);
  return g_app;
}

void TarveRecover(web::Context& ctx, std::string_view, std::string_view) {
  // The web layer has logged the crash with its stack, and calls this only for a
  // request that no handler had stopped (a stopped one keeps its reply).
  ctx.JSON(200, restjson::ErrorResJson(codes::kFail, Translate(ctx.Language(), keys::kInternalServerErr)));
  ctx.Abort();
}

std::string LoggedTarget(std::string_view target) {
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string out(path.substr(0, kMaxLoggedPath));
  if (path.size() > kMaxLoggedPath) out += "...";
  if (query.empty()) return out;
  // Keys only: a value may be a token or a password.
  out += '?';
  size_t keys = 0;
  while (!query.empty() && keys < kMaxLoggedKeys) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::string_view key = pair.substr(0, pair.find('='));
    if (keys++ > 0) out += '&';
    out += key.substr(0, kMaxLoggedKey);
    if (key.size() < pair.size()) out += "=***";
  }
  if (!query.empty()) out += "&...";
  return out;
}

namespace {

// The unknown-path answer: 405 with "Allow" when other methods route the path, else
// 404.
void AnswerUnrouted(web::Context& ctx) {
  if (std::string allow = web::AllowedMethods(ctx); !allow.empty()) {
    ctx.SetHeader("Allow", allow);
    ctx.JSON(405, restjson::ErrorResJson(restjson::kCodeMethodNotAllowed,
                                         Translate(ctx.Language(), restjson::kKeyMethodNotAllowed)));
    return;
  }
  ctx.JSON(404, restjson::NotFoundResJson());
}

// The application's JSON writer: compact JSON and a line end; an envelope whose
// "msg" is a catalogue key gets the key's text in the request's language instead.
void WriteJSONReply(web::Context& ctx, int status, const nlohmann::json& value) {
  auto resolved = restjson::WithTranslatedMsg(value, [&](std::string_view key) { return Translate(ctx.Language(), key); });
  web::WriteCompactJSON(ctx, status, resolved ? *resolved : value);
}

}  // namespace

void NotFound(web::Context& ctx) {
  TVL_LOGD("[404]请求路径不存在:{}", LoggedTarget(ctx.Target()));
  AnswerUnrouted(ctx);
}

void InstallMiddleware(web::App& app, bool normal) {
  app.SetRecovery(TarveRecover);
  app.SetLanguageFunc(RequestLanguage);
  app.SetJSONWriter(WriteJSONReply);
  app.SetNotFound(normal ? web::Handler(NotFound) : web::Handler(AnswerUnrouted));
}

CleanupHooks& GetCleanupHooks() {
  static CleanupHooks hooks = [] {
    CleanupHooks h;
    // The RTSP server exists once the application layer has started in normal mode.
    h.destroy_rtsp_server = [] {
      if (auto r = ProcessLayer().RTSPServer()) r->DestroyServer();
    };
    // libvips goes last, after the handlers that make thumbnails and previews.
    h.shutdown_image_library = [] { libvips::Shutdown(); };
    return h;
  }();
  return hooks;
}

void ExitCleanup() {
  TVL_LOGI("执行退出清理逻辑...");
  CleanupHooks& h = GetCleanupHooks();
  if (h.stop_supervised_children) h.stop_supervised_children();
  if (h.destroy_rtsp_server) h.destroy_rtsp_server();
  osservice::DestroyTvlService();
  if (h.shutdown_image_library) h.shutdown_image_library();
  TVL_LOGI("完成退出清理逻辑...");
}

std::vector<web::RouteInfo> RoadRoutes(int mode) {
  web::App app;
  const bool normal = mode != osconst::kModeFactory && mode != osconst::kModeAssembly;
  InstallMiddleware(app, normal);
  if (mode == osconst::kModeFactory) {
    addFactoryRouter(app);
  } else if (mode == osconst::kModeAssembly) {
    addCombineRouter(app);
  } else {
    static const osservice::TvlService kEmpty;
    static const application::Application kNoLayer;
    addRouter(app, kEmpty, kNoLayer);
  }
  return app.Routes();
}

// Every mode ends with the same clean-up: the handlers were built in every mode, and
// their threads (the udev follower, the checkers) must stop before the process ends.
void StartFactoryServeHttp(const AppHook& extra) { Serve(false, addFactoryRouter, extra, ExitCleanup); }
void StartCombineServeHttp(const AppHook& extra) { Serve(false, addCombineRouter, extra, ExitCleanup); }
void StartNormalServeHttp(const AppHook& extra) {
  // The normal road is served only after the container was built (a fatal build
  // ends the start-up before); an empty container is the safe stand-in otherwise.
  Serve(true, [](web::App& app) { addRouter(app, PublishedContainer(), ProcessLayer()); }, extra, ExitCleanup);
}

}  // namespace tvl::cmd
