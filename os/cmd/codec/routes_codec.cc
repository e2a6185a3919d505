#include "os/cmd/codec/routes_codec.h"

#include "os/internal/application/application.h"

#include <charconv>
#include <optional>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/media.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"

namespace tvl::codecroutes {

namespace {

using osentity::PlayParam;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }

void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

void Fail(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

// An integer query value; anything that is not one counts as 0.
int64_t QueryInt(const web::Context& ctx, std::string_view key) {
  std::string s = ctx.Query(key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

osentity::UserGroupNamespace Owner(const web::Context& ctx) {
  return osentity::NewUserGroupNamespaceFromContext([&](std::string_view name) { return ctx.Header(name); });
}

// The request body as a PlayParam with the header triple; nothing when the body is not
// one or has no "ufi".
std::optional<PlayParam> BodyParam(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  auto p = jsonrec::Parse<PlayParam>(*body);
  if (!p || p->UFI.empty()) return std::nullopt;
  p->UGN = Owner(ctx);
  return std::move(*p);
}

class Routes {
 public:
  explicit Routes(Services s) : s_(std::move(s)) {}

  // Runs fn with the codec service, or answers that it is not ready.
  template <class F>
  void WithCodec(web::Context& ctx, F&& fn) {
    auto c = s_.codec ? s_.codec() : nullptr;
    if (!c) return Reply(ctx, restjson::ErrorResJsonWithMsg(kErrCodecNotReady));
    fn(*c);
  }

  // The ufi of the query and the session of the caller's space on its pool; answers
  // the request itself and gives nothing on a failure.
  std::optional<std::pair<std::shared_ptr<vfs::Session>, std::string>> SessionOfQuery(web::Context& ctx) {
    auto u = ufi::NewUFIFromSerialize(ctx.Query("ufi"));
    if (ctx.Query("ufi").empty() || !u) {
      ParamErr(ctx);
      return std::nullopt;
    }
    auto fs = s_.tvlfs ? s_.tvlfs() : nullptr;
    if (!fs) {
      Reply(ctx, restjson::ErrorResJsonWithMsg("file system service not ready"));
      return std::nullopt;
    }
    auto s = fs->GetSessionFromHeaders(ctx.Username(), ctx.GroupName(), ctx.Namespace(), u->UUID);
    if (!s) {
      Fail(ctx, s.error());
      return std::nullopt;
    }
    return std::make_pair(*s, u->FullPath);
  }

  void FFmpegInfo(web::Context& ctx) {
    WithCodec(ctx, [&](osservice::CodecService& c) {
      auto s = SessionOfQuery(ctx);
      if (!s) return;
      auto info = c.GetVideoInfo(*s->first, s->second);
      if (!info) return Fail(ctx, info.error());
      ctx.JSON(200, restjson::OkResJson(jsonrec::ToJson(*info)));
    });
  }
  void StreamList(web::Context& ctx) {
    WithCodec(ctx, [&](osservice::CodecService& c) {
      auto s = SessionOfQuery(ctx);
      if (!s) return;
      auto info = c.GetStreamList(*s->first, s->second);
      if (!info) return Fail(ctx, info.error());
      ctx.JSON(200, restjson::OkResJson(jsonrec::ToJson(*info)));
    });
  }
  void TransAdd(web::Context& ctx) {
    auto p = BodyParam(ctx);
    if (!p) return ParamErr(ctx);
    WithCodec(ctx, [&](osservice::CodecService& c) {
      if (auto st = c.AddTranscodingTask(*p); !st) return Fail(ctx, st.error());
      Reply(ctx, restjson::OkResJson());
    });
  }
  void TransFile(web::Context& ctx) {
    const std::string text = ctx.Query("ufi");
    if (text.empty()) return ParamErr(ctx);
    PlayParam p;
    p.UGN = Owner(ctx);
    p.UFI = text;
    p.VideoStreamIndex = QueryInt(ctx, "videoStream");
    p.VideoLevel = QueryInt(ctx, "videoLevel");
    WithCodec(ctx, [&](osservice::CodecService& c) {
      ctx.JSON(200, restjson::OkResJson(nlohmann::json(c.GetTranscodingFile(p))));
    });
  }
  void CacheClean(web::Context& ctx) {
    WithCodec(ctx, [&](osservice::CodecService& c) {
      auto s = SessionOfQuery(ctx);
      if (!s) return;
      if (auto st = c.CleanCache(*s->first, {s->second}); !st) return Fail(ctx, st.error());
      Reply(ctx, restjson::OkResJson());
    });
  }
  void WestonRestart(web::Context& ctx) {
    if (s_.restart_weston) s_.restart_weston();
    Reply(ctx, restjson::OkResJson());
  }
  void HDMIOut(web::Context& ctx) {
    auto p = BodyParam(ctx);
    if (!p) return ParamErr(ctx);
    auto h = s_.hdmi ? s_.hdmi() : nullptr;
    if (!h) return Reply(ctx, restjson::ErrorResJsonWithMsg(kErrHDMINotReady));
    if (auto st = h->HDMIOut(ctx.Header("x-device-id"), *p); !st) return Fail(ctx, st.error());
    Reply(ctx, restjson::OkResJson());
  }
  void HDMIPrefer(web::Context& ctx) { Receiver(ctx, true); }
  void HDMIUnprefer(web::Context& ctx) { Receiver(ctx, false); }
  void Receiver(web::Context& ctx, bool add) {
    auto h = s_.hdmi ? s_.hdmi() : nullptr;
    if (!h) return Reply(ctx, restjson::ErrorResJsonWithMsg(kErrHDMINotReady));
    const std::string device = ctx.Header("x-device-id");
    if (add) h->PreferProgressController(Owner(ctx), device);
    else h->UnPreferProgressController(Owner(ctx), device);
    Reply(ctx, restjson::OkResJson());
  }
  // The RTSP routes answer a failure with its own text, untranslated.
  void RTSPOut(web::Context& ctx) {
    auto p = BodyParam(ctx);
    if (!p) return ParamErr(ctx);
    auto r = s_.rtsp ? s_.rtsp() : nullptr;
    if (!r) return Reply(ctx, restjson::ErrorResJsonWithMsg(kErrRTSPNotReady));
    auto e = r->VideoOut(ctx.Header("x-device-id"), *p);
    if (!e) return Reply(ctx, restjson::ErrorResJsonWithMsg(RawText(e.error())));
    ctx.JSON(200, restjson::OkResJson(jsonrec::ToJson(*e)));
  }
  void RTSPClose(web::Context& ctx) {
    auto r = s_.rtsp ? s_.rtsp() : nullptr;
    if (!r) return Reply(ctx, restjson::ErrorResJsonWithMsg(kErrRTSPNotPlaying));
    const auto o = Owner(ctx);
    if (auto st = r->UmountVideo(o.Username, o.GroupName, o.Namespace, ctx.Header("x-device-id")); !st) {
      return Reply(ctx, restjson::ErrorResJsonWithMsg(RawText(st.error())));
    }
    Reply(ctx, restjson::OkResJson());
  }
  static std::string RawText(const Error& e) { return e.IsI18n() ? e.i18n_key : e.Text(); }

 private:
  Services s_;
};

}  // namespace

Services ServicesOf(const osservice::TvlService& svc, const application::Application& app) {
  Services s;
  s.codec = [c = svc.codec] { return c; };
  s.tvlfs = [t = svc.tvlfs] { return t; };
  // The desktop belongs to the system service (it leaves the compositor alone while
  // the HDMI player holds the display).
  if (svc.system) s.restart_weston = [sys = svc.system] { sys->RestartWeston(false); };
  const application::Application* a = &app;
  s.hdmi = [a] { return a->HDMIPlayer(); };
  s.rtsp = [a] { return a->RTSPServer(); };
  return s;
}

void RegisterCodecRoutesWith(web::RouteGroup& g, Services s) {
  auto r = std::make_shared<Routes>(std::move(s));
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); }; };
  g.GET(kRouteFFmpegInfo, bind(&Routes::FFmpegInfo));
  g.GET(kRouteStreamList, bind(&Routes::StreamList));
  g.POST(kRouteTransAdd, bind(&Routes::TransAdd));
  g.GET(kRouteTransFile, bind(&Routes::TransFile));
  g.GET(kRouteCacheClean, bind(&Routes::CacheClean));
  g.POST(kRouteWestonRestart, bind(&Routes::WestonRestart));
  g.POST(kRouteHDMIOut, bind(&Routes::HDMIOut));
  g.POST(kRouteHDMIPrefer, bind(&Routes::HDMIPrefer));
  g.POST(kRouteHDMIUnprefer, bind(&Routes::HDMIUnprefer));
  g.POST(kRouteRTSPOut, bind(&Routes::RTSPOut));
  g.POST(kRouteRTSPClose, bind(&Routes::RTSPClose));
}

void RegisterCodecRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app) {
  RegisterCodecRoutesWith(group, ServicesOf(svc, app));
}

}  // namespace tvl::codecroutes
