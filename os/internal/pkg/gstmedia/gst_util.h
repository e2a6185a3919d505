// GStreamer for the whole OS service: one initialisation per process and the quoting
// of text placed into a launch description.
#pragma once

#include <string>
#include <string_view>

#include "common/sutils/cmd.h"

namespace tvl::gstmedia {

// Where the VA-API drivers live on the appliance.
inline constexpr std::string_view kLibvaDriversPathEnv = "LIBVA_DRIVERS_PATH";
inline constexpr std::string_view kLibvaDriversPath = "/usr/lib/x86_64-linux-gnu/dri";

// Sets LIBVA_DRIVERS_PATH for the process. The environment may only change while
// no other thread reads it: the program's entry calls this before it starts any
// thread; later calls do nothing.
void SetLibvaDriversPathEarly();

// Initialises GStreamer once for the process (without arguments); every later call
// returns at once. Thread-safe.
void EnsureGstInit();

// Whether GStreamer is initialised by this process.
bool GstInitialised();

// Values placed into a launch description are quoted by the shared helper.
using sutils::QuoteLaunchValue;

}  // namespace tvl::gstmedia
