/*
 * Plays a video file on the HDMI display through a GStreamer pipeline and lets websocket commands
 * control it. HDMIOut leads through VideoOut and BuildPipeline to StartPlayerWithCMD, which ends
 * the previous playback, starts the new pipeline and leaves two background tasks: StatusLoop polls
 * and publishes progress, and RunMainLoop delivers bus messages. Every stop goes over the bus as
 * an error message to EndPlayback, which quits the main loop; RunMainLoop then gives up the
 * display. mu_ guards current_, last_, the receivers and the statuses, and is not recursive, so
 * methods that lock it are called without it held.
 */
#include "os/internal/application/gstreamer-hdmi/hdmi_player.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include <gst/gst.h>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/mime/ext.h"
#include "common/mime/mime.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/pkg/gstmedia/gst_util.h"

namespace tvl::application::hdmi {

namespace codec = gstmedia;

namespace {

Error CodecError(const char* key) { return I18nError(std::string(codes::kFail), key); }

constexpr char kKeyUnsupportedFormat[] = "error.codec.unsupported_video_format";
constexpr char kKeyUnsupportedVideoCodec[] = "error.codec.unsupported_vs_format";

// A JSON value that may arrive as JSON text inside a string.
nlohmann::json Unwrap(const nlohmann::json& v) {
  if (!v.is_string()) return v;
  // Parsing runs without exceptions, and broken text becomes null. Only one level is unwrapped, so
  // callers still have to check that they got an object.
  auto parsed = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string ErrorText(GstMessage* msg) {
  GError* gerr = nullptr;
  gchar* debug = nullptr;
  // GStreamer allocates both the error and the debug text, and the caller has to free them.
  gst_message_parse_error(msg, &gerr, &debug);
  std::string text = gerr && gerr->message ? gerr->message : "unknown pipeline error";
  if (gerr) g_error_free(gerr);
  g_free(debug);
  return text;
}

}  // namespace

// State of one playback, shared by the holder, the bus watch and the two background tasks, and
// destroyed when the last of them lets go. A task that outlives its turn as current playback
// therefore still has a valid pipeline.
struct HDMIToolHolder::Playback {
  GstElement* pipeline = nullptr;  // owned
  GMainLoop* loop = nullptr;       // owned
  bool loop_flag = false;
  bool replaced = false;           // a new playback takes over the display (holder's mutex)
  HDMIPlayerStatus status;         // under the holder's mutex
  std::atomic<bool> over{false};   // the end has begun
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;  // the main loop has ended (under m)

  ~Playback() {
    if (pipeline) {
      // GStreamer requires an element to be in the NULL state before its last reference is
      // dropped.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (loop) g_main_loop_unref(loop);
  }
  // Waits up to d or until the playback ends or is ending; true when it goes on.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock l(m);
    cv.wait_for(l, d, [&] { return ended || over.load(); });
    return !ended && !over.load();
  }
  void Wake() {
    // `over` is set without this mutex. Taking it here keeps the notification from falling between
    // a waiter's check and its sleep, which would make the waiter sleep out its full time.
    std::lock_guard l(m);
    cv.notify_all();
  }
};

// The bus watch's way into the holder.
struct BusAccess {
  std::weak_ptr<HDMIToolHolder> holder;
  std::shared_ptr<HDMIToolHolder::Playback> pb;

  static gboolean OnMessage(GstBus*, GstMessage* msg, gpointer data) {
    auto* a = static_cast<BusAccess*>(data);
    auto h = a->holder.lock();
    if (!h) return TRUE;
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_EOS:
        if (a->pb->loop_flag && !a->pb->over.load()) {
          TVL_LOGI("HDMI mainloop LOOP...");
          double rate = 1.0;
          {
            // The rate is copied out so that the seek runs without the mutex; the restart keeps
            // the speed last set by a "rate" command.
            std::lock_guard l(h->mu_);
            rate = a->pb->status.Rate;
          }
          gst_element_seek(a->pb->pipeline, rate, GST_FORMAT_TIME,
                           static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), GST_SEEK_TYPE_SET,
                           0, GST_SEEK_TYPE_NONE, -1);
          break;
        }
        TVL_LOGI("HDMI mainloop EOS...");
        h->EndPlayback(a->pb, true, "");
        break;
      case GST_MESSAGE_ERROR: {
        const std::string text = ErrorText(msg);
        TVL_LOGW("GST bus receive err: {}", text);
        // Genuine pipeline failures and the stops posted by StopPlayback both arrive here; the
        // message text becomes the status's Error.
        h->EndPlayback(a->pb, false, text);
        break;
      }
      default:
        break;
    }
    return TRUE;  // the watch stays for every message
  }
  static void Free(gpointer data) { delete static_cast<BusAccess*>(data); }
};

