/*
 * Turns the usable lines of a file into environment variables and skips the others without an
 * error.
 */
#include "common/sutils/envfile.h"

#include <cstdlib>
#include <fstream>

#include "common/sutils/fileio.h"

namespace tvl::sutils {

// setenv is told not to overwrite, so of two lines with the same key the first one counts.
void LoadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    line = std::string(TrimSpace(line));
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = std::string(TrimSpace(line.substr(7)));
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key(TrimSpace(line.substr(0, eq)));
    std::string value(TrimSpace(line.substr(eq + 1)));
    // The size test keeps a lone quote from serving as both ends. Trimming came before, so blanks
    // inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    ::setenv(key.c_str(), value.c_str(), 0);
  }
}

}  // namespace tvl::sutils
