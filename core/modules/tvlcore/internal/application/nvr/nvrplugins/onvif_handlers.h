// The two ONVIF routes of the cameras: finding ONVIF cameras on the local network
// (one WS-Discovery probe on the appliance's first interface, the replies of one
// second) and reading a found camera's RTSP stream addresses through its device and
// media services.
//
// Replies (HTTP 200, the reply envelope, "ok" on success):
//   discovery  "A00200" with a list of {"url","name"}; "A00500" "获取网卡信息失败" (no
//              interfaces), the probe's own error text, or the XML parser's text
//   streaming  "A00200" with a list of {"profileToken","rtspUrl"}; "A00500" with
//              "onvifGatewayApi不能为空" (no "url"), "连接onvif设备失败" (no device
//              there, or the address is the appliance's own), "获取onvif设备profile
//              失败,请确认用户名密码是否正确" (no profiles, or the login is refused),
//              "获取onvif设备RTSP流失败" (a stream address cannot be read)
// The query's user name and password are used for the one request and kept nowhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/modules/tvlcore/internal/application/nvr/onvif/onvif.h"

namespace tvl::core::nvrplugins {

inline constexpr std::string_view kErrNetworkInfo = "获取网卡信息失败";
inline constexpr std::string_view kErrOnvifURLEmpty = "onvifGatewayApi不能为空";
inline constexpr std::string_view kErrOnvifConnect = "连接onvif设备失败";
inline constexpr std::string_view kErrOnvifProfiles = "获取onvif设备profile失败,请确认用户名密码是否正确";
inline constexpr std::string_view kErrOnvifStream = "获取onvif设备RTSP流失败";
// The probe's device type and its namespace prefix.
inline constexpr std::string_view kProbeType = "dn:NetworkVideoTransmitter";

struct OnvifHost {
  std::string URL;   // host and port of the device's service address
  std::string Name;  // the last element of its ONVIF name scope
};
void to_json(nlohmann::json& j, const OnvifHost& h);

struct OnvifDeviceStream {
  std::string ProfileToken;
  std::string RtspUrl;
};
void to_json(nlohmann::json& j, const OnvifDeviceStream& s);

// The hosts named by probe replies, in reply order: a reply adds one host when it has
// both an address with a host part and an ONVIF name scope. Errors: the parser's text
// for a reply that is no XML.
Result<std::vector<OnvifHost>> ParseProbeReplies(const std::vector<std::string>& replies);

// The stream addresses of the device at `url` (host and port) for the login; errors
// carry the route's texts. `opts` decides which addresses may be reached.
Result<std::vector<OnvifDeviceStream>> DetectStreams(const std::string& url, const std::string& username,
                                                     const std::string& password, onvif::Options opts = {});

void DiscoverOnvifDevice(web::Context& ctx);
void DetectOnvifDeviceStreaming(web::Context& ctx);

}  // namespace tvl::core::nvrplugins