// Works out the seek target in nanoseconds from inputs in milliseconds and keeps it inside the
// file. For a 60 s file at 55 s, an offset of 10000 ms gives 65 s and is cut to 60 s; at 5 s, an
// offset of -10000 ms gives 0. `position` is called only for "offset".
Result<int64_t> SeekTarget(std::string_view type, int64_t duration_ns, int64_t set_position_ms, int64_t set_offset_ms,
                           const std::function<std::optional<int64_t>()>& position) {
  // std::clamp needs a low bound no greater than the high one, so a negative duration counts as 0.
  // With a duration of 0 every accepted seek goes to the start.
  const int64_t d = std::max<int64_t>(duration_ns, 0);
  int64_t target = 0;
  if (type == "end") {
    target = d;
  } else if (type == "start") {
    target = 0;
  } else if (type == "set") {
    target = set_position_ms * 1000000;
  } else if (type == "offset") {
    auto pos = position ? position() : std::nullopt;
    if (!pos) return Err(kErrQueryPosition);
    target = *pos + set_offset_ms * 1000000;
  } else {
    return Err(kErrSeekType);
  }
  return std::clamp<int64_t>(target, 0, d);
}

// Lists the card's simple controls with amixer and unmutes them one by one. A control that refuses
// is only logged, since not every control has a mute switch; failing to list them, or finding
// none, is an error.
Status UnmuteAllControls(int card) {
  const std::string c = std::to_string(card);
  auto out = sutils::RunCmdWithRes(sutils::Cmd("amixer", {"-c", c, "scontrols"}));
  if (!out.ok()) {
    return Err("[Weston] failed to get scontrols: " + (out.err.empty() ? out.status.error().Text() : out.err));
  }
  // Takes the name between the quotes and drops the index: "Simple mixer control 'Master',0" gives
  // "Master". The match ends only at a quote followed by a comma and digits, so a name may contain
  // an apostrophe.
  static const std::regex re(R"(Simple mixer control '(.+?)',\d+)");
  std::vector<std::string> names;
  for (std::sregex_iterator it(out.out.begin(), out.out.end(), re), end; it != end; ++it) {
    names.push_back((*it)[1].str());
  }
  if (names.empty()) return Err(fmt::format("[Weston] no controls found on card {}", card));
  for (const auto& name : names) {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("amixer", {"-c", c, "set", name, "unmute"}));
    if (!r.ok()) TVL_LOGD("[Weston] failed to unmute control {}: {}", nlohmann::json(name).dump(), r.err);
  }
  return Ok();
}

HDMIDeps DefaultDeps(const osservice::TvlService& svc) {
  // The callbacks keep this pointer, so svc must outlive them. Each reads its service when called,
  // so one set after this point is still found.
  const osservice::TvlService* s = &svc;
  HDMIDeps d;
  d.tvlfs = [s] { return s->tvlfs; };
  d.codec = [s] { return s->codec; };
  d.notification = [s] { return s->notification; };
  d.websocket = [s] { return s->websocket; };
  d.display_connected = [s] { return s->system && s->system->DisplayConnected(); };
  d.hijack_weston = [s] {
    if (s->system) s->system->HijackWeston();
  };
  d.release_weston = [s] {
    if (s->system) s->system->ReleaseWeston();
  };
  return d;
}

HDMIToolHolder::HDMIToolHolder(HDMIDeps deps) : deps_(std::move(deps)) {
  // These three are called without a check later, and calling an empty std::function throws. The
  // other callbacks are tested for emptiness where they are used. Without a display check the
  // display counts as disconnected, so HDMIOut refuses.
  if (!deps_.installed) deps_.installed = [](std::string_view f) { return codec::ElementInstalled(f); };
  if (!deps_.unmute) deps_.unmute = UnmuteAllControls;
  if (!deps_.display_connected) deps_.display_connected = [] { return false; };
}

