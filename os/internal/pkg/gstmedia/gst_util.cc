/*
 * Guards two process-wide steps, the driver path variable and the GStreamer start, with separate
 * once flags, so either can come first and repeats do nothing.
 */
#include "os/internal/pkg/gstmedia/gst_util.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include <gst/gst.h>

namespace tvl::gstmedia {

namespace {
std::once_flag g_env_once;
std::once_flag g_init_once;
std::atomic<bool> g_initialised{false};
}  // namespace

void SetLibvaDriversPathEarly() {
  std::call_once(g_env_once, [] {
    ::setenv(std::string(kLibvaDriversPathEnv).c_str(), std::string(kLibvaDriversPath).c_str(), 1);
  });
}

void EnsureGstInit() {
  std::call_once(g_init_once, [] {
    gst_init(nullptr, nullptr);
    // Set after gst_init returns, so a reader seeing true finds GStreamer ready.
    g_initialised.store(true);
  });
}

bool GstInitialised() { return g_initialised.load(); }

}  // namespace tvl::gstmedia
