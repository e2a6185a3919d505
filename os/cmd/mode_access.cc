#include <fstream>
#include <sstream>

#include "common/sutils/root.h"
#include "os/cmd/run.h"

namespace tvl::cmd {
namespace {

int ReadModeFile() {
  std::ifstream in(sutils::RootPath("/tarvelle-mode"));
  if (!in) return kModeAbnormal;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    size_t used = 0;
    std::string t = ss.str();
    int m = std::stoi(t, &used);
    if (m < 0 || t.find_first_not_of(" \t\r\n", used) != std::string::npos) return kModeAbnormal;
    return m;
  } catch (...) {
    return kModeAbnormal;
  }
}

}  // namespace

ModeAccess& GetModeAccess() {
  static ModeAccess access{.current = ReadModeFile, .set = {}, .rollback = {}};
  return access;
}

}  // namespace tvl::cmd
