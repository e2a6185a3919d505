/*
 * Sets up GStreamer at most once per process, whichever thread asks first, and quotes values for
 * pipeline descriptions.
 */
#include "os/internal/osservice/codec/gst_util.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include <gst/gst.h>

namespace tvl::osservice::codec {

namespace {
std::once_flag g_env_once;
std::once_flag g_init_once;
std::atomic<bool> g_initialised{false};
}  // namespace

// Replaces a value already set; setenv is not safe while other threads read the environment.
void SetLibvaDriversPathEarly() {
  std::call_once(g_env_once, [] {
    ::setenv(std::string(kLibvaDriversPathEnv).c_str(), std::string(kLibvaDriversPath).c_str(), 1);
  });
}

void EnsureGstInit() {
  std::call_once(g_init_once, [] {
    gst_init(nullptr, nullptr);
    g_initialised.store(true);
  });
}

bool GstInitialised() { return g_initialised.load(); }

// Backslashes go before quotes and backslashes: a"b becomes "a\"b", outer quotes included.
std::string QuoteLaunchValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tvl::osservice::codec
