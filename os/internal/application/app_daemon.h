// The app daemon: waits until the OS API answers, then installs and starts every
// registered app (the core server is one of them) for every space, in parallel,
// under the process supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/daemon/daemon.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {

inline constexpr int kOSAPIPort = 40000;
inline constexpr char kReadyPath[] = "/os/status/ready";
inline constexpr char kCoreServerAppCode[] = "tarvellecore";
inline constexpr std::chrono::milliseconds kReadyPollPause{200};

// The spaces every app serves: none without users; else the shared group space, then
// each user's main and private space, in the order of the names.
std::vector<osentity::UserGroupNamespace> SpaceList(const std::vector<std::string>& usernames);

struct AppDaemonOptions {
  daemon::Supervisor* supervisor = nullptr;  // null: daemon::Default()
  std::function<int()> mode;                 // the current system mode
  std::function<std::string()> device_uuid;  // empty: "" (the device identity is not built yet)
  // True when the OS API answers; empty: HEAD "http://localhost:<port>/os/status/ready"
  // answered 200.
  std::function<bool()> api_ready;
  int port = kOSAPIPort;
  std::chrono::milliseconds poll_pause = kReadyPollPause;
  std::stop_token stop;  // ends the wait for the OS API (shutdown)
};

// The app daemon. With keep_running false each app's supervised process is stopped
// before the app is installed. A failing app is logged once as "RunAppDaemon err: ..."
// with the first error; the others are installed and started regardless.
void RunAppDaemon(bool keep_running, const osservice::TvlService& svc, AppDaemonOptions opts);

// HEAD url with the default HTTP client: true on status 200.
bool HeadOK(const std::string& url);

}  // namespace tvl::application