HDMIToolHolder::~HDMIToolHolder() = default;

// Creates the holder under a shared_ptr, which weak_from_this in StartPlayerWithCMD depends on.
// Without a websocket hub the holder still works but receives no remote commands.
std::shared_ptr<HDMIToolHolder> HDMIToolHolder::Start(HDMIDeps deps) {
  auto h = std::make_shared<HDMIToolHolder>(std::move(deps));
  auto hub = h->deps_.websocket ? h->deps_.websocket() : nullptr;
  if (hub) {
    // The hub keeps the handler, so a strong pointer here would keep the holder alive as long as
    // the hub.
    std::weak_ptr<HDMIToolHolder> weak = h;
    hub->RegisterHandler(std::string(kMethodHDMICmd),
                         [weak](const osservice::WebsocketReq& req, const osservice::WsConns& c) {
                           if (auto holder = weak.lock()) holder->RegisterController(req, c);
                         });
  }
  return h;
}

// Chooses the output by the file extension alone; the first audio, image or video group of the
// MIME type decides. Only video leads to a pipeline, and an extension that maps to none of the
// three gives the unsupported-file error.
Status HDMIToolHolder::HDMIOut(const std::string& device_id, const osentity::PlayParam& param) {
  if (!deps_.display_connected()) return Err(kErrDrmNotConnected);
  const std::string mime = mime::TypeByExtension(mime::ExtOf(param.UFI));
  if (!mime.empty()) {
    for (const auto& group : mime::MimeToMediaType(mime)) {
      if (group == "audio") return AudioOut(device_id, param);
      if (group == "image") return ImageOut(device_id, param);
      if (group == "video") return VideoOut(device_id, param);
    }
  }
  return Err(I18nError(std::string(codes::kFail), kKeyUnsupportedFileType));
}

Status HDMIToolHolder::AudioOut(const std::string&, const osentity::PlayParam&) { return Err(kErrUnsupported); }
Status HDMIToolHolder::ImageOut(const std::string&, const osentity::PlayParam&) { return Err(kErrUnsupported); }

// Builds the gst_parse_launch text: one file source and a demuxer named "dec", from which the
// chosen video and audio streams branch off. The file is opened through the session of param.UGN,
// so that must be set.
Result<std::string> HDMIToolHolder::BuildPipeline(const osentity::PlayParam& param) {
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
  auto demuxer = codec::DemuxerOf(info->FormatName);
  if (!demuxer) return Err(CodecError(kKeyUnsupportedFormat));

  // The real path goes in quoted and escaped: a name with a quote stays a name.
  std::string text = fmt::format("filesrc location={} ! {} name=dec ",
                                 sutils::QuoteLaunchValue((*session)->GetRealPath({u->FullPath})), *demuxer);
  const auto& videos = info->VideoStreams;
  // An index outside the list, such as -1 or 2 with two streams, leaves the branch out instead of
  // failing; the audio index works the same way.
  if (param.VideoStreamIndex >= 0 && param.VideoStreamIndex < static_cast<int64_t>(videos.size())) {
    const auto& v = videos[param.VideoStreamIndex];
    const std::string decoder = codec::GetVideoDecoder(v.CodecName, deps_.installed);
    // A video stream without an installed decoder fails the whole request; it does not fall back
    // to sound only.
    if (decoder.empty()) return Err(CodecError(kKeyUnsupportedVideoCodec));
    text += fmt::format(
        "dec.{} ! queue ! {} ! vapostproc ! queue max-size-time=0 max-size-buffers=0 ! waylandsink fullscreen=true "
        "rotate-method=8 ",
        codec::GetVideoStreamName(info->FormatName, v), decoder);
  }
  const auto& audios = info->AudioStreams;
  if (param.AudioStreamIndex >= 0 && param.AudioStreamIndex < static_cast<int64_t>(audios.size())) {
    // Unmuting is best effort: playback goes on when it fails. It happens only when an audio
    // branch is built.
    if (auto st = deps_.unmute(kSoundCard); !st) TVL_LOGD("hdmi unmute: {}", st.error().Text());
    // decodebin picks the audio decoder itself, so no lookup is needed here. The volume element
    // gets a fixed name because the volume methods find it by that name; a pipeline without audio
    // has none.
    text += fmt::format(
        "dec.{} ! queue ! decodebin ! audioconvert ! audioresample ! volume name={} ! queue max-size-time=0 "
        "max-size-buffers=0 ! alsasink device=hw:0,3 ",
        codec::GetAudioStreamName(info->FormatName, audios[param.AudioStreamIndex]), kVolumeElement);
  }
  return text;
}

