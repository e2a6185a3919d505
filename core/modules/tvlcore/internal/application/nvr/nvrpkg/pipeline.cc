/*
 * Builds launch descriptions, parses them into pipelines and ties each started one to a camera
 * context. The main pipeline has to be started first: it caches the relay port that a sub-pipeline
 * looks up. Background tasks share ownership of a running pipeline, and a sub-pipeline is also
 * held by its cache entry. Inside Pipeline a null element means released, and the lock guards each
 * use of it. The stream probe is separate from all this and runs ffprobe as a process of its own.
 */
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/pipeline.h"

#include <gst/gst.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/osentity/network.h"
#include "common/sutils/cmd.h"
#include "core/internal/gateway/network.h"
#include "core/internal/gstinit/gstinit.h"
#include "core/internal/log/log.h"
#include "core/internal/utils/utils.h"

namespace tvl::core::nvrpkg {
namespace {

// A probe that has not answered by then counts as failed.
constexpr auto kProbeLimit = std::chrono::seconds(20);

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `pipe` until `ctx` ends: the watcher is started before the pipeline plays, so a
// context that ends at once still releases it.
void RunUntilDone(const Ctx& ctx, std::shared_ptr<Pipeline> pipe, std::function<void()> on_stop) {
  // Playing starts on a background task, so the start functions return before the state change and
  // their success says only that the description was parsed.
  concurrent::SafeGo([ctx, pipe, on_stop = std::move(on_stop)] {
    concurrent::SafeGo([ctx, pipe, on_stop] {
      ctx->Wait();
      // Sub-pipelines pass no callback, so it may be empty.
      if (on_stop) on_stop();
      pipe->Release();
    });
    pipe->Play();
  });
}

}  // namespace

// Covers a pipeline that was never started; after an earlier Release this finds a null element and
// does nothing.
Pipeline::~Pipeline() { Release(); }

void Pipeline::Play() {
  std::lock_guard lk(mu_);
  // Checked and used under one lock, so Release cannot free the element in between.
  if (element_ != nullptr) gst_element_set_state(element_, GST_STATE_PLAYING);
}

bool Pipeline::Release() {
  std::lock_guard lk(mu_);
  if (element_ == nullptr) return false;
  // GStreamer requires an element to be in the NULL state before its last reference is dropped.
  gst_element_set_state(element_, GST_STATE_NULL);
  gst_object_unref(element_);
  // Marks the pipeline as released, which makes a second Release return false and a late Play do
  // nothing.
  element_ = nullptr;
  return true;
}

bool Pipeline::Released() const {
  std::lock_guard lk(mu_);
  return element_ == nullptr;
}

bool Pipeline::Playing(std::chrono::milliseconds limit) const {
  std::lock_guard lk(mu_);
  if (element_ == nullptr) return false;
  GstState state = GST_STATE_NULL;
  // Converts milliseconds to GStreamer's nanoseconds: 500 becomes 500,000,000. The lock is held
  // during the wait, so a Release on another thread can be held up for as long as `limit`.
  gst_element_get_state(element_, &state, nullptr, static_cast<GstClockTime>(limit.count()) * GST_MSECOND);
  return state == GST_STATE_PLAYING;
}

bool Pipeline::SinkHasSample() const {
  std::lock_guard lk(mu_);
  // A description of one element parses to that bare element, which is not a bin and has no sinks
  // to walk.
  if (element_ == nullptr || !GST_IS_BIN(element_)) return false;
  bool found = false;
  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(element_));
  GValue item = G_VALUE_INIT;
  // Testing found first avoids fetching a further sink after a hit. Any result other than OK,
  // including a change to the bin during the walk, ends the loop.
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GObject* sink = G_OBJECT(g_value_get_object(&item));
    // The property comes from the base sink class; a sink without it is skipped, since reading an
    // unknown property would only raise a GLib warning.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "last-sample") != nullptr) {
      GstSample* sample = nullptr;
      g_object_get(sink, "last-sample", &sample, nullptr);
      if (sample != nullptr) {
        found = true;
        // g_object_get hands over a reference of its own, which has to be dropped here.
        gst_sample_unref(sample);
      }
    }
    // Drops the reference to this sink but keeps the value's type, so the next step can fill it
    // again.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

std::shared_ptr<Pipeline> ParseLaunch(std::string_view description) {
  // gst_parse_launch expects the pipeline alone, without the command-line tool's name.
  if (description.starts_with(kLaunchPrefix)) description.remove_prefix(kLaunchPrefix.size());
  gstinit::InitGst();
  GError* err = nullptr;
  GstElement* el = gst_parse_launch(std::string(description).c_str(), &err);
  if (err != nullptr) {
    // The parser's message may quote the camera's address: only its code is logged.
    log::Debugf("管道描述无法解析: {}", err->code);
    g_error_free(err);
    // GStreamer may return a partly built pipeline together with an error, so both have to be
    // freed.
    if (el != nullptr) gst_object_unref(el);
    return nullptr;
  }
  if (el == nullptr) return nullptr;
  // Nothing reads the pipeline's messages: they are dropped as they come instead of
  // piling up on its bus for as long as the camera runs.
  if (GstBus* bus = gst_element_get_bus(el)) {
    gst_bus_set_sync_handler(
        bus, [](GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }, nullptr, nullptr);
    gst_object_unref(bus);
  }
  return std::make_shared<Pipeline>(el);
}

