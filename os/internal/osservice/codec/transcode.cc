// The transcoding task: its pipeline text, the run on the default GLib main context,
// the progress reporter and the cancel through the pipeline's bus.
#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gst/gst.h>

#include "common/jsonrec/jsonrec.h"
#include "common/log/log.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/osservice/codec/codec_handler.h"
#include "os/internal/pkg/gstmedia/gst_util.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::osservice::codec {

using namespace ::tvl::gstmedia;

namespace fs = std::filesystem;

namespace {

// The result carries the general failure code and leaves the wording to the i18n key. Run turns
// that key into text before the error reaches the task.
Error CodecError(const char* key) { return I18nError(std::string(codes::kFail), key); }

// What Run and Cancel share through the task's temporary variable. The bus is set
// once the pipeline exists and cleared when the run ends; a cancel that finds no bus
// yet is kept in `cancelled`.
struct RunControl {
  // Guards both fields below. Run tests `cancelled` and sets `bus` under one hold of this lock, so
  // a cancel either leaves its flag before the test or finds a bus to post to.
  std::mutex mu;
  GstBus* bus = nullptr;  // a reference of its own while set
  bool cancelled = false;
};

// What the bus watch works on; the watch runs on whichever thread iterates the default
// main context.
struct WatchState {
  // Held through the whole handling of a final message, the rename included. Run takes it after
  // the loop to wait for that work to finish.
  std::mutex mu;
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  std::string temp_path;
  std::string final_path;
  std::optional<std::string> err;
  // Set by the first end-of-stream or error message. Later ones are ignored: a cancel posted after
  // the end of stream was handled does not undo a finished result.
  bool over = false;
};

// The second call waits without limit until the change to NULL has completed. By then the sink has
// closed its file, so the callers can rename or delete it, and the pipeline may be unreferenced.
void StopPipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
}

// Ends the run on the first final message: it stops the pipeline, quits the loop and settles the
// temporary file. The outcome goes back to Run through `err`, where no value means success. A
// cancel also arrives here, as an error message.
gboolean OnBusMessage(GstBus*, GstMessage* msg, gpointer data) {
  auto* w = static_cast<WatchState*>(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS: {
      std::lock_guard lk(w->mu);
      if (w->over) break;
      w->over = true;
      StopPipeline(w->pipeline);
      g_main_loop_quit(w->loop);
      std::error_code ec;
      // Both names lie in the same cache folder, so the result appears under its final name only
      // after the pipeline has stopped writing. GetTranscodingFile and the completion check look
      // at final names, not at partial output.
      fs::rename(w->temp_path, w->final_path, ec);
      if (ec) {
        // A result that cannot take its name is a failed transcoding, not a success.
        w->err = fmt::format("rename {}: {}", w->temp_path, ec.message());
        TVL_LOGE("GST bus receive err: {}", *w->err);
        fs::remove(w->temp_path, ec);
      }
      break;
    }
    case GST_MESSAGE_ERROR: {
      GError* gerr = nullptr;
      gchar* debug = nullptr;
      // The parsed error and debug string are copies owned by this function. The message text is
      // taken into `text` before both are freed.
      gst_message_parse_error(msg, &gerr, &debug);
      std::string text = gerr && gerr->message ? gerr->message : "unknown pipeline error";
      if (gerr) g_error_free(gerr);
      g_free(debug);
      std::lock_guard lk(w->mu);
      if (w->over) break;
      w->over = true;
      w->err = text;
      TVL_LOGE("GST bus receive err: {}", text);
      StopPipeline(w->pipeline);
      g_main_loop_quit(w->loop);
      std::error_code ec;
      fs::remove(w->temp_path, ec);
      break;
    }
    default:
      break;
  }
  return TRUE;  // the watch stays for every message
}