Status HDMIToolHolder::VideoOut(const std::string& device_id, const osentity::PlayParam& param) {
  auto text = BuildPipeline(param);
  if (!text) return std::unexpected(text.error());
  // The defaults stay in force when the extra parameters are absent, are not an object or cannot
  // be decoded.
  ExtPlayParam ext;
  const nlohmann::json raw = Unwrap(param.ExtParams);
  if (raw.is_object()) {
    if (auto e = jsonrec::Decode<ExtPlayParam>(raw)) ext = *e;
  }
  return StartPlayerWithCMD(device_id, param, ext, *text);
}

// Ends the playback in progress, waits a limited time for it, then builds and starts the new one.
// The display passes from old to new without being released in between; a failure after the
// takeover releases it here.
Status HDMIToolHolder::StartPlayerWithCMD(const std::string& device_id, const osentity::PlayParam& param,
                                          const ExtPlayParam& ext, const std::string& pipeline) {
  // Held for the whole start, so two starts cannot replace the same playback. The ending playback
  // does not need this mutex, so waiting for it below cannot block it.
  std::lock_guard start(start_mu_);
  std::shared_ptr<Playback> old;
  {
    std::lock_guard l(mu_);
    old = current_;
    // Set under mu_, the mutex under which RunMainLoop decides about releasing the display. Either
    // that method sees the flag, or it has already cleared current_ and there is nothing to
    // replace.
    if (old) old->replaced = true;  // its end keeps the display for this start
  }
  // A start that fails after taking the display over gives it back.
  auto give_back = [&] {
    if (old && deps_.release_weston) deps_.release_weston();
  };
  if (old) {
    StopPlayback(old, "");
    std::unique_lock l(old->m);
    if (!old->cv.wait_for(l, deps_.replace_wait, [&] { return old->ended; })) {
      // It has not ended yet: from now on its end leaves the holder alone.
      l.unlock();
      TVL_LOGW("hdmi replaced playback has not ended yet");
      std::lock_guard hl(mu_);
      // With current_ cleared, the late end neither publishes a final status nor empties the
      // receivers that belong to the new playback.
      if (current_ == old) current_ = nullptr;
    }
  }
  // Has to follow the old playback's end: its final status goes out with clear set and empties the
  // receiver list, which would drop a device added earlier.
  if (!device_id.empty() && param.UGN) PreferProgressController(*param.UGN, device_id);

  codec::EnsureGstInit();
  GError* perr = nullptr;
  GstElement* element = gst_parse_launch(pipeline.c_str(), &perr);
  // gst_parse_launch can return an element together with an error, a partly built pipeline. That
  // counts as a failure too, and the element has to be released.
  if (perr || !element) {
    std::string text = perr && perr->message ? perr->message : "pipeline could not be built";
    if (perr) g_error_free(perr);
    if (element) gst_object_unref(element);
    TVL_LOGE("hdmi new pipeline err: {}", text);
    give_back();
    return Err(text);
  }
  auto pb = std::make_shared<Playback>();
  pb->pipeline = element;
  pb->loop = g_main_loop_new(nullptr, FALSE);
  pb->loop_flag = ext.Loop;
  pb->status.UGN = param.UGN.value_or(osentity::UserGroupNamespace{});
  pb->status.UFI = param.UFI;
  pb->status.AudioIndex = param.AudioStreamIndex;
  pb->status.Status = kPlaying;
  pb->status.Volume = ext.Volume;
  pb->status.Loop = ext.Loop;
  pb->status.Rate = 1.0;
  {
    std::lock_guard l(mu_);
    // current_ is cleared when the playback ends, while last_ stays until the next start, so
    // CurrentStatus can still report how it finished.
    current_ = pb;
    last_ = pb;
  }
  if (deps_.hijack_weston) deps_.hijack_weston();

  // Only an immediate failure is caught here. A state change that completes later reports its
  // errors on the bus, where the watch picks them up.
  if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string text = "failed to set the pipeline to PLAYING";
    GstBus* bus = gst_element_get_bus(element);
    // The state call gives no reason; that is in an error message on the bus. No watch is attached
    // yet, so it is taken off by hand.
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      text = ErrorText(m);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    TVL_LOGE("hdmi set playing err: {}", text);
    // The main loop never runs on this path, so the steps EndPlayback and RunMainLoop would take
    // follow here: mark as over, set the final status, clear current_, release the display and
    // wake WaitIdle.
    pb->over = true;
    {
      std::lock_guard l(mu_);
      pb->status.Status = kStopped;
      pb->status.Error = text;
      if (current_ == pb) current_ = nullptr;
    }
    if (deps_.release_weston) deps_.release_weston();
    {
      std::lock_guard l(pb->m);
      pb->ended = true;
    }
    idle_cv_.notify_all();
    return Err(text);
  }

  std::weak_ptr<HDMIToolHolder> weak = weak_from_this();
  // The task locks the weak pointer for the length of the call, so the holder stays alive while
  // StatusLoop runs.
  concurrent::SafeGo([weak, pb] {
    if (auto h = weak.lock()) h->StatusLoop(pb);
  });
  SetInitVolume(ext.Volume);
  GstBus* bus = gst_element_get_bus(element);
  // The watch owns the BusAccess and frees it through Free when removed. Messages posted before
  // this point wait in the bus queue, so an early stop or error is not lost.
  gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, reinterpret_cast<GstBusFunc>(&BusAccess::OnMessage),
                         new BusAccess{weak, pb}, &BusAccess::Free);
  gst_object_unref(bus);
  concurrent::SafeGo([weak, pb] {
    if (auto h = weak.lock()) h->RunMainLoop(pb);
  });
  return Ok();
}

