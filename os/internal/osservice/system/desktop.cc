/*
 * Finds the connected displays in sysfs, turns them into the compositor's configuration and
 * replaces files in one step. The functions share no state: the set from ConnectedDisplays goes
 * into WestonIni, the text is stored with WriteFileAtomic, and the same path goes to WestonArgs.
 */
#include "os/internal/osservice/system/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log/log.h"
#include "common/sutils/fileio.h"

namespace tvl::osservice {
namespace fs = std::filesystem;

namespace {
}  // namespace

std::set<std::string> ConnectedDisplays(const std::string& drm_dir) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(drm_dir, ec);
  if (ec) {
    TVL_LOGE("failed to read drm dir: {}", ec.message());
    return out;
  }
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // Connector entries such as card0-HDMI-A-1 have a dash; the card's own entry, card0, has none.
    if (name.find('-') == std::string::npos) continue;
    bool skip = false;
    for (std::string_view bad : {"Writeback", "Virtual", "VGA", "LVDS"}) {
      if (name.find(bad) != std::string::npos) skip = true;
    }
    if (skip) continue;
    std::ifstream in(e.path() / "status");
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    // The value ends in a newline, hence the trim. The comparison must be exact, because
    // "disconnected" also contains "connected".
    if (std::string(sutils::TrimSpace(ss.str())) == "connected") out.insert(name);
  }
  return out;
}

std::string WestonIni(const std::string& background, const std::set<std::string>& displays) {
  std::string s;
  s += "[core]\nbackend=drm-backend.so\nidle-time=0\n\n";
  s += "[libinput]\nenable-tap=true\n\n";
  s += "[shell]\npanel-position=none\nbackground-image=" + background + "\nbackground-type=scale\n\n";
  for (const auto& d : displays) s += "[output]\nname=" + d + "\nmode=1920x1080\n\n";
  return s;
}

Status WriteFileAtomic(const std::string& path, std::string_view text, unsigned mode) {
  const fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Err("mkdir " + p.parent_path().string() + ": " + ec.message());
    ::chmod(p.parent_path().c_str(), 0755);
  }
  // The temporary file lies beside the target because a rename cannot cross file systems.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err("create " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    // A write may take only part of the text; the loop goes on from the offset reached.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is taken before close and unlink, which may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err("write " + tmp + ": " + e);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Err("write " + tmp + ": " + std::strerror(errno));
  }
  // Readers of the path see either the old file or the complete new one. The data was synced
  // first, so the name does not move to contents still missing on disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err("rename " + path + ": " + e);
  }
  return Ok();
}

std::vector<std::string> WestonArgs(const std::string& ini) {
  return {"-B", "drm-backend.so", "--tty=1", "--idle-time=0", "-c", ini, "-S", "wayland-0"};
}

}  // namespace tvl::osservice