// Reports the pipeline's position as the task's progress every tick until `stop`
// (the run is over) or the task's context ends.
void ReportProgress(std::stop_token stop, taskcenter::TaskDO& task, GstElement* pipeline,
                    std::chrono::milliseconds tick) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_token ctx = task.GetTaskCtx();
  // Returns false when the reporter should leave. A request on `stop` wakes the wait at once; the
  // task's context does not notify `cv`, so its end is noticed when the tick runs out.
  auto wait = [&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, tick, [&] { return ctx.stop_requested(); });
    return !stop.stop_requested() && !ctx.stop_requested();
  };
  gint64 duration = -1;
  // A pipeline that has just started may not know its duration yet, so it is asked up to ten
  // times, one tick apart. If it stays unknown the task runs on without progress.
  for (int i = 0; i < 10; ++i) {
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) && duration > 0) break;
    duration = -1;
    if (!wait()) return;
  }
  if (duration <= 0) return;
  // Progress is counted in milliseconds while GStreamer answers in nanoseconds: a film of
  // 90,000,000,000 ns gives a total of 90000.
  task.StartProgress(duration / GST_MSECOND);
  int64_t last = 0;
  while (wait()) {
    gint64 pos = -1;
    if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &pos) || pos < 0) continue;
    const int64_t ms = pos / GST_MSECOND;
    // The task takes increments, not positions. Going from 1000 to 1500 ms adds 500; a position
    // that falls back to 1200 is skipped and `last` stays 1500, so nothing is counted twice.
    if (ms < last) continue;
    if (ms > last) task.IncrementProgress(ms - last);
    last = ms;
  }
}

}  // namespace

// Turns a request into launch text and the two file names without starting anything. Its errors
// carry i18n keys where this function makes them; those of the session and the stream listing pass
// through unchanged.
Result<TranscodingPipe> CodecHandler::GenTranscodingPipe(const osentity::PlayParam& param) {
  std::string path;
  auto s = SessionOf(param, &path);
  if (!s) return std::unexpected(s.error());
  const vfs::Session& session = **s;
  auto info = GetStreamList(session, path);
  if (!info) return std::unexpected(info.error());

  const std::string real = session.GetRealPath({path});
  const std::string cache = session.GetCachePath(path);
  if (cache.empty()) return Err(CodecError(kKeyQueryMediaInfoFail));
  std::error_code ec;
  // Failures to make the folder or set its mode are not reported here, since `ec` is not read.
  // They show up when the pipeline opens its output file.
  if (!fs::exists(cache, ec)) {
    fs::create_directories(cache, ec);
    fs::permissions(cache, fs::perms(0755), ec);
  }
  TranscodingPipe out;
  out.temp_path = (fs::path(cache) / CacheTempName(param.VideoStreamIndex, param.VideoLevel)).string();
  out.final_path = (fs::path(cache) / CacheFileName(param.VideoStreamIndex, param.VideoLevel)).string();

  // A finished result is refused before the indexes are checked, so a repeated request answers
  // "complete" without building a pipeline.
  if (fs::exists(out.final_path, ec)) return Err(CodecError(kKeyTransComplete));
  const auto& videos = info->VideoStreams;
  // The order of the tests matters: the stream index is proved to be in range before it selects
  // the ScaleList that bounds the level. With two streams, index 2 stops at the third test.
  if (param.VideoLevel < 0 || param.VideoStreamIndex < 0 ||
      param.VideoStreamIndex >= static_cast<int64_t>(videos.size()) ||
      param.VideoLevel >= static_cast<int64_t>(videos[param.VideoStreamIndex].ScaleList.size())) {
    return Err(CodecError(kKeyPlayParamErr));
  }
  auto demuxer = DemuxerOf(info->FormatName);
  if (!demuxer) return Err(CodecError(kKeyUnsupportedFormat));
  const auto& v = videos[param.VideoStreamIndex];
  const std::string decoder = GetVideoDecoder(v.CodecName, deps_.installed);
  if (decoder.empty()) return Err(CodecError(kKeyUnsupportedVideoCodec));

  auto [width, height, bps] = v.GetWidthAndHeight(param.VideoLevel);
  // The file's real path goes in quoted and escaped: a name with a quote stays a name.
  out.pipeline = fmt::format("filesrc location={} ! {} name=demux ", QuoteLaunchValue(real), *demuxer);
  // Video runs from its demuxer pad through decoder, encoder and h264parse to the muxer. The zeros
  // lift the queue's time and buffer limits, leaving its byte limit, so one branch can run ahead
  // while the muxer waits for another.
  out.pipeline += fmt::format(
      "demux.{} ! queue ! {} ! {} ! h264parse ! queue max-size-time=0 max-size-buffers=0 ! mux. ",
      GetVideoStreamName(info->FormatName, v), decoder,
      GetHWVideoEncoder(width, height, bps, v.Rotate, deps_.installed));
  // Each audio stream gets its own branch to the same muxer, encoded as AAC. A file without audio
  // adds no branch and yields a video-only result.
  for (const auto& a : info->AudioStreams) {
    out.pipeline += fmt::format(
        "demux.{} ! queue ! {} ! audioconvert ! audioresample ! voaacenc ! queue max-size-time=0 "
        "max-size-buffers=0 ! mux. ",
        GetAudioStreamName(info->FormatName, a), "decodebin");
  }
  out.pipeline += fmt::format("matroskamux name=mux ! queue ! filesink location={}", out.temp_path);
  return out;
}