// Runs the main loop until EndPlayback quits it, then detaches the playback from the holder. It is
// the last stage of every playback that got as far as PLAYING.
void HDMIToolHolder::RunMainLoop(std::shared_ptr<Playback> pb) {
  g_main_loop_run(pb->loop);
  GstBus* bus = gst_element_get_bus(pb->pipeline);
  // The watch holds a strong pointer to the playback, which owns the pipeline and, through it, the
  // bus. Removing the watch breaks this cycle; otherwise the playback would never be destroyed.
  gst_bus_remove_watch(bus);
  gst_object_unref(bus);
  bool release = false;
  {
    std::lock_guard l(mu_);
    // False when a start gave up waiting and cleared or replaced current_; the display then
    // belongs to the newer playback and is left alone.
    if (current_ == pb) {
      current_ = nullptr;
      release = !pb->replaced;
    }
  }
  // A replaced playback leaves the display to the one that replaced it.
  if (release && deps_.release_weston) deps_.release_weston();
  TVL_LOGI("HDMI mainloop EXIT...");
  {
    std::lock_guard l(pb->m);
    // Set last, so a start that waits for `ended` continues only after current_ is cleared and any
    // release of the display is done.
    pb->ended = true;
  }
  pb->cv.notify_all();
  idle_cv_.notify_all();
}

