// The example's preset descriptor (sdk/example/preset) with its program `bin` on
// `port` of 127.0.0.1, as a test lays it into a root; not an object when the template
// cannot be read.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tvl::sdk::testing {

inline nlohmann::json PresetExampleDescriptor(const std::string& bin, int port) {
  const char* source = std::getenv("TARVELLE_SOURCE_DIR");
  if (!source) return nullptr;
  std::ifstream in(std::string(source) + "/sdk/example/preset/sdk-example.json.in");
  std::stringstream ss;
  ss << in.rdbuf();
  auto d = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!d.is_object()) return nullptr;
  d["appStartCmd"] = bin;
  d["appAddr"] = "127.0.0.1:" + std::to_string(port);
  d["healthCheckUrl"] = "http://127.0.0.1:" + std::to_string(port) + "/health";
  return d;
}

}  // namespace tvl::sdk::testing