// Runs one task from payload to finished file and blocks its thread until the bus reports the end.
// Resources taken after the bus is shared are given back through `release`, on the failed start as
// well as on the normal way out.
Status CodecHandler::Run(taskcenter::TaskDO& task) {
  {
    // The check and the count share one lock, so a run is either refused after `destroyed_` is set
    // or already counted in `active_runs_`.
    std::lock_guard lk(run_mu_);
    if (destroyed_) return Err("codec service stopped");
    ++active_runs_;
  }
  // Gives the count back on each way out, early returns and exceptions included. Being declared
  // first, it is destroyed after the run's other locals.
  struct Leave {
    CodecHandler* h;
    ~Leave() {
      std::lock_guard lk(h->run_mu_);
      --h->active_runs_;
    }
  } leave{this};
  auto control = std::make_shared<RunControl>();
  // Cancel finds the control by this exact type, std::shared_ptr<RunControl>; storing another type
  // would make its any_cast fail and the cancel would bypass the bus. Sharing keeps the control
  // alive for a cancel that overlaps the end of the run.
  task.SaveTempVariable(control);
  // The optional hook marks three points where a cancel meets a different state: control stored
  // but no bus, bus shared but nothing playing, and playing but not yet watched.
  auto stage = [&](std::string_view name) {
    if (deps_.on_stage) deps_.on_stage(name, task);
  };
  stage("control");
  osentity::PlayParam param;
  try {
    jsonrec::from_json(task.Payload, param);
  } catch (const std::exception& e) {
    return Err(Tr(kKeyPlayParamErr));
  }
  auto pipe = GenTranscodingPipe(param);
  if (!pipe) {
    const Error& e = pipe.error();
    return Err(e.i18n_key.empty() ? e.Text() : Tr(e.i18n_key, e.args));
  }

  EnsureGstInit();
  GError* perr = nullptr;
  GstElement* pipeline = gst_parse_launch(pipe->pipeline.c_str(), &perr);
  // gst_parse_launch can return an element together with an error. Both cases count as failure,
  // and a partly built pipeline is released.
  if (perr || !pipeline) {
    std::string text = perr && perr->message ? perr->message : "pipeline could not be built";
    if (perr) g_error_free(perr);
    if (pipeline) gst_object_unref(pipeline);
    TVL_LOGE("Codec trans pipeline create err: {}", text);
    return Err(text);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  {
    std::lock_guard lk(control->mu);
    if (control->cancelled || task.GetTaskCtx().stop_requested()) {
      // Cancelled before it played: nothing was written.
      gst_object_unref(bus);
      gst_object_unref(pipeline);
      return Err(kErrTaskCanceled);
    }
    control->bus = GST_BUS(gst_object_ref(bus));
  }
  stage("bus");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  WatchState watch;
  watch.loop = loop;
  watch.pipeline = pipeline;
  watch.temp_path = pipe->temp_path;
  watch.final_path = pipe->final_path;
  auto release = [&] {
    {
      std::lock_guard lk(control->mu);
      if (control->bus) gst_object_unref(control->bus);
      control->bus = nullptr;
    }
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    g_main_loop_unref(loop);
  };

  // Messages posted from here on wait in the bus until the watch is attached. That also holds for
  // a cancel, so starting before watching loses none.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string text = "failed to set the pipeline to PLAYING";
    // No watch exists yet, so the element's own error is still queued and gives a better text than
    // the general one.
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* gerr = nullptr;
      gst_message_parse_error(m, &gerr, nullptr);
      if (gerr && gerr->message) text = gerr->message;
      if (gerr) g_error_free(gerr);
      gst_message_unref(m);
    }
    TVL_LOGE("pipeline state set playing err: {}", text);
    StopPipeline(pipeline);
    std::error_code ec;
    fs::remove(pipe->temp_path, ec);
    release();
    return Err(text);
  }

  std::jthread reporter([&task, pipeline, tick = deps_.progress_tick](std::stop_token st) {
    ReportProgress(st, task, pipeline, tick);
  });
  stage("watch");
  gst_bus_add_watch(bus, OnBusMessage, &watch);
  g_main_loop_run(loop);
  gst_bus_remove_watch(bus);
  // The reporter queries the pipeline through a plain pointer, so it must be joined before
  // `release` drops the last reference held here.
  reporter.request_stop();
  reporter.join();
  {
    // The watch quits the loop before it renames or removes the file, and may do so on another
    // thread. Taking its lock waits for that work, so `err` is complete when it is read below.
    std::lock_guard lk(watch.mu);
    if (!watch.over) StopPipeline(pipeline);
  }
  release();
  if (watch.err) return Err(*watch.err);
  return Ok();
}

