// The stage plugins of a camera: the stage interfaces, the six stage records of a
// camera record, and the plugin types (the RTSP receiver, the recording into the
// space, the HDMI viewer and the plugin that does nothing).
//
// A start function returns once its stage is set up; the stage's long-running work
// lives on background tasks that end with the context given to it. Plugin objects are
// shared between the stored record and the running one; they keep no state that
// changes while running, so any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/media.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/ctx.h"

namespace tvl::core::nvrplugins {

using nvrpkg::Ctx;

inline constexpr std::string_view kErrEmptyURI = "流URI不能为空";
inline constexpr std::string_view kErrNoAddress = "流地址不能为空";
inline constexpr std::string_view kErrBadAddress = "流地址格式不正确";
inline constexpr std::string_view kErrNoVideo = "视频流不满足条件";
inline constexpr std::string_view kErrUnknownViewType = "未知的查看类型:{}";
inline constexpr std::string_view kErrCodec = "此视频编码暂无法处理类型:{}";

inline constexpr std::string_view kRtspScheme = "rtsp://";
inline constexpr std::string_view kViewTypeRaw = "raw";
// The recording folder below a space's folder on the pool "syspool".
inline constexpr std::string_view kRecordDir = "/.tarvelle/appdata/nvr";
inline constexpr int kMinRotationSeconds = 10;
// A segment left alone this long gets its date name.
inline constexpr auto kRenameAfter = std::chrono::milliseconds(15000);

// Codecs whose streams count, in this order.
inline constexpr std::string_view kSupportedCodecs[] = {"h264", "h265", "hevc", "aac", "ac3",
                                                        "eac3", "opus", "dts", "pcm_mulaw"};
bool SupportedCodec(std::string_view codec);
// The depayloader and parser of the relayed stream for `codec` ("h264", "hevc" or
// "h265"); empty for any other.
std::string DepayChain(std::string_view codec);
// The codec the receiver cached under "video_codec"; empty when absent.
std::string CachedVideoCodec(const nvrpkg::Ctx& ctx);

// A stage's own child of the camera context while it runs.
struct PluginCtx {
  nvrpkg::Ctx Ctx;
  nvrpkg::CancelFunc CancelFunc;
};

// ---- Stage interfaces ----
class Plugins {
 public:
  virtual ~Plugins() = default;
  // Reads the plugin's own settings (raw JSON text, possibly empty).
  virtual Status Assemble(std::string_view raw) = 0;
};
class ReceiverPlugin {
 public:
  virtual ~ReceiverPlugin() = default;
  virtual Status StartReceiving(const Ctx& ctx) = 0;
};
class DetectorPlugin {
 public:
  virtual ~DetectorPlugin() = default;
  virtual Status StartDetecting(const Ctx& ctx) = 0;
};
class RecorderPlugin {
 public:
  virtual ~RecorderPlugin() = default;
  virtual Status StartRecording(const Ctx& ctx) = 0;
};
class ViewerPlugin {
 public:
  virtual ~ViewerPlugin() = default;
  virtual Status StartViewing(const Ctx& ctx) = 0;
};
class StoragePlugin {
 public:
  virtual ~StoragePlugin() = default;
  virtual Status StartStoring(const Ctx& ctx) = 0;
};
class NotifierPlugin {
 public:
  virtual ~NotifierPlugin() = default;
  virtual Status StartNotifying(const Ctx& ctx) = 0;
};

// ---- Stage records: one shape for every kind ----
// For kind K: the plugin name under "k" (e.g. "receiver"), its settings verbatim under
// "kConfig" (e.g. "receiverConfig"); both left out when empty.
template <class Kind>
struct StageConfig {
  using Interface = typename Kind::Interface;
  PluginCtx CtxCancel;
  std::string Name;                    // the plugin name; empty: no plugin
  std::string Config;                  // raw JSON text of the plugin's settings; empty: none
  std::shared_ptr<Interface> Plugin;   // chosen by name when the record is built
  // The plugin's Assemble, or null when it has none.
  Plugins* Assembler() const { return dynamic_cast<Plugins*>(Plugin.get()); }
  Status Start(const Ctx& ctx) const { return Kind::Start(*Plugin, ctx); }
};

struct ReceiverKind {
  using Interface = ReceiverPlugin;
  static constexpr std::string_view kName = "receiver", kConfig = "receiverConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartReceiving(c); }
};
struct DetectorKind {
  using Interface = DetectorPlugin;
  static constexpr std::string_view kName = "detector", kConfig = "detectorConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartDetecting(c); }
};
struct RecorderKind {
  using Interface = RecorderPlugin;
  static constexpr std::string_view kName = "recorder", kConfig = "recorderConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartRecording(c); }
};
struct ViewerKind {
  using Interface = ViewerPlugin;
  static constexpr std::string_view kName = "viewer", kConfig = "viewerConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartViewing(c); }
};
struct StorageKind {
  using Interface = StoragePlugin;
  static constexpr std::string_view kName = "storage", kConfig = "storageConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartStoring(c); }
};
struct NotifierKind {
  using Interface = NotifierPlugin;
  static constexpr std::string_view kName = "notifier", kConfig = "notifierConfig";
  static Status Start(Interface& p, const Ctx& c) { return p.StartNotifying(c); }
};

using ReceiverConfig = StageConfig<ReceiverKind>;
using DetectorConfig = StageConfig<DetectorKind>;
using RecorderConfig = StageConfig<RecorderKind>;
using ViewerConfig = StageConfig<ViewerKind>;
using StorageConfig = StageConfig<StorageKind>;
using NotifierConfig = StageConfig<NotifierKind>;

template <class Kind>
void to_json(nlohmann::json& j, const StageConfig<Kind>& s) {
  j = nlohmann::json::object();
  if (!s.Name.empty()) j[std::string(Kind::kName)] = s.Name;
  if (!s.Config.empty()) {
    auto raw = nlohmann::json::parse(s.Config, nullptr, false);
    j[std::string(Kind::kConfig)] = raw.is_discarded() ? nlohmann::json(s.Config) : raw;
  }
}
// A plugin name that is not text is a decoding error; settings are kept as they came.
template <class Kind>
void from_json(const nlohmann::json& j, StageConfig<Kind>& s) {
  s = {};
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw nlohmann::json::type_error::create(302, "stage must be an object", &j);
  }
  if (auto it = j.find(Kind::kName); it != j.end() && !it->is_null()) s.Name = it->template get<std::string>();
  if (auto it = j.find(Kind::kConfig); it != j.end() && !it->is_null()) s.Config = it->dump();
}

