// The RTSP server layer: one GStreamer RTSP server on the process's default GLib main
// context, and its mount-point table of launch pipelines.
//
//   rtsp::ServerLayer layer;
//   concurrent::SafeGo([&] { layer.SetupServer("8554", "0.0.0.0"); });  // serves
//   layer.WaitReady(std::chrono::seconds(5));
//   layer.AddFactory("/ann-main-<uuid>", "( filesrc location=... )");
//   layer.DestroyServer();                              // SetupServer returns
//
// Every client that plays a mount gets its own pipeline from the launch text (the
// factories are not shared). Every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/tvlerrors/error.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GMainLoop GMainLoop;

namespace tvl::application::rtsp {

inline constexpr char kErrServerNotReady[] = "rtsp server not ready";

class ServerLayer {
 public:
  ServerLayer() = default;
  ServerLayer(const ServerLayer&) = delete;
  ServerLayer& operator=(const ServerLayer&) = delete;
  ~ServerLayer();

  // Creates the server on `service` (a port number; "0" picks a free one) and
  // `address`, attaches it to the default main context and runs a main loop on that
  // context. Blocks until DestroyServer quits the loop; returns at once with the error
  // when the server cannot listen or a server already runs.
  Status SetupServer(const std::string& service, const std::string& address);
  // Quits and forgets the loop and releases the server; nothing when none runs.
  void DestroyServer();

  // Waits up to `limit` for the server to listen; the bound port, or nothing when it
  // did not start in time, failed to start or was stopped.
  std::optional<int> WaitReady(std::chrono::milliseconds limit);

  // Mounts `launch` (the launch text of a bin) at `path`, replacing a factory there.
  // Fails when no server listens.
  Status AddFactory(const std::string& path, const std::string& launch);
  // Removes the factory at `path`; fails when no server listens.
  Status DelFactory(const std::string& path);

 private:
  enum class State { kIdle, kReady, kFailed, kStopped };

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kIdle;
  GstRTSPServer* server_ = nullptr;
  GMainLoop* loop_ = nullptr;
  unsigned source_id_ = 0;
  int port_ = 0;
};

}  // namespace tvl::application::rtsp
