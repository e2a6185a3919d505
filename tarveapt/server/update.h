// The update routes of the update tool's service: the update check, the background
// pre-download of a package (with pause and cancel), the execution of a downloaded
// package, whether an install runs, and the self-update.
//
// Packages live in a folder of their own per module: "/tarvelle/pre-download/rootfs"
// for the root file system, "/userdata/tarvelle/pre-download/<module>" otherwise; the
// package path is the folder joined with the update's hashMD5, "ok" appended once
// complete, "install" appended for the install marker (the service run's instance
// token, 0600). At most one background download and one install run at a time; a live
// download's flag is cleared only by its own task. Every appliance path goes through
// sutils::RootPath. Handlers run on the web layer's threads and answer the reply
// envelope (HTTP 200); downloads, the build waiter and installs run on background
// tasks that the destructor cancels and waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/notify.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::server {

inline constexpr const char* kRootfsPreDownloadDir = "/tarvelle/pre-download/rootfs";
inline constexpr const char* kModulePreDownloadDir = "/userdata/tarvelle/pre-download";
inline constexpr const char* kMsgUpdateTypeError = "update type error";
inline constexpr const char* kMsgStartDownloading = "start downloading";
inline constexpr const char* kMsgUpgrading = "upgrading";
inline constexpr const char* kUnknownVersion = "0.0.0.0000";

enum DownloadStatus : int { kNothingDownloaded = 1, kDownloading = 2, kPackageComplete = 3 };

// The answer of the update check.
struct UpdateCheck {
  bool UpdateFlag = false;
  int64_t UpdateSize = 0;
  std::string LocalVersion;
  std::string LocalBuild;
  std::string LatestVersion;
  std::string LatestBuild;
  std::string UpdateMsg;
  bool KupNeedUpdate = false;
  int Status = kNothingDownloaded;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UpdateCheck;
    return std::make_tuple(F("updateFlag", &T::UpdateFlag), F("updateSize", &T::UpdateSize),
                           F("localVersion", &T::LocalVersion), F("localBuild", &T::LocalBuild),
                           F("latestVersion", &T::LatestVersion), F("latestBuild", &T::LatestBuild),
                           F("updateMsg", &T::UpdateMsg), F("kupNeedUpdate", &T::KupNeedUpdate),
                           F("status", &T::Status));
  }
};
using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// What the routes use of the world; DefaultUpdateDeps acts on the appliance.
struct UpdateDeps {
  std::function<Result<tarvelle::DiffCheck>()> check_rootfs;
  std::function<Result<tarvelle::DiffCheck>()> check_tarvelle;
  std::function<Result<tarvelle::DiffCheck>(const std::string& module, const std::string& src)> diff;
  std::function<Status(std::stop_token, const std::string& module, const std::string& src, const std::string& path)>
      fetch;
  std::function<Status(const tarvelle::DiffCheck&, const std::string& package)> install;
  std::function<void(const std::vector<std::string>& args)> systemctl;
  std::function<void(const osentity::NotifyData&)> notify;
  // Waits `d` (the build waiter's 5 s and the self-update's 2 s ticks); false when
  // `stop` was requested first.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
  std::string instance_token;
};
UpdateDeps DefaultUpdateDeps(std::string instance_token);

// The outcome of the check before a download.
struct PreCheck {
  std::string code;  // empty on success
  std::string msg;
  std::optional<tarvelle::DiffCheck> diff;
  std::string package;  // host path
  std::string module;
  std::string src_version;
};

class UpdateRoutes {
 public:
  explicit UpdateRoutes(UpdateDeps deps);
  ~UpdateRoutes();
  UpdateRoutes(const UpdateRoutes&) = delete;
  UpdateRoutes& operator=(const UpdateRoutes&) = delete;

  // POST "/tarvelle/update/check", "/tarvelle/pre/download", ".../pause", ".../cancel",
  // "/tarvelle/exec/update", "/upgrade"; GET "/tarvelle/installing".
  void Register(web::RouteGroup& g);

  void updateCheck(web::Context& c);
  void preDownload(web::Context& c);
  void preDownloadPause(web::Context& c);
  void preDownloadCancel(web::Context& c);
  void execUpdate(web::Context& c);
  void isInstalling(web::Context& c);
  void ensureKUPUpgraded(web::Context& c);

  PreCheck doPreDownloadCheck(const std::string& type);
  // {code, message}
  std::pair<std::string, std::string> doPreDownload(const std::string& package, const tarvelle::DiffCheck& diff,
                                                    const std::string& module, const std::string& src);

  // True while any background task of these routes runs.
  bool Busy() const;

 private:
  void DownloadTask(std::string package, std::string module, std::string src, std::stop_source cancel);
  void InstallTask(tarvelle::DiffCheck diff, std::string package, bool self);
  bool StopDownload(const char* title, const char* content, std::string* folder);

  UpdateDeps deps_;
  std::atomic<bool> downloading_{false};
  std::atomic<bool> waiting_build_{false};
  std::atomic<bool> kup_checking_{false};
  std::atomic<bool> kup_installing_{false};
  std::atomic<bool> installing_{false};
  std::mutex download_mu_;
  std::optional<std::stop_source> download_cancel_;
  std::string download_folder_;
  concurrent::TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace tvl::kup::server
