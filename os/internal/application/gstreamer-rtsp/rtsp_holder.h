// RTSPHolder: the OS service's RTSP publications. Each publication is one video file
// of a pool space mounted on the RTSP server under its own path; every viewer that
// plays it starts its own pipeline that decodes the chosen video stream, re-encodes it
// to H.264 (payload type 96) and the chosen audio stream to AAC (payload type 97).
// One publication exists per owner triple and device; a new one from the same device
// replaces the old one.
//
//   auto holder = rtsp::RTSPHolder::Start(rtsp::DefaultDeps(svc));  // starts the server
//   auto e = holder->VideoOut(device_id, param);     // e->LocalURI, e->RemoteURI
//   holder->UmountVideo("ann", "", "main", device_id);
//
// Thread-safe: request threads call VideoOut and UmountVideo; the map and the mount
// table change only under the holder's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/media.h"
#include "common/osentity/network.h"
#include "os/internal/application/gstreamer-rtsp/server.h"
#include "os/internal/osservice/codec_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/pkg/gstmedia/media_tables.h"

namespace tvl::application::rtsp {

inline constexpr std::string_view kDefaultPort = "8554";
inline constexpr std::string_view kDefaultAddress = "0.0.0.0";
// Settings (environment): the server's port and listen address, how long a
// publication waits for a server that is still starting (milliseconds), and the
// makers' support-relay host of strategy mode 3.
inline constexpr std::string_view kPortSetting = "TVL_RTSP_PORT";
inline constexpr std::string_view kAddressSetting = "TVL_RTSP_ADDRESS";
inline constexpr std::string_view kReadyWaitSetting = "TVL_RTSP_READY_WAIT_MS";
inline constexpr std::string_view kSupportRelaySetting = "TVL_SUPPORT_RELAY_HOST";
inline constexpr std::string_view kDefaultSupportRelay = "support.tarvelle.com";
// The relay's service name of the RTSP port.
inline constexpr std::string_view kRelayService = "rtsp";

inline constexpr char kErrNotPlaying[] = "尚未播放RTSP视频";
inline constexpr char kErrUnknownProxyMode[] = "未知的代理模式";

// The relay-node strategy of the relay client ("network-frp"/"qovr-strategy").
struct DeviceClusterStrategy {
  int64_t Mode = 1;  // 1 automatic, 2 specified, 3 single-node backup, 4 multi-node
  std::string Address;
  nlohmann::json Cluster;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceClusterStrategy;
    return std::make_tuple(F("mode", &T::Mode), O("address", &T::Address), O("cluster", &T::Cluster));
  }
};

struct RTSPDeps {
  std::function<std::shared_ptr<osservice::TvlFSService>()> tvlfs;
  std::function<std::shared_ptr<osservice::CodecService>()> codec;
  // The interfaces' status records (the network service's GetNetworkInfo).
  std::function<Result<std::vector<osentity::EthernetDeviceInfo>>()> network_info;
  // Whether the relay client is enabled ("network-frp"/"disable" is not true).
  std::function<bool()> frp_enabled;
  // The stored relay-node strategy (mode 1 when none is stored).
  std::function<Result<DeviceClusterStrategy>()> frp_strategy;
  // The registry's public port of a service at a relay node ("/frp/bind/port").
  std::function<Result<int64_t>(const std::string& service, const std::string& address)> bind_port;
  std::string support_relay_host = std::string(kDefaultSupportRelay);
  gstmedia::ElementCheck installed;  // default: the GStreamer registry
  ServerLayer* layer = nullptr;              // default: a layer of the holder's own
  std::string port = std::string(kDefaultPort);
  std::string address = std::string(kDefaultAddress);
  std::chrono::milliseconds ready_wait{5000};
};

// The settings above and the container's services: the relay switch and strategy from
// the settings rows, the port binding through the registry client.
RTSPDeps DefaultDeps(const osservice::TvlService& svc);

// The publication's launch text (without the surrounding bin parentheses) for a
// probed file at `real_path`; the i18n errors of an unsupported format or codec.
Result<std::string> BuildLaunch(const osentity::MediaInfo& info, const std::string& real_path,
                                const osentity::PlayParam& param, const gstmedia::ElementCheck& installed);

class RTSPHolder {
 public:
  explicit RTSPHolder(RTSPDeps deps);

  // Makes a holder and starts its server on a background task, which keeps the holder
  // (and its layer) until the server has stopped.
  static std::shared_ptr<RTSPHolder> Start(RTSPDeps deps);

  // Runs the server until DestroyServer (the background task of Start).
  Status SetupGstreamerServer();
  // Stops the server (the exit hook).
  void DestroyServer();

  // Publishes the file of param (its owner triple set) for the device (may be empty),
  // replacing that device's earlier publication. Waits up to the ready wait for a
  // server still starting, then fails with "rtsp server not ready".
  Result<osentity::PlayerEntity> VideoOut(const std::string& device_id, const osentity::PlayParam& param);
  // Removes the publication of the owner and device; "尚未播放RTSP视频" without one.
  Status UmountVideo(const std::string& username, const std::string& group, const std::string& ns,
                     const std::string& device_id);

  // The publications by key (tests).
  std::map<std::string, osentity::PlayerEntity> Entities();

 private:
  Status MountMedia(const osentity::PlayerEntity& e);
  // The relay address of a mount, "" when none; fails only with an unknown mode or an
  // unreadable strategy.
  Result<std::string> RemoteURI(const std::string& mount_point);

  RTSPDeps deps_;
  std::unique_ptr<ServerLayer> own_layer_;  // when the deps give none
  ServerLayer* layer_;
  std::mutex mu_;
  std::map<std::string, osentity::PlayerEntity> entities_;
};

}  // namespace tvl::application::rtsp
