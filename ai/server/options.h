// The AI server's command line. Every setting has the default the appliance runs
// with, so the unit starts it without arguments:
//   --listen ADDR          listening address (127.0.0.1:40051; port 0 picks a free one)
//   --model-dir DIR        folder of the models and the label list ("model")
//   --pool-root DIR        a folder images may be read from; repeatable
//                          (default: the spaces' root "/home" below TARVELLE_ROOT)
//   --max-calls N          calls served at once (16)
//   --max-pixels N         largest image in pixels (67108864)
//   --max-image-bytes N    largest image file in bytes (268435456)
//   --model-idle-seconds N a compiled model unused for longer is dropped, checked
//                          every N seconds (300)
#pragma once

#include <string>
#include <vector>

#include "ai/runtime/settings.h"
#include "common/tvlerrors/error.h"

namespace tvl::ai {

inline constexpr const char* kUsage =
    "usage: tarvelleai [--listen ADDR] [--model-dir DIR] [--pool-root DIR]... [--max-calls N]\n"
    "                  [--max-pixels N] [--max-image-bytes N] [--model-idle-seconds N]\n";

// Parses the arguments after the program name. Error: the offending argument.
Result<AiSettings> ParseOptions(const std::vector<std::string>& args);

}  // namespace tvl::ai