std::string MainDescription(std::string_view source, int port) {
  // ttl-mc=0 keeps the relay on the appliance itself.
  return fmt::format("{}{} ! udpsink host={} auto-multicast=true ttl-mc=0 port={}", kLaunchPrefix, source,
                     kMulticastGroup, port);
}

std::string SubDescription(int port, std::string_view sink) {
  return fmt::format("{}udpsrc multicast-group={} auto-multicast=true port={} ! {}", kLaunchPrefix, kMulticastGroup,
                     port, sink);
}

Status StartMainPipelineWithCMD(const Ctx& ctx, std::string_view source) {
  auto port = utils::GetFreePort();
  if (!port) return Err(port.error());
  osentity::PortsReqEntity entry;
  entry.Type = 1;
  entry.Description = std::string(kPortDescription);
  entry.Port = *port;
  entry.ForwardPort = 0;
  entry.Time = NowMillis();
  // The port is opened before anything is parsed or played; if the OS service refuses, no pipeline
  // exists yet.
  if (auto s = gateway::AllowPorts({entry}, true, true); !s) return s;
  auto pipe = ParseLaunch(MainDescription(source, *port));
  if (!pipe) return Err(std::string(kErrCreatePipeline));
  // The cached value must be an int, because RedirectPort accepts no other type.
  const int p = *port;
  RunUntilDone(ctx, pipe, [p] { log::Debugf("关闭主管道@{}", p); });
  log::Debugf("启动主管道@{}", p);
  // Until this is stored, RedirectPort gives 0 and StartSubPipelineWithCMD answers kErrMedia.
  return SetValueToCtx(ctx, kCacheRedirectPort, p);
}

Result<std::string> StartSubPipelineWithCMD(const Ctx& ctx, std::string_view sink) {
  const int port = RedirectPort(ctx);
  if (port == 0) return Err(std::string(kErrMedia));
  auto pipe = ParseLaunch(SubDescription(port, sink));
  if (!pipe) return Err(std::string(kErrCreatePipeline));
  RunUntilDone(ctx, pipe, nullptr);
  static std::atomic<uint64_t> counter{0};
  // The counter is shared by the whole process and keeps keys apart when two pipelines start in
  // the same millisecond: the first ends in "-1", the next in "-2".
  std::string key = fmt::format("{}{}-{}", kCacheSubPipelinePrefix, NowMillis(), counter.fetch_add(1) + 1);
  // Stored as std::shared_ptr<Pipeline>, the exact type StopPipelineWithKey casts to. The entry
  // keeps the object, not its GStreamer element, after a release.
  if (auto s = SetValueToCtx(ctx, key, pipe); !s) return Err(s.error());
  if (auto s = SetValueToCtx(ctx, kCacheRedirectPort, port); !s) return Err(s.error());
  return key;
}

Status StopPipelineWithKey(const Ctx& ctx, std::string_view key, int delay_seconds) {
  if (delay_seconds > 0) {
    // The key is copied because the caller's view may be gone when the sleep ends; the captured
    // ctx keeps the cache reachable. The call with 0 then takes the immediate path.
    concurrent::SafeGo([ctx, key = std::string(key), delay_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(delay_seconds));
      (void)StopPipelineWithKey(ctx, key, 0);
    });
    return {};
  }
  auto v = GetValueFromCtx(ctx, key);
  // Only a missing cache is an error. An absent key, a value of another type or an already
  // released pipeline counts as success.
  if (!v) return Err(v.error());
  if (*v) {
    if (const auto* pipe = std::any_cast<std::shared_ptr<Pipeline>>(&**v); pipe && *pipe) (*pipe)->Release();
  }
  return {};
}

Result<osentity::FFProbeInfo> GetURIInfo(std::string_view uri) {
  auto cmd = sutils::WithTimeout(
      sutils::Cmd("ffprobe", {"-v", "quiet", "-show_format", "-show_streams", "-print_format", "json", std::string(uri)}),
      kProbeLimit);
  auto out = sutils::RunCmdWithRes(std::move(cmd));
  // "-v quiet" silences ffprobe's own log, so any text left on the error stream is taken as a
  // failure even if the exit was clean.
  if (!out.ok() || !out.err.empty()) {
    // ffprobe's own text may repeat the address with its credentials: not logged.
    log::Debugf("{}: {} ({})", kErrProbe, RedactURI(uri), out.ok() ? "error output" : out.status.error().msg);
    return Err(std::string(kErrProbe));
  }
  try {
    // Both malformed JSON and fields of the wrong type throw, and end in the same handler.
    return nlohmann::json::parse(out.out).get<osentity::FFProbeInfo>();
  } catch (const std::exception&) {
    log::Debugf("{}: {}", kErrProbe, RedactURI(uri));
    return Err(std::string(kErrProbe));
  }
}

std::string RedactURI(std::string_view uri) {
  const size_t scheme = uri.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = uri.find_first_of("/?", from);
  const std::string_view authority = uri.substr(from, end == std::string_view::npos ? uri.size() - from : end - from);
  std::string out(uri.substr(0, from));
  // The last '@' is used because a password may contain one: "u:p@ss@host" leaves "host".
  const size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (end == std::string_view::npos) return out;
  // The query may carry the credentials as "username" and "password" too.
  std::string_view rest = uri.substr(end);
  const size_t q = rest.find('?');
  // Without a query q is npos, so the whole rest is copied.
  out += rest.substr(0, q);
  if (q != std::string_view::npos) out += "?…";
  return out;
}

}  // namespace tvl::core::nvrpkg
