// HDMIToolHolder: plays a video file of a pool space full screen on the appliance's
// own desktop (waylandsink on the process's Wayland display), its sound on ALSA card 0
// device 3. One playback exists at a time for the whole appliance; clients steer it
// with the websocket method "player.hdmi.cmd" and follow it through the push event
// "server_hdmi_play_progress", sent once a second to the progress receivers.
//
//   auto holder = hdmi::HDMIToolHolder::Start(hdmi::DefaultDeps(svc));  // registers the method
//   holder->HDMIOut(device_id, param);           // replaces any playback
//   holder->PreferProgressController(ugn, device_id);
//
// Starts are serialised: a new playback first stops the current one and waits for its
// end, and everything a playback clears at its end (the holder's pipeline, the
// display) is cleared only while that playback is still the current one, so the end of
// a replaced playback never touches its successor. Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/media.h"
#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/cmd.h"
#include "os/internal/osservice/codec_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/osservice/websocket_service.h"
#include "os/internal/pkg/gstmedia/media_tables.h"

typedef struct _GstElement GstElement;
typedef struct _GMainLoop GMainLoop;

namespace tvl::application::hdmi {

inline constexpr char kMethodHDMICmd[] = "player.hdmi.cmd";
inline constexpr char kEventPlayProgress[] = "server_hdmi_play_progress";
inline constexpr char kErrDrmNotConnected[] = "drm not connected";
inline constexpr char kErrUnsupported[] = "unsupported";
inline constexpr char kErrStopped[] = "hdmi play stopped";
inline constexpr char kErrQueryDuration[] = "hdmi query duration error";
inline constexpr char kErrSeekType[] = "seek type err";
inline constexpr char kErrQueryPosition[] = "query position err";
inline constexpr char kErrPlayStatus[] = "play status err";
inline constexpr char kKeyUnsupportedFileType[] = "error.fs.unsupported_file_type";
// The sound's ALSA card and the volume element of the pipeline.
inline constexpr int kSoundCard = 0;
inline constexpr char kVolumeElement[] = "myvolume";

enum PlayStatus : int64_t { kPlaying = 1, kPaused = 2, kStopped = 3 };

// A progress receiver: the same receiver when triple and device are equal.
struct PreferUGND {
  osentity::UserGroupNamespace UGN;
  std::string Device;
  bool operator==(const PreferUGND&) const = default;
};

// The extra parameters of a playback ("extParams" of the request).
struct ExtPlayParam {
  bool Loop = false;
  double Volume = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ExtPlayParam;
    return std::make_tuple(O("loop", &T::Loop), O("volume", &T::Volume));
  }
};

// The payload of "server_hdmi_play_progress".
struct HDMIPlayerStatus {
  osentity::UserGroupNamespace UGN;
  std::string UFI;
  int64_t AudioIndex = 0;
  int64_t Status = 0;
  double Volume = 0;
  double Rate = 1.0;
  bool Loop = false;
  int64_t Duration = 0;  // ms, 0 until known
  int64_t Position = 0;  // ms
  std::string Error;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = HDMIPlayerStatus;
    return std::make_tuple(F("ugn", &T::UGN), F("ufi", &T::UFI), F("audioIndex", &T::AudioIndex),
                           F("status", &T::Status), F("volume", &T::Volume), F("rate", &T::Rate),
                           F("loop", &T::Loop), F("duration", &T::Duration), F("position", &T::Position),
                           F("error", &T::Error));
  }
};

// The seek target in nanoseconds of a "seek" command, clamped to 0..duration_ns.
// `position` asks the pipeline for its position (nothing when it does not answer).
// Errors: "seek type err", "query position err".
Result<int64_t> SeekTarget(std::string_view type, int64_t duration_ns, int64_t set_position_ms,
                           int64_t set_offset_ms, const std::function<std::optional<int64_t>()>& position);

// Unmutes every simple mixer control of the card through `amixer`. Errors: "[Weston]
// failed to get scontrols: <cause>", "[Weston] no controls found on card <n>"; a
// control that does not unmute is logged at debug level and skipped.
Status UnmuteAllControls(int card);

