// The codec routes of the OS API under "/os/codec": probing, stream lists and
// transcoding of the spaces' videos, the HDMI player, the RTSP publication and the
// restart of the local desktop.
//
// Handlers are thin: they read the caller's owner triple from the identity headers
// (a body's triple is replaced by it), call the service and answer the envelope with
// HTTP 200. The HDMI and RTSP routes answer "A00500" while their objects are not made
// (they exist once the application layer has started in normal mode).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/application/gstreamer-hdmi/hdmi_player.h"
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"
#include "os/internal/osservice/codec_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::codecroutes {

inline constexpr std::string_view kGroupCodec = "/codec";

inline constexpr std::string_view kRouteFFmpegInfo = "/ffmpeg/info";
inline constexpr std::string_view kRouteStreamList = "/stream/list";
inline constexpr std::string_view kRouteTransAdd = "/trans/add";
inline constexpr std::string_view kRouteTransFile = "/trans/file";
inline constexpr std::string_view kRouteCacheClean = "/cache/clean";
inline constexpr std::string_view kRouteWestonRestart = "/weston/restart";
inline constexpr std::string_view kRouteHDMIOut = "/hdmi/out";
inline constexpr std::string_view kRouteHDMIPrefer = "/hdmi/prefer";
inline constexpr std::string_view kRouteHDMIUnprefer = "/hdmi/unprefer";
inline constexpr std::string_view kRouteRTSPOut = "/rtsp/out";
inline constexpr std::string_view kRouteRTSPClose = "/rtsp/close";

// The RTSP routes' answer when the caller's device publishes nothing.
inline constexpr std::string_view kErrRTSPNotPlaying = "尚未播放RTSP视频";
inline constexpr std::string_view kErrHDMINotReady = "hdmi player not ready";
inline constexpr std::string_view kErrRTSPNotReady = "rtsp server not ready";
inline constexpr std::string_view kErrCodecNotReady = "codec service not ready";

// What the routes use; each getter may give null while its service is not built.
struct Services {
  std::function<std::shared_ptr<osservice::CodecService>()> codec;
  std::function<std::shared_ptr<osservice::TvlFSService>()> tvlfs;
  // Restarts the local desktop without force (the system handler); null: nothing to do.
  std::function<void()> restart_weston;
  // The HDMI player and the RTSP publications; null before they are made.
  std::function<std::shared_ptr<application::hdmi::HDMIToolHolder>()> hdmi;
  std::function<std::shared_ptr<application::rtsp::RTSPHolder>()> rtsp;
};

// The services of the container and the application layer it is given.
Services ServicesOf(const osservice::TvlService& svc, const application::Application& app);

void RegisterCodecRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
// The same with other services (tests).
void RegisterCodecRoutesWith(web::RouteGroup& group, Services s);

}  // namespace tvl::codecroutes