// Shuts a playback down after end of stream or an error. The end of stream sets the position back
// to 0; an error keeps the last position and records its text.
void HDMIToolHolder::EndPlayback(const std::shared_ptr<Playback>& pb, bool eos, const std::string& error) {
  // The first caller wins. A second stop message, or an error after the end of stream, finds the
  // flag set and changes nothing.
  if (pb->over.exchange(true)) return;
  // Gets StatusLoop out of its wait at once instead of at the next tick.
  pb->Wake();
  gst_element_set_state(pb->pipeline, GST_STATE_NULL);
  gst_element_get_state(pb->pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  HDMIPlayerStatus snapshot;
  bool is_current = false;
  {
    std::lock_guard l(mu_);
    if (eos) pb->status.Position = 0;
    else pb->status.Error = error;
    pb->status.Status = kStopped;
    snapshot = pb->status;
    is_current = current_ == pb;
  }
  // Outside the lock because Publish takes mu_ itself. The receivers get the stopped status and
  // are then cleared, unless another playback has taken over.
  if (is_current) Publish(snapshot, true);
  // Comes last: once the loop quits, RunMainLoop clears current_, and the check above would no
  // longer find this playback.
  g_main_loop_quit(pb->loop);
}

// First obtains the duration, which a pipeline may not know until it has read some data, then
// records and publishes the position at every tick until the playback ends.
void HDMIToolHolder::StatusLoop(std::shared_ptr<Playback> pb) {
  gint64 duration = -1;
  bool known = false;
  for (int i = 0; i < 10; ++i) {
    if (pb->over.load()) return;
    if (gst_element_query_duration(pb->pipeline, GST_FORMAT_TIME, &duration) && duration >= 0) {
      known = true;
      break;
    }
    // Ten queries have nine waits between them; the tenth failure goes straight on to stop the
    // playback with the duration error.
    if (i < 9 && !pb->Wait(deps_.duration_retry)) return;
  }
  if (!known) {
    StopPlayback(pb, kErrQueryDuration);
    return;
  }
  {
    std::lock_guard l(mu_);
    // The status carries milliseconds: 90500000000 ns becomes 90500. The local `duration` stays in
    // nanoseconds for the comparison with `pos`.
    pb->status.Duration = duration / GST_MSECOND;
  }
  while (pb->Wait(deps_.tick)) {
    HDMIPlayerStatus snapshot;
    bool is_current = false;
    gint64 pos = -1;
    const bool answered = gst_element_query_position(pb->pipeline, GST_FORMAT_TIME, &pos) && pos >= 0;
    {
      std::lock_guard l(mu_);
      if (pb->status.Status == kStopped) return;
      // A position that cannot be read now skips this tick; nothing is published and the next tick
      // tries again.
      if (!answered) continue;
      pb->status.Position = pos / GST_MSECOND;
      snapshot = pb->status;
      is_current = current_ == pb;
    }
    if (is_current) Publish(snapshot, false);
    if (pos >= duration) {
      StopPlayback(pb, "");
      return;
    }
  }
}

// Requests a stop by posting an error on the bus and returns without waiting. As it takes no
// holder mutex, it may be called with mu_ held, as ExecuteCommand does; a direct teardown would
// lock mu_ again.
void HDMIToolHolder::StopPlayback(const std::shared_ptr<Playback>& pb, const std::string& reason) {
  if (!pb || pb->over.load()) return;
  const std::string text = reason.empty() ? kErrStopped : reason;
  GstBus* bus = gst_element_get_bus(pb->pipeline);
  GError* gerr = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text.c_str());
  // The message copies the error, so that is freed below; the bus takes over the message itself.
  gst_bus_post(bus, gst_message_new_error(GST_OBJECT(bus), gerr, text.c_str()));
  g_error_free(gerr);
  gst_object_unref(bus);
}

void HDMIToolHolder::StopPlayer(const std::string& reason) {
  std::shared_ptr<Playback> pb;
  {
    std::lock_guard l(mu_);
    pb = current_;
  }
  StopPlayback(pb, reason);
}

// Gives the latest playback while it is still current and not stopped; a paused one counts. The
// shared pointer keeps the pipeline valid even if the playback ends during the command.
std::shared_ptr<HDMIToolHolder::Playback> HDMIToolHolder::Active() {
  std::lock_guard l(mu_);
  if (!last_ || last_->status.Status == kStopped || current_ != last_) return nullptr;
  return last_;
}

// Unpacks a websocket command and runs it. Both the parameters and "cmd" may be JSON text in a
// string. A missing "cmd" becomes an empty object, so {"cmdType":"stop"} is enough. Failures are
// logged, not reported back to the sender.
void HDMIToolHolder::RegisterController(const osservice::WebsocketReq& req, const osservice::WsConns& conns) {
  if (conns.empty()) return;
  const nlohmann::json params = Unwrap(req.Payload.Params);
  if (!params.is_object() || params.empty()) return;
  auto type = params.find("cmdType");
  if (type == params.end() || !type->is_string()) return;
  nlohmann::json raw = params.contains("cmd") ? Unwrap(params["cmd"]) : nlohmann::json::object();
  if (auto st = ExecuteCommand(req.UGN, type->get<std::string>(), raw); !st) {
    TVL_LOGD("hdmi command {}: {}", type->get<std::string>(), st.error().Text());
  }
}

