/*
 * Runs one RTSP server on the default main context and manages its mount points. The thread that
 * calls SetupServer stays in the main loop while other threads use WaitReady, AddFactory and
 * DelFactory, which see the server through members guarded by mu_. DestroyServer takes those
 * members out under the lock and quits the loop, which sends the serving thread back to its
 * caller. State changes are announced on cv_, so a waiter learns of success, failure or stop.
 */
#include "os/internal/application/gstreamer-rtsp/server.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "common/log/log.h"
#include "os/internal/pkg/gstmedia/gst_util.h"

namespace tvl::application::rtsp {

ServerLayer::~ServerLayer() { DestroyServer(); }

Status ServerLayer::SetupServer(const std::string& service, const std::string& address) {
  gstmedia::EnsureGstInit();
  GstRTSPServer* server = gst_rtsp_server_new();
  g_object_set(server, "service", service.c_str(), "address", address.c_str(), nullptr);
  // attach() binds the socket; a port in use fails here, not later.
  const guint id = gst_rtsp_server_attach(server, nullptr);
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lk(mu_);
    if (id == 0 || server_ != nullptr) {
      // The attach above already made a listening source, for example when a second call asks for
      // port 0, so it is removed before the rejected server is released.
      if (id != 0) g_source_remove(id);
      g_object_unref(server);
      const bool running = server_ != nullptr;
      // A refused second start leaves the state at kReady, as the first server still serves.
      if (!running) state_ = State::kFailed;
      cv_.notify_all();
      const std::string text = running ? "rtsp server already running"
                                       : "rtsp server cannot listen on " + address + ":" + service;
      TVL_LOGE("{}", text);
      return Err(text);
    }
    server_ = server;
    source_id_ = id;
    port_ = gst_rtsp_server_get_bound_port(server);
    loop = g_main_loop_new(nullptr, FALSE);
    // Two references: DestroyServer drops the member's, and this function drops the local one
    // after the run, so the loop stays valid whichever thread finishes first.
    loop_ = g_main_loop_ref(loop);
    state_ = State::kReady;
    cv_.notify_all();
  }
  TVL_LOGI("rtsp server listens on {}:{}", address, port_);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return Ok();
}

void ServerLayer::DestroyServer() {
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  unsigned id = 0;
  {
    std::lock_guard lk(mu_);
    loop = loop_;
    server = server_;
    id = source_id_;
    loop_ = nullptr;
    server_ = nullptr;
    source_id_ = 0;
    port_ = 0;
    // A layer that was never started stays kIdle, so a WaitReady begun before the start still
    // waits.
    if (state_ != State::kIdle || loop || server) state_ = State::kStopped;
    cv_.notify_all();
  }
  if (loop) {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  }
  // The listening source goes with the server, so the port is free afterwards.
  if (id != 0) g_source_remove(id);
  if (server) g_object_unref(server);
}

std::optional<int> ServerLayer::WaitReady(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return state_ != State::kIdle; });
  if (state_ != State::kReady) return std::nullopt;
  return port_;
}

Status ServerLayer::AddFactory(const std::string& path, const std::string& launch) {
  std::lock_guard lk(mu_);
  if (!server_) return Err(kErrServerNotReady);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);  // takes the factory
  // The getter returned a new reference; the server keeps its own.
  g_object_unref(mounts);
  return Ok();
}

Status ServerLayer::DelFactory(const std::string& path) {
  std::lock_guard lk(mu_);
  if (!server_) return Err(kErrServerNotReady);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
  gst_rtsp_mount_points_remove_factory(mounts, path.c_str());
  g_object_unref(mounts);
  return Ok();
}

}  // namespace tvl::application::rtsp
