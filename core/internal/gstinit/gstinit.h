// GStreamer's one-time set-up for the core server: every user of GStreamer in the
// process (the WebRTC tunnel, the camera pipelines) calls InitGst before its first
// GStreamer call. Safe from any thread and any number of times.
#pragma once

namespace tvl::core::gstinit {

void InitGst();

}  // namespace tvl::core::gstinit
