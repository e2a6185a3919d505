/*
 * Publishes video files as RTSP mounts on a GStreamer server. VideoOut opens the owner's session,
 * probes the file and lets BuildLaunch turn the chosen streams into launch text; it then drops the
 * device's previous mount, works out the relay and local addresses, and mounts last. The server
 * layer holds the mounts and entities_ records them under a key of owner and device, and both
 * change together under mu_. The server runs on a background task, so a publication first waits
 * for its port. DefaultDeps connects this to the container's services and environment settings.
 */
#include "os/internal/application/gstreamer-rtsp/rtsp_holder.h"

#include <fmt/format.h>

#include <cstdlib>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/escape.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/osservice/setting_keys.h"
#include "os/internal/pkg/tarvehttp/registry.h"

namespace tvl::application::rtsp {

namespace codec = gstmedia;

namespace {

Error CodecError(const char* key) { return I18nError(std::string(codes::kFail), key); }

constexpr char kKeyUnsupportedFormat[] = "error.codec.unsupported_video_format";
constexpr char kKeyUnsupportedVideoCodec[] = "error.codec.unsupported_vs_format";
constexpr char kAudioDecoder[] = "decodebin";

// A variable that is set but empty counts as unset and gives the default.
std::string Setting(std::string_view name, std::string_view def) {
  const char* v = std::getenv(std::string(name).c_str());
  return v && *v ? std::string(v) : std::string(def);
}

}  // namespace

RTSPDeps DefaultDeps(const osservice::TvlService& svc) {
  // The lambdas keep this raw pointer, so the container must outlive the deps and the holder built
  // from them. They read its members at call time, so a service filled in after this call is still
  // found.
  const osservice::TvlService* s = &svc;
  RTSPDeps d;
  d.tvlfs = [s] { return s->tvlfs; };
  d.codec = [s] { return s->codec; };
  d.network_info = [s]() -> Result<std::vector<osentity::EthernetDeviceInfo>> {
    if (!s->network) return Err("network service not ready");
    return s->network->GetNetworkInfo();
  };
  // The relay's settings rows; a missing row is its default (not stored here: the
  // network service owns these rows).
  d.frp_enabled = [s] {
    if (!s->setting) return true;
    auto v = s->setting->GetSetting(std::string(osservice::settingkey::kGroupNetworkFrp), "disable");
    // Only a stored boolean true turns the relay off; a read error, a missing row or a value of
    // another type leaves it on.
    return !(v && *v && (*v)->is_boolean() && (*v)->get<bool>());
  };
  d.frp_strategy = [s]() -> Result<DeviceClusterStrategy> {
    if (!s->setting) return DeviceClusterStrategy{};
    auto v = s->setting->GetSetting(std::string(osservice::settingkey::kGroupNetworkFrp),
                                    std::string(osservice::settingkey::kKeyQovrStrategy));
    // Unlike the switch above, a failed read is passed on here, and RemoteURI fails with it.
    if (!v) return std::unexpected(v.error());
    if (!*v) return DeviceClusterStrategy{};
    return jsonrec::Decode<DeviceClusterStrategy>(**v);
  };
  // Gives 0 when the registry answers successfully but without an integer "assignPort"; RemoteURI
  // takes 0 as no relay port. Both values are escaped because they are joined into a query string.
  d.bind_port = [](const std::string& service, const std::string& address) -> Result<int64_t> {
    tarvehttp::RegistryRequest r;
    r.Path = "/frp/bind/port";
    r.Method = "POST";
    r.Query = "domain=" + sutils::QueryEscape(service) + "&address=" + sutils::QueryEscape(address);
    r.WithToken = true;
    auto reply = tarvehttp::RegistryForwardJSON(r);
    if (reply.Code != codes::kSuccess) return Err(reply.Msg);
    if (!reply.Data || !reply.Data->is_object()) return int64_t{0};
    auto it = reply.Data->find("assignPort");
    if (it == reply.Data->end() || !it->is_number_integer()) return int64_t{0};
    return it->get<int64_t>();
  };
  d.support_relay_host = Setting(kSupportRelaySetting, kDefaultSupportRelay);
  d.port = Setting(kPortSetting, kDefaultPort);
  d.address = Setting(kAddressSetting, kDefaultAddress);
  const std::string wait = Setting(kReadyWaitSetting, "");
  // Parsed as decimal milliseconds: "2500" waits 2.5 seconds, while text that does not start with
  // a number gives 0. An empty setting keeps the default of the struct.
  if (!wait.empty()) d.ready_wait = std::chrono::milliseconds(std::strtoll(wait.c_str(), nullptr, 10));
  return d;
}

// The demuxer is named "dec" so that each stream's branch can link to one of its pads as
// "dec.<pad>". Every piece ends with a space because the next one is appended directly.
Result<std::string> BuildLaunch(const osentity::MediaInfo& info, const std::string& real_path,
                                const osentity::PlayParam& param, const codec::ElementCheck& installed) {
  auto demuxer = codec::DemuxerOf(info.FormatName);
  if (!demuxer) return Err(CodecError(kKeyUnsupportedFormat));
  // The real path goes in quoted and escaped: a name with a quote stays a name.
  std::string text = fmt::format("filesrc location={} ! {} name=dec ", sutils::QuoteLaunchValue(real_path), *demuxer);
  const auto& videos = info.VideoStreams;
  // An index outside the list, such as -1, leaves the picture out instead of failing; the sound
  // below follows the same rule. The size is cast to signed so that a negative index compares
  // correctly.
  const bool with_video = param.VideoStreamIndex >= 0 && param.VideoStreamIndex < static_cast<int64_t>(videos.size());
  if (with_video) {
    const auto& v = videos[param.VideoStreamIndex];
    const std::string decoder = codec::GetVideoDecoder(v.CodecName, installed);
    if (decoder.empty()) return Err(CodecError(kKeyUnsupportedVideoCodec));
    auto [width, height, bps] = v.GetWidthAndHeight(param.VideoLevel);
    // The queue behind the demuxer pad gives the branch its own thread, so slow video encoding
    // does not run in the demuxer's thread and hold up the sound.
    text += fmt::format("dec.{} ! queue ! {} ! {} ! h264parse ! queue ! rtph264pay name=pay0 pt=96 ",
                        codec::GetVideoStreamName(info.FormatName, v), decoder,
                        codec::GetSWVideoEncoder(width, height, bps, v.Rotate, installed));
  }
  const auto& audios = info.AudioStreams;
  if (param.AudioStreamIndex >= 0 && param.AudioStreamIndex < static_cast<int64_t>(audios.size())) {
    // The server finds a mount's streams by the payloaders "pay0", "pay1", ... in order
    // and stops at the first gap: without a picture the sound is "pay0".
    text += fmt::format(
        "dec.{} ! queue ! {} ! audioconvert ! audioresample ! voaacenc ! queue ! rtpmp4apay name=pay{} pt=97 ",
        codec::GetAudioStreamName(info.FormatName, audios[param.AudioStreamIndex]), kAudioDecoder,
        with_video ? 1 : 0);
  }
  return text;
}

// The initialisers read deps_ and own_layer_, not the moved-from parameter, and so rely on the
// members' declaration order: deps_, own_layer_, layer_. A layer given in the deps is only
// borrowed and must outlive the holder.
RTSPHolder::RTSPHolder(RTSPDeps deps)
    : deps_(std::move(deps)),
      own_layer_(deps_.layer ? nullptr : std::make_unique<ServerLayer>()),
      layer_(deps_.layer ? deps_.layer : own_layer_.get()) {
  if (!deps_.installed) deps_.installed = [](std::string_view f) { return codec::ElementInstalled(f); };
}

std::shared_ptr<RTSPHolder> RTSPHolder::Start(RTSPDeps deps) {
  auto h = std::make_shared<RTSPHolder>(std::move(deps));
  // SetupGstreamerServer blocks while the server runs, so calling it directly would keep Start
  // from returning.
  concurrent::SafeGo([h] { (void)h->SetupGstreamerServer(); });
  return h;
}

Status RTSPHolder::SetupGstreamerServer() { return layer_->SetupServer(deps_.port, deps_.address); }

void RTSPHolder::DestroyServer() { layer_->DestroyServer(); }

// The file and the server are checked before the old publication is removed, so an unsupported
// file or a server that is not ready leaves the earlier one in place. UmountVideo and MountMedia
// each lock mu_, which is not recursive, so this method must not hold it when calling them.
Result<osentity::PlayerEntity> RTSPHolder::VideoOut(const std::string& device_id, const osentity::PlayParam& param) {
  if (!param.UGN) return Err("ugn empty");
  auto u = ufi::NewUFIFromSerialize(param.UFI);
  if (!u) return std::unexpected(u.error());
  auto fs = deps_.tvlfs ? deps_.tvlfs() : nullptr;
  auto cs = deps_.codec ? deps_.codec() : nullptr;
  if (!fs || !cs) return Err("codec service not ready");
  auto session = fs->GetSession(*param.UGN, u->UUID);
  if (!session) return std::unexpected(session.error());
  auto info = cs->GetStreamList(**session, u->FullPath);
  if (!info) return std::unexpected(info.error());
  auto launch = BuildLaunch(*info, (*session)->GetRealPath({u->FullPath}), param, deps_.installed);
  if (!launch) return std::unexpected(launch.error());

  // A publication made while the server still starts waits for it, for a bounded time.
  auto port = layer_->WaitReady(deps_.ready_wait);
  if (!port) return Err(kErrServerNotReady);

  (void)UmountVideo(param.UGN->Username, param.UGN->GroupName, param.UGN->Namespace, device_id);

  osentity::PlayerEntity e;
  e.UUID = random::NewUUID();
  e.UGN = *param.UGN;
  e.DeviceID = device_id;
  e.Pipeline = "( " + *launch + " )";
  // The fresh UUID gives each publication its own path, so an address handed out for a replaced
  // one does not lead to its successor.
  e.MountPoint = "/" + e.UGN.Owner() + "-" + e.UGN.Namespace + "-" + e.UUID;

  auto remote = RemoteURI(e.MountPoint);
  if (!remote) return std::unexpected(remote.error());
  e.RemoteURI = *remote;

  if (!deps_.network_info) return Err("network service not ready");
  auto ifaces = deps_.network_info();
  if (!ifaces) return std::unexpected(ifaces.error());
  for (const auto& i : *ifaces) {
    if (i.IPv4.empty()) continue;
    e.LocalURI.push_back(fmt::format("rtsp://{}:{}{}", i.IPv4, *port, e.MountPoint));
  }
  // Mounting comes last, so a failure while collecting addresses leaves no new mount behind.
  if (auto st = MountMedia(e); !st) return std::unexpected(st.error());
  return e;
}

Result<std::string> RTSPHolder::RemoteURI(const std::string& mount_point) {
  if (!deps_.frp_enabled || !deps_.frp_enabled()) return std::string();
  if (!deps_.frp_strategy) return std::string();
  auto strategy = deps_.frp_strategy();
  if (!strategy) return std::unexpected(strategy.error());
  if (!deps_.bind_port) return std::string();
  auto port = deps_.bind_port(std::string(kRelayService), strategy->Address);
  // A failed or empty port binding is not an error: the publication goes on with its local
  // addresses only. The mode is checked after this, so an unknown mode is reported only once a
  // port was bound.
  if (!port || *port == 0) {
    if (!port) TVL_LOGW("rtsp relay port bind err: {}", port.error().Text());
    return std::string();
  }
  std::string host;
  switch (strategy->Mode) {
    case 1:
    case 2:
      host = strategy->Address;
      break;
    case 3:
      host = deps_.support_relay_host;
      break;
    default:
      return Err(kErrUnknownProxyMode);
  }
  return fmt::format("rtsp://{}:{}{}", host, *port, mount_point);
}

Status RTSPHolder::MountMedia(const osentity::PlayerEntity& e) {
  std::lock_guard lk(mu_);
  // The entry is stored only after the layer accepted the mount, so a refused one leaves the map
  // unchanged.
  if (auto st = layer_->AddFactory(e.MountPoint, e.Pipeline); !st) return st;
  entities_[e.String()] = e;
  return Ok();
}

Status RTSPHolder::UmountVideo(const std::string& username, const std::string& group, const std::string& ns,
                               const std::string& device_id) {
  // Only owner and device are filled in, so the key from String() must depend on nothing else; a
  // key that included the UUID or mount point would never match here.
  osentity::PlayerEntity probe;
  probe.UGN = osentity::UserGroupNamespace{username, group, ns};
  probe.DeviceID = device_id;
  std::lock_guard lk(mu_);
  auto it = entities_.find(probe.String());
  if (it == entities_.end()) return Err(kErrNotPlaying);
  // A layer that fails to remove the mount is only logged; the entry is erased anyway and the call
  // succeeds.
  if (auto st = layer_->DelFactory(it->second.MountPoint); !st) {
    TVL_LOGW("rtsp unmount {}: {}", it->second.MountPoint, st.error().Text());
  }
  entities_.erase(it);
  return Ok();
}

std::map<std::string, osentity::PlayerEntity> RTSPHolder::Entities() {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so the caller can walk it while publications change.
  return entities_;
}

}  // namespace tvl::application::rtsp