Status HDMIToolHolder::ExecuteCommand(const osentity::UserGroupNamespace& ugn, const std::string& cmd_type,
                                      const nlohmann::json& raw) {
  static const std::set<std::string> known = {"play", "stop", "seek", "rate", "volume", "playStatus"};
  if (!known.contains(cmd_type) || !raw.is_object()) return Ok();
  auto pb = Active();
  if (!pb) return Ok();  // only a playing or paused playback takes commands
  try {
    if (cmd_type == "play") {
      osentity::PlayParam p;
      if (raw.contains("playParam")) {
        auto d = jsonrec::Decode<osentity::PlayParam>(raw["playParam"]);
        if (!d) return Ok();
        p = *d;
      }
      // Also reached when "playParam" is missing, because the UFI then stays empty.
      if (p.UFI.empty()) return Err(I18nError(std::string(codes::kFail), keys::kParamErr));
      // The requester's identity replaces whatever the parameters carry, so the file is opened in
      // the sender's own session.
      p.UGN = ugn;
      return HDMIOut("", p);
    }
    if (cmd_type == "stop") {
      StopPlayback(pb, "");
      return Ok();
    }
    // Taken only after "play" and "stop": a play ends up in StartPlayerWithCMD, which locks mu_
    // itself and would deadlock if it were held here.
    std::lock_guard l(mu_);
    if (cmd_type == "seek") {
      const std::string type = raw.value("type", "");
      // The stored duration is in milliseconds and SeekTarget expects nanoseconds. Before
      // StatusLoop has found the duration, there is no real upper bound to seek within.
      auto target = SeekTarget(type, pb->status.Duration * 1000000, raw.value("setPosition", int64_t{0}),
                               raw.value("setOffset", int64_t{0}), [&]() -> std::optional<int64_t> {
                                 gint64 pos = -1;
                                 if (!gst_element_query_position(pb->pipeline, GST_FORMAT_TIME, &pos) || pos < 0) {
                                   return std::nullopt;
                                 }
                                 return pos;
                               });
      if (!target) return std::unexpected(target.error());
      // KEY_UNIT moves to a key frame near the target, so the picture may resume slightly off it.
      // The current rate is passed again because a seek also sets the speed.
      if (!gst_element_seek(pb->pipeline, pb->status.Rate, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), GST_SEEK_TYPE_SET,
                            *target, GST_SEEK_TYPE_NONE, -1)) {
        return Err("hdmi seek failed");
      }
      return Ok();
    }
    if (cmd_type == "rate") {
      const double rate = raw.value("rate", 1.0);
      // Both seek types are NONE, so the position is kept and only the speed changes.
      if (!gst_element_seek(pb->pipeline, rate, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_NONE,
                            -1, GST_SEEK_TYPE_NONE, -1)) {
        TVL_LOGW("hdmi rate {} not taken by the pipeline", rate);
      }
      // Stored because later seeks and the restart of a looping playback pass this value on.
      pb->status.Rate = rate;
      return Ok();
    }
    if (cmd_type == "volume") {
      GstElement* v = gst_bin_get_by_name(GST_BIN(pb->pipeline), kVolumeElement);
      if (!v) {
        TVL_LOGW("hdmi volume control err: {}", "no volume element");
        return Err("no volume element");
      }
      // Limited to 0 to 3, where 1 is the original loudness: 4.5 becomes 3, and a missing field
      // becomes 0, which is silence.
      const double volume = std::clamp(raw.value("volume", 0.0), 0.0, 3.0);
      g_object_set(v, "volume", volume, nullptr);
      // gst_bin_get_by_name returns a reference of its own, which has to be dropped after use.
      gst_object_unref(v);
      pb->status.Volume = volume;
      return Ok();
    }
    // "playStatus"
    const int64_t status = raw.value("status", int64_t{0});
    if (status == kPlaying || status == kPaused) {
      const GstState state = status == kPlaying ? GST_STATE_PLAYING : GST_STATE_PAUSED;
      if (gst_element_set_state(pb->pipeline, state) == GST_STATE_CHANGE_FAILURE) {
        return Err(fmt::format("hdmi set state {} failed", status));
      }
      pb->status.Status = status;
      return Ok();
    }
    if (status == kStopped) {
      StopPlayback(pb, "");
      return Ok();
    }
    return Err(kErrPlayStatus);
  } catch (const nlohmann::json::exception& e) {
    return Ok();  // a command whose fields have the wrong types is ignored
  }
}

