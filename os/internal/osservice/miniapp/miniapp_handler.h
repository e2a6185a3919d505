// The mini-app handler behind the container's MiniAppService slot.
//
// Three layers keep the apps: descriptor files (one JSON AppInfo per app beside its
// program, preset apps in /tarvelle/app/miniapp/preset, installed ones in
// /tarvelle/app/miniapp), the system schema's tables tarve_app and tarve_app_user,
// and the process supervisor, which holds one child per app named by its app code.
// The file-event registrations of apps live in memory (filled by registrations,
// guarded by one mutex) and in tarve_app_event_register; each space's own follow
// folders are cached in the process-wide cache for 600 s.
//
// Children are started from argument vectors (the start command split at single
// blanks), never through a shell, with LANG, APPCODE and IN_DOCKER (and the app's
// credential when one is configured) added to the service's environment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/daemon/daemon.h"
#include "os/internal/osservice/miniapp_service.h"
#include "os/internal/osservice/rdb_service.h"

namespace tvl::osservice::miniapp {

inline constexpr char kPresetDir[] = "/tarvelle/app/miniapp/preset";
inline constexpr char kNormalDir[] = "/tarvelle/app/miniapp";
inline constexpr char kCoreAppCode[] = "tarvellecore";
inline constexpr char kAlreadyLatest[] = "已是最新版本";
inline constexpr char kAppNotExist[] = "app不存在";
inline constexpr char kTooManyDirs[] = "too many dirs";
inline constexpr size_t kMaxFollowDirsChars = 1000;
inline constexpr std::chrono::seconds kFollowDirsTTL{600};
inline constexpr std::chrono::seconds kProbeTimeout{5};

struct MiniAppDeps {
  // The PostgreSQL service (CheckServerReady, ExecSys); null: the database is down.
  std::shared_ptr<RDBService> rdb;
  daemon::Supervisor* supervisor = nullptr;  // null: daemon::Default()
  cache::Cache* cache = nullptr;           // null: cache::Process()
  // The liveness probe of an app with a health URL; empty: HEAD through the shared
  // client with a 5 s limit, alive on status 200.
  std::function<bool(const std::string& url)> probe;
  // The database password handed to apps in their connection string; empty: the
  // device's generated PostgreSQL password.
  std::function<Result<std::string>()> db_password;
  int db_port = 0;  // 0: PgBouncer's port from the environment (6432 on the appliance)
  // The system's default language ("LANG"); empty: the process's localiser.
  std::function<std::string()> default_lang;
  // Further "K=V" environment entries of an app; empty: its credential in
  // "APPCREDENTIAL".
  std::function<std::vector<std::string>(const std::string& app_code)> app_env;
};

// The follow-directory cache key of a space and an app: "appUser_" + owner + "-" +
// namespace + ":" + app code.
std::string FollowDirsKey(const osentity::UserGroupNamespace& ugn, const std::string& app_code);
// The event code: lowercase hex MD5 of app code, event type and media group.
std::string EventCode(const std::string& app_code, int64_t event_type, const std::string& media_type);
// "/" joined with the folder, cleaned: leading slash, no trailing one, ".." stops at "/".
std::string CleanFollowDir(const std::string& dir);
// The program and arguments of a start command split at every single blank.
daemon::Command SplitStartCmd(const std::string& cmd);

class MiniAppHandler : public MiniAppService {
 public:
  explicit MiniAppHandler(MiniAppDeps deps);

  void Check() override {}
  Status Init() override;
  Status Destroy() override { return Ok(); }

  Status AddAppUser(const std::vector<osentity::AppUserInfo>& items) override;
  Status DeleteAppUser(const std::string& username) override;
  Status DeleteAppUser2(const std::string& groupname, const std::string& ns) override;
  std::optional<osentity::AppEventInfo> GetAppEvent(const std::string& app_code, int64_t event_type,
                                                    const std::string& media_type) override;
  std::vector<osentity::AppEventInfo> GetAppEventList() override;
  std::optional<osentity::AppInfo> GetAppInfo(const std::string& app_code) override;
  std::vector<osentity::AppMessageRobotInfo> GetAppMessageRobotInfo(
      const osentity::UserGroupNamespace& ugn, const osentity::GetMessageRobotParam& filter) override;
  std::vector<osentity::AppInfo> GetInstalledAppList(const osentity::UserGroupNamespace& ugn) override;
  std::optional<osentity::AppInfo> GetNormalAppInfoByJson(const std::string& app_code) override;
  std::vector<osentity::AppInfo> GetNormalAppList() override;
  std::vector<osentity::AppInfo> GetPresetAppList() override;
  std::vector<osentity::UserAppEventInfo> GetUserAppEvent(const osentity::UserGroupNamespace& ugn,
                                                          int64_t event_type,
                                                          const std::vector<std::string>& media_types,
                                                          const std::string& app_code) override;
  std::optional<osentity::UserAppEventConfig> GetUserAppEventConfig(const osentity::UserGroupNamespace& ugn,
                                                                    const std::string& app_code) override;
  Status InstallApp(const osentity::AppInfo& app, bool start) override;
  Status RegisterAppEvent(const std::string& app_code, const std::vector<osentity::PreferOptions>& prefs) override;
  Status RegisterAppMessageRobot(const std::string& app_code, const osentity::MessageHandler& robot) override;
  Status SetUserAppEventConfig(const osentity::UserGroupNamespace& ugn,
                               const osentity::UserAppEventConfig& config) override;
  Status UninstallApp(const std::string&) override { return Ok(); }
  Status UpdateApp(const osentity::AppInfo& app) override;

  // The database connection string handed to apps.
  std::string AppDSN();

 private:
  bool DBReady();
  Status ExecSys(const RDBTransactions::TxFn& fn);
  void StartApp(const osentity::AppInfo& app);
  std::vector<osentity::AppInfo> ReadDir(const std::string& dir, const char* missing_log);
  std::optional<osentity::AppInfo> ReadDescriptor(const std::string& dir, const std::string& app_code);

  MiniAppDeps deps_;
  daemon::Supervisor& sup_;
  cache::Cache& cache_;
  // Readers (every file change asks) share it; registrations write.
  std::shared_mutex mu_;
  // "<event type><media group>" -> registrations, one per app code.
  std::map<std::string, std::vector<osentity::AppEventInfo>> events_;
};

}  // namespace tvl::osservice::miniapp
