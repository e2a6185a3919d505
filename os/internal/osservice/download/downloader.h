// The download daemon unit: the OS service owns the life of the aria2 daemon (the
// systemd unit "aria2"), which the core server's download manager drives over
// JSON-RPC. Check makes sure the daemon's session file exists, Init starts the unit
// (not in hibernation mode 99), Destroy stops it; each unit operation waits at most
// 10 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "os/internal/osservice/download_service.h"

namespace tvl::osservice {

inline constexpr std::string_view kAria2Unit = "aria2";
inline constexpr std::string_view kAria2SessionFile = "/userdata/tarvelle/aria2/aria2.session";
inline constexpr std::chrono::seconds kAria2UnitTimeout{10};

class TarveDownloader : public DownloadService {
 public:
  // `mode` gives the current system mode (default: the mode file).
  explicit TarveDownloader(std::function<int()> mode = {});

  // Creates the session file empty (0664) in its folder (0755) when its status cannot
  // be read; an existing file is left alone. Failures are ignored. The process's
  // file-creation mask is not changed.
  void Check() override;
  // Mode 99: nothing is started. Otherwise `systemctl start aria2` within 10 s.
  Status Init() override;
  // `systemctl stop aria2` within 10 s.
  Status Destroy() override;

 private:
  std::function<int()> mode_;
};

}  // namespace tvl::osservice