// Asks for the end and returns without waiting for it. Once a run has cleared its bus, a late
// cancel only sets a flag that is no longer read.
Status CodecHandler::Cancel(taskcenter::TaskDO& task) {
  std::shared_ptr<RunControl> control;
  try {
    control = std::any_cast<std::shared_ptr<RunControl>>(task.GetTempVariable());
  } catch (const std::bad_any_cast&) {
    return Ok();  // the run has not begun: the task's context keeps the cancel
  }
  std::lock_guard lk(control->mu);
  if (!control->bus) {
    control->cancelled = true;
    return Ok();
  }
  // The error joins the pipeline's own messages, so the watch stops the run and deletes the
  // temporary file as for a real failure, and Run returns this text. The post takes over the
  // message, while `gerr` was copied into it and is freed here.
  GError* gerr = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, kErrTaskCanceled);
  gst_bus_post(control->bus, gst_message_new_error(GST_OBJECT(control->bus), gerr, kErrTaskCanceledDebug));
  g_error_free(gerr);
  return Ok();
}

// Deletes the finished result that the payload names. An unreadable payload or a result that does
// not exist counts as done, so repeating the call is harmless; only a failing deletion is an
// error.
Status CodecHandler::ForceRemove(taskcenter::TaskDO& task) {
  osentity::PlayParam param;
  try {
    jsonrec::from_json(task.Payload, param);
  } catch (const std::exception&) {
    return Ok();
  }
  const std::string file = GetTranscodingFile(param);
  if (file.empty()) return Ok();
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return Err(ec.message());
  return Ok();
}

}  // namespace tvl::osservice::codec