struct HDMIDeps {
  std::function<std::shared_ptr<osservice::TvlFSService>()> tvlfs;
  std::function<std::shared_ptr<osservice::CodecService>()> codec;
  std::function<std::shared_ptr<osservice::NotificationService>()> notification;
  // The hub that steers the player ("player.hdmi.cmd").
  std::function<std::shared_ptr<osservice::WebsocketService>()> websocket;
  // Whether a display is connected (asked afresh for each start).
  std::function<bool()> display_connected;
  // The desktop: the player takes the display and gives it back.
  std::function<void()> hijack_weston;
  std::function<void()> release_weston;
  // Unmutes the sound card (default: UnmuteAllControls).
  std::function<Status(int)> unmute;
  gstmedia::ElementCheck installed;  // default: the GStreamer registry
  std::chrono::milliseconds tick{1000};           // between status pushes
  std::chrono::milliseconds duration_retry{1000}; // between the duration's ten questions
  std::chrono::milliseconds replace_wait{3000};   // longest wait for a replaced playback's end
};

// The container's services, the connected displays under the root's DRM folder.
HDMIDeps DefaultDeps(const osservice::TvlService& svc);

class HDMIToolHolder : public std::enable_shared_from_this<HDMIToolHolder> {
 public:
  explicit HDMIToolHolder(HDMIDeps deps);
  ~HDMIToolHolder();

  // Makes a holder and registers its handler of "player.hdmi.cmd" with the deps'
  // websocket hub (none without a hub).
  static std::shared_ptr<HDMIToolHolder> Start(HDMIDeps deps);

  // Plays the file of param (its owner triple set), replacing the current playback.
  // Errors: "drm not connected", "unsupported" (sound and pictures), the i18n error
  // "error.fs.unsupported_file_type", and those of VideoOut.
  Status HDMIOut(const std::string& device_id, const osentity::PlayParam& param);
  Status VideoOut(const std::string& device_id, const osentity::PlayParam& param);
  Status AudioOut(const std::string& device_id, const osentity::PlayParam& param);
  Status ImageOut(const std::string& device_id, const osentity::PlayParam& param);
  // The playback pipeline of a video file; the i18n errors of the file layer, the
  // media handler, an unsupported format or video codec. Unmutes the card when a
  // sound stream is chosen.
  Result<std::string> BuildPipeline(const osentity::PlayParam& param);

  // Replaces the current playback by one of `pipeline`; returns once it plays.
  Status StartPlayerWithCMD(const std::string& device_id, const osentity::PlayParam& param,
                            const ExtPlayParam& ext, const std::string& pipeline);
  // Asks the current playback to end with `reason` ("hdmi play stopped" when empty).
  void StopPlayer(const std::string& reason = "");

  // The websocket hub's handler of "player.hdmi.cmd"; answers nothing.
  void RegisterController(const osservice::WebsocketReq& req, const osservice::WsConns& conns);
  // Runs one command for the connection's owner triple (what RegisterController does
  // after decoding); ignored commands give Ok.
  Status ExecuteCommand(const osentity::UserGroupNamespace& ugn, const std::string& cmd_type,
                        const nlohmann::json& raw);

  void SetInitVolume(double volume);

  void PreferProgressController(const osentity::UserGroupNamespace& ugn, const std::string& device);
  void UnPreferProgressController(const osentity::UserGroupNamespace& ugn, const std::string& device);
  void ClearPreferProgressController();
  // Pushes the current status to every receiver; `clear` empties the list afterwards.
  void PublishToCurrentPreferProgressController(bool clear);

  // The status of the current or last playback.
  std::optional<HDMIPlayerStatus> CurrentStatus();
  std::vector<PreferUGND> Receivers();
  // Whether a playback's pipeline exists.
  bool HasPipeline();
  // The "volume" property of the playing pipeline's volume element (tests).
  std::optional<double> PipelineVolume();
  // The playing pipeline's position in ms, when it answers (tests).
  std::optional<int64_t> PipelinePosition();
  // Waits until no playback exists (tests); false after `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Playback;
  friend struct BusAccess;
  void EndPlayback(const std::shared_ptr<Playback>& pb, bool eos, const std::string& error);
  void StatusLoop(std::shared_ptr<Playback> pb);
  void RunMainLoop(std::shared_ptr<Playback> pb);
  void StopPlayback(const std::shared_ptr<Playback>& pb, const std::string& reason);
  void Publish(const HDMIPlayerStatus& status, bool clear);
  // The playback that commands act on (playing or paused), or null.
  std::shared_ptr<Playback> Active();

  HDMIDeps deps_;
  std::mutex start_mu_;  // one start at a time
  std::mutex mu_;        // everything below
  std::condition_variable idle_cv_;
  std::shared_ptr<Playback> current_;  // the playback whose pipeline exists
  std::shared_ptr<Playback> last_;     // the current or last playback (its status)
  std::vector<PreferUGND> receivers_;
};

}  // namespace tvl::application::hdmi
