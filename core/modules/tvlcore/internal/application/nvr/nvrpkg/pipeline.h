// The camera's GStreamer pipelines and the stream probe.
//
// The main pipeline pulls the camera and relays its RTP packets to the multicast group
// 239.0.0.1 on a port of the camera's own, opened in the firewall through the OS
// service; each stage reads that relay with a sub-pipeline. Every pipeline runs until
// the context given to it ends; its watcher then sets it to NULL and releases it. A
// sub-pipeline may also be stopped by its cache key: whichever of the two comes first
// releases it, the other finds nothing left to do.
//
// All functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/osentity/media.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/ctx.h"

typedef struct _GstElement GstElement;

namespace tvl::core::nvrpkg {

inline constexpr std::string_view kMulticastGroup = "239.0.0.1";
inline constexpr std::string_view kPortDescription = "NVR相关端口";
inline constexpr std::string_view kLaunchPrefix = "gst-launch-1.0 ";

inline constexpr std::string_view kErrMedia = "流媒体错误";
inline constexpr std::string_view kErrCreatePipeline = "创建管道失败";
inline constexpr std::string_view kErrProbe = "获取视频信息失败";

// One parsed pipeline. Play and Release may race from any thread: Release sets it to
// NULL and drops it exactly once; Play after Release does nothing.
class Pipeline {
 public:
  explicit Pipeline(GstElement* element) : element_(element) {}
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void Play();
  // True when this call released it.
  bool Release();
  bool Released() const;
  // Waits up to `limit` for a pending state change; true when the pipeline is PLAYING.
  bool Playing(std::chrono::milliseconds limit) const;
  // True when a sink of the pipeline holds a buffer it has shown or written.
  bool SinkHasSample() const;

 private:
  mutable std::mutex mu_;
  GstElement* element_;
};

// Parses a launch description (a leading "gst-launch-1.0 " is removed first); null
// when GStreamer refuses it.
std::shared_ptr<Pipeline> ParseLaunch(std::string_view description);

// The main pipeline's description for `source` relaying on `port`.
std::string MainDescription(std::string_view source, int port);
// A sub-pipeline's description reading the relay on `port` into `sink`.
std::string SubDescription(int port, std::string_view sink);

// Takes a free port, opens it through the OS service, starts `source` relayed to the
// multicast group on it, and caches "redirect_port". Errors: the port's or the OS
// service's, "创建管道失败". The pipeline ends with `ctx`.
Status StartMainPipelineWithCMD(const Ctx& ctx, std::string_view source);
// Starts a pipeline reading the relay (the port under "redirect_port") into `sink`;
// result its cache key. Errors: "流媒体错误" without a relay port, "创建管道失败".
// The pipeline ends with `ctx`.
Result<std::string> StartSubPipelineWithCMD(const Ctx& ctx, std::string_view sink);
// Stops the pipeline under `key` now (delay 0 or less) or after `delay_seconds` on a
// background task (then success at once). The cache entry stays.
Status StopPipelineWithKey(const Ctx& ctx, std::string_view key, int delay_seconds);

// ffprobe's JSON of the streams and format of `uri`; "获取视频信息失败" when it fails,
// writes to its error stream, or prints what does not decode.
Result<osentity::FFProbeInfo> GetURIInfo(std::string_view uri);

// `uri` with any user name and password removed, for logs.
std::string RedactURI(std::string_view uri);

}  // namespace tvl::core::nvrpkg
