/*
 * Prepares the download daemon's session file and starts and stops its unit through systemctl.
 * Init and Destroy share one helper that puts the unit timeout on the command, and Init first asks
 * the mode callback given to the constructor, or a default one, whether a start is wanted.
 */
#include "os/internal/osservice/download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice {

namespace {

Status Systemctl(std::string_view verb) {
  return sutils::RunCmd(
      sutils::WithTimeout(sutils::Cmd("systemctl", {std::string(verb), std::string(kAria2Unit)}), kAria2UnitTimeout));
}

}  // namespace

TarveDownloader::TarveDownloader(std::function<int()> mode) : mode_(std::move(mode)) {
  if (!mode_) {
    mode_ = [] {
      auto m = osentity::GetSystemMode();
      return m ? static_cast<int>(*m) : static_cast<int>(osconst::kModeAbnormal);
    };
  }
}

void TarveDownloader::Check() {
  const std::string path = sutils::RootPath(kAria2SessionFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  osutils::EnsureDirExist(std::filesystem::path(path).parent_path().string(), 0755);
  // Without O_EXCL or O_TRUNC, a file that appears after the stat is opened with its content kept;
  // its mode then becomes 0664.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return;
  (void)::fchmod(fd, 0664);  // exactly 0664 whatever the mask
  ::close(fd);
}

Status TarveDownloader::Init() {
  if (mode_() == static_cast<int>(osconst::kModePowerSave)) return Ok();
  return Systemctl("start");
}

Status TarveDownloader::Destroy() {
  TVL_LOGD("Destroy download service...");
  return Systemctl("stop");
}

}  // namespace tvl::osservice
