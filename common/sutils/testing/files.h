// Files of tests: reading one back whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tvl::sutils::testing {

// The whole file as bytes; "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tvl::sutils::testing