// ---- Plugin types ----

// Every start function succeeds at once and does nothing; no Assemble.
class BlackHolePlugin final : public ReceiverPlugin,
                              public DetectorPlugin,
                              public RecorderPlugin,
                              public ViewerPlugin,
                              public StoragePlugin,
                              public NotifierPlugin {
 public:
  Status StartReceiving(const Ctx&) override { return {}; }
  Status StartDetecting(const Ctx&) override { return {}; }
  Status StartRecording(const Ctx&) override { return {}; }
  Status StartViewing(const Ctx&) override { return {}; }
  Status StartStoring(const Ctx&) override { return {}; }
  Status StartNotifying(const Ctx&) override { return {}; }
};

// Pulls the camera's RTSP stream and relays it (settings {"rtspUrl": address}).
class ReceiverRtspPlugin final : public Plugins, public ReceiverPlugin {
 public:
  std::string RtspUrl;

  // "流URI不能为空" for an empty address; a decoding error as it comes.
  Status Assemble(std::string_view raw) override;
  // Normalises RtspUrl: the "username" and "password" of its query, percent-encoded,
  // go in front of the host. "流地址不能为空", "流地址格式不正确", a query error.
  Status FmtRtspURL();
  // FmtRtspURL, the probe ("视频流不满足条件" without a supported video stream), then
  // the main pipeline with the camera context `ctx`.
  Status StartReceiving(const Ctx& ctx) override;
};

// Segment length and clean-up budgets of the recording (settings {"rotateConf": …}).
using jsonrec::from_json;
using jsonrec::to_json;
struct RotateConf {
  int64_t MaxSize = 0;    // MiB of the whole folder; 0: no limit
  int64_t MaxAge = 0;     // days; 0: no limit
  int RotationTime = 0;   // seconds of a segment and of the clean-up period; at least 10
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RotateConf;
    return std::make_tuple(F("maxSize", &T::MaxSize), F("maxAge", &T::MaxAge), F("rotationTime", &T::RotationTime));
  }
};

// Records the relayed stream into MP4 segments in the space and keeps them within
// the budgets.
class StorageTarvellePlugin final : public Plugins, public StoragePlugin {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  nvrplugins::RotateConf RotateConf;
  Clock Now = [] { return std::chrono::system_clock::now(); };

  Status Assemble(std::string_view raw) override;
  // Creates the recording folder and starts the recording task.
  Status StartStoring(const Ctx& ctx) override;
  // Size rule (oldest segments first, never the newest one, which is being written)
  // and age rule over the folder's "*.mp4" files; removal errors are ignored.
  Status ClearFile(const std::string& folder, int64_t max_size_mib, int64_t max_age_days) const;
  // Gives every muxer-named segment left alone for more than 15 s its date name; a
  // taken name gets a suffix ("_1", "_2", …).
  Status RenameRecordFile(const std::string& folder) const;
};

// The date name of a segment modified at `t`: local time "2024-06-01-08:05:09".
std::string DateName(std::chrono::system_clock::time_point t);
// The recording folder of camera `name` in the space `ugn` (a host path, not rooted).
std::string RecordFolder(const osentity::UserGroupNamespace& ugn, std::string_view name);
// The sink description of the recording for `codec`; empty for a codec it cannot take.
std::string StorageSink(std::string_view codec, int rotation_seconds, std::string_view base_path);

// Shows the relayed stream full screen on the local display (settings {"type": …}).
class HDMIViewerPlugin final : public Plugins, public ViewerPlugin {
 public:
  std::string Type;

  Status Assemble(std::string_view raw) override;
  Status StartViewing(const Ctx& ctx) override;
};
// The viewer's sink description; an error for an unknown type or codec.
Result<std::string> ViewerSink(std::string_view type, std::string_view codec);

// The media summary of `uri` (streams of the supported codecs only).
Result<osentity::MediaInfo> GetURIMediaInfo(std::string_view uri);

}  // namespace tvl::core::nvrplugins
