// The update tool's local service: its start, its route table and its health check.
//
// The service listens on 127.0.0.1:40110 (the setting KUP_LISTEN): it offers
// restarts, resets and the support tunnel with no login of its own, so only local
// programs may reach it. At start it restores support mode, watches the reset button,
// hands a waiting over-the-air image to the system's `update` program and, while the
// unit `tarvelle` is enabled, checks that the OS service comes up: when it does not
// within 60 s, it installs a complete pre-downloaded system package or reinstalls the
// main module in full, then reboots.
//
// The repair cannot loop: the count of repairs made without the OS service coming up
// is kept in "/userdata/tarvelle/kup-repair-count" and stops further repairs at
// kMaxRepairs (the count is cleared once the OS service is ready); factory and
// assembly modes are never repaired; the over-the-air image is renamed to
// "/userdata/update.img.handed" once handed over, so it does not run at every start.
// Waits run on an injectable clock. Every appliance path goes through sutils::RootPath.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::server {

inline constexpr const char* kPreDownloadTarvelle = "/userdata/tarvelle/pre-download/tarvelle";
inline constexpr const char* kUpdateImage = "/userdata/update.img";
inline constexpr const char* kUpdateImageHanded = "/userdata/update.img.handed";
inline constexpr const char* kUpdateNotifyMarker = "/tarvelle-update-notify";
inline constexpr const char* kRepairCountFile = "/userdata/tarvelle/kup-repair-count";
inline constexpr int kMaxRepairs = 2;
inline constexpr auto kHealthLimit = std::chrono::seconds(60);
inline constexpr auto kHealthTick = std::chrono::seconds(5);
inline constexpr auto kNoticeDelay = std::chrono::seconds(60);

// What the start and the health check use of the world; DefaultServiceDeps acts on
// the appliance.
struct ServiceDeps {
  std::function<bool()> tarvelle_enabled;  // systemd reports the unit `tarvelle` enabled
  std::function<bool()> os_ready;          // one readiness probe of the OS service
  std::function<long()> system_mode;
  std::function<Result<tarvelle::DiffCheck>()> check_tarvelle;
  std::function<Result<tarvelle::DiffCheck>(const std::string& module, const std::string& src)> diff;
  std::function<Status(const tarvelle::DiffCheck&, const std::string& package)> install;
  std::function<Status(const tarvelle::DiffCheck&, const std::string& module, const std::string& src)> diff_install;
  std::function<void()> reboot;
  std::function<void(const std::string& image)> run_ota;
  std::function<void()> publish_upgrade_notice;
  // Waits `d`; false when `stop` was requested first.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
ServiceDeps DefaultServiceDeps();

// One readiness probe: HEAD "/os/status/ready" of the OS service answering 200.
bool doCheckOSHealthy();

// The health check's outcome, for the log and the tests.
enum class Health { kReady, kRepairedByPackage, kReinstalled, kRepairFailed, kNotRepaired };

class Service {
 public:
  explicit Service(ServiceDeps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the whole route table on `app` (the websocket first).
  void addRouter(web::App& app);

  // Starts the over-the-air program when an image is waiting (one second later, on a
  // background task), renaming the image once handed over.
  void CheckIfNeedUpdate();
  // The health check and self-repair; blocking.
  Health CheckOSHealthy(std::stop_token stop = {});
  // True when a complete pre-downloaded package for `diff` is present, after cleaning
  // up otherwise.
  bool CheckIfHavePreDiffDownload(const tarvelle::DiffCheck& diff);
  // The notice of the completed upgrade, once per installed system version.
  void checkPublishUpdate(std::stop_token stop = {});

  // On a background task: CheckIfNeedUpdate, then the health check while the unit
  // `tarvelle` is enabled. The destructor stops the waits and waits for the task.
  void StartChecks();

  // Restores support mode from its marker (the relay client as a child of this process).
  void RestoreSupportMode();

  // Waits for the background tasks started so far (tests).
  void Settle();

 private:
  struct Impl;
  ServiceDeps deps_;
  std::unique_ptr<Impl> impl_;
};

// The routes the service serves, as "tarveapt --print-routes" lists them: the table
// bound on an application of its own. Nothing starts and nothing listens.
std::vector<web::RouteInfo> RouteTable();

// Runs the service until SIGTERM or SIGINT, then shuts the web server down within
// 10 s and returns. An error when the listener cannot open.
Status StartServeHttp();

}  // namespace tvl::kup::server
