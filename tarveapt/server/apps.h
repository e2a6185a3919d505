// App updates and the manual root-file-system update of the update tool's service.
//
// An app is a registry module named after the app; its installed version is its
// version file in "/tarvelle/app/kup" ("0.0.0.0000" when missing or empty). An app
// update waits for the registry to build the package (a look every 2 s, 300 s in
// all) and installs only what the registry says is needed, under the install
// pipeline's one-install-at-a-time lock.
//
// The manual update fetches a package from an address that the administrator names
// (reached only through this loopback service and the core server's administrator
// route) and installs it in a second step. It is a small state machine over three
// files: P = "/tarvelle/pre-download/manual-rootfs" while fetching or after a failed
// fetch, P+"ok" once fetched, P+"install" while unpacking. An answer that is not a
// success (2xx) is a failed fetch, never a package; https addresses are fetched with
// TLS verified. Every appliance path goes through sutils::RootPath. Handlers answer
// the reply envelope (HTTP 200); the fetch and the install run on background tasks
// that the destructor waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/concurrent/safe_go.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::server {

inline constexpr const char* kManualRootfsPackage = "/tarvelle/pre-download/manual-rootfs";
inline constexpr const char* kModeFileCopy = "/userdata/tarvelle/tarvelle-mode";
inline constexpr auto kAppBuildTick = std::chrono::seconds(2);
inline constexpr auto kAppBuildLimit = std::chrono::seconds(300);

struct AppDeps {
  std::function<Result<tarvelle::DiffCheck>(const std::string& module, const std::string& src)> diff;
  // The update tool's own pending update (nullopt when there is none or the check failed).
  std::function<std::optional<tarvelle::DiffCheck>()> kup_check;
  // Fetches and installs the app's package.
  std::function<Status(const tarvelle::DiffCheck&, const std::string& app, const std::string& src)> install;
  // GETs `url` into the open file `fd`; an error unless the answer is a success.
  std::function<Status(const std::string& url, int fd, std::stop_token stop)> fetch;
  std::function<Status(const std::string& package)> install_rootfs;
  // Waits `d`; false when the service is stopping.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
};
AppDeps DefaultAppDeps(std::function<std::optional<tarvelle::DiffCheck>()> kup_check);

class AppRoutes {
 public:
  explicit AppRoutes(AppDeps deps);
  ~AppRoutes();
  AppRoutes(const AppRoutes&) = delete;
  AppRoutes& operator=(const AppRoutes&) = delete;

  // POST "/app/update/check", "/app/exec/update", "/tarvelle/manual/pre/download",
  // "/tarvelle/manual/exec/update".
  void Register(web::RouteGroup& g);

  void checkApp(web::Context& c);
  void updateApp(web::Context& c);
  void manualDownloadRootFS(web::Context& c);
  void manualExecUpgradeRootFS(web::Context& c);

  // Waits until the background fetches and installs started so far have ended (tests).
  void Settle();

 private:
  AppDeps deps_;
  std::mutex mu_;  // a check of the manual files and the creation that follows it
  concurrent::TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace tvl::kup::server