void HDMIToolHolder::SetInitVolume(double volume) {
  std::lock_guard l(mu_);
  if (!current_) return;
  GstElement* v = gst_bin_get_by_name(GST_BIN(current_->pipeline), kVolumeElement);
  if (!v) {
    TVL_LOGD("hdmi SetInitVolume err: {}", "no volume element");
    return;
  }
  g_object_set(v, "volume", volume, nullptr);
  gst_object_unref(v);
}

void HDMIToolHolder::PreferProgressController(const osentity::UserGroupNamespace& ugn, const std::string& device) {
  std::lock_guard l(mu_);
  PreferUGND r{ugn, device};
  // A device is listed once, so repeated requests do not make it receive each status twice. It
  // also lets the removal below stop at the first match.
  if (std::find(receivers_.begin(), receivers_.end(), r) == receivers_.end()) receivers_.push_back(std::move(r));
}

void HDMIToolHolder::UnPreferProgressController(const osentity::UserGroupNamespace& ugn, const std::string& device) {
  std::lock_guard l(mu_);
  auto it = std::find(receivers_.begin(), receivers_.end(), PreferUGND{ugn, device});
  if (it != receivers_.end()) receivers_.erase(it);
}

void HDMIToolHolder::ClearPreferProgressController() {
  std::lock_guard l(mu_);
  receivers_.clear();
}

// Copies the receivers under the lock and sends without it, so a slow delivery does not hold up
// commands. With `clear` the list is taken and emptied in one step, even when no notification
// service is available.
void HDMIToolHolder::Publish(const HDMIPlayerStatus& status, bool clear) {
  std::vector<PreferUGND> to;
  {
    std::lock_guard l(mu_);
    to = clear ? std::exchange(receivers_, {}) : receivers_;
  }
  auto n = deps_.notification ? deps_.notification() : nullptr;
  if (!n) return;
  osentity::CommonNotify notice{kEventPlayProgress, jsonrec::ToJson(status), false};
  for (const auto& r : to) {
    // A device that cannot be reached is logged, and the remaining ones still get the status.
    if (auto st = n->PublishToUNDevice(r.UGN, r.Device, notice); !st) {
      TVL_LOGD("hdmi progress to {}: {}", r.Device, st.error().Text());
    }
  }
}

void HDMIToolHolder::PublishToCurrentPreferProgressController(bool clear) {
  // This status comes from last_, so after a playback has ended its final state is what gets sent.
  auto s = CurrentStatus();
  if (s) Publish(*s, clear);
}

std::optional<HDMIPlayerStatus> HDMIToolHolder::CurrentStatus() {
  std::lock_guard l(mu_);
  if (!last_) return std::nullopt;
  return last_->status;
}

std::vector<PreferUGND> HDMIToolHolder::Receivers() {
  std::lock_guard l(mu_);
  return receivers_;
}

bool HDMIToolHolder::HasPipeline() {
  std::lock_guard l(mu_);
  return current_ != nullptr;
}

std::optional<double> HDMIToolHolder::PipelineVolume() {
  std::lock_guard l(mu_);
  if (!current_) return std::nullopt;
  GstElement* v = gst_bin_get_by_name(GST_BIN(current_->pipeline), kVolumeElement);
  // Without an audio branch there is no volume element, so the result is empty rather than 0.
  // Otherwise the value is read from the element itself, not from the stored status.
  if (!v) return std::nullopt;
  double volume = 0;
  g_object_get(v, "volume", &volume, nullptr);
  gst_object_unref(v);
  return volume;
}

std::optional<int64_t> HDMIToolHolder::PipelinePosition() {
  std::lock_guard l(mu_);
  if (!current_) return std::nullopt;
  gint64 pos = -1;
  if (!gst_element_query_position(current_->pipeline, GST_FORMAT_TIME, &pos) || pos < 0) return std::nullopt;
  return pos / GST_MSECOND;
}

bool HDMIToolHolder::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  // Returns true at once when nothing is current and false when the limit passes first.
  // RunMainLoop and a failed start send the wake-up after clearing current_ under this mutex.
  return idle_cv_.wait_for(l, limit, [&] { return current_ == nullptr; });
}

}  // namespace tvl::application::hdmi
