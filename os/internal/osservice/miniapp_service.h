// The mini-app handler: preset and installed apps, their spaces, file-event
// registrations and chat robots, and the supervised launch of every app.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

inline constexpr size_t kMaxAppCodeLength = 50;

// An app code names the app's descriptor and program files, its supervised child and
// its cache keys: letters, digits, "_" and "-" only, at most 50 characters.
inline bool ValidAppCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxAppCodeLength) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class MiniAppService : public OSService {
 public:
  // Adds the app-user rows that are missing (one per app and space).
  virtual Status AddAppUser(const std::vector<osentity::AppUserInfo>& items) = 0;
  // Removes every app-user row of the user / of the space.
  virtual Status DeleteAppUser(const std::string& username) = 0;
  virtual Status DeleteAppUser2(const std::string& groupname, const std::string& ns) = 0;
  // A copy of the app's registration for the event type and media group.
  virtual std::optional<osentity::AppEventInfo> GetAppEvent(const std::string& app_code, int64_t event_type,
                                                            const std::string& media_type) = 0;
  // Every stored registration.
  virtual std::vector<osentity::AppEventInfo> GetAppEventList() = 0;
  // The app's record with its spaces and database connection string.
  virtual std::optional<osentity::AppInfo> GetAppInfo(const std::string& app_code) = 0;
  virtual std::vector<osentity::AppMessageRobotInfo> GetAppMessageRobotInfo(
      const osentity::UserGroupNamespace& ugn, const osentity::GetMessageRobotParam& filter) = 0;
  // The apps installed in the space.
  virtual std::vector<osentity::AppInfo> GetInstalledAppList(const osentity::UserGroupNamespace& ugn) = 0;
  // The normal descriptor of the app.
  virtual std::optional<osentity::AppInfo> GetNormalAppInfoByJson(const std::string& app_code) = 0;
  // The descriptors of the installed apps / of the preset apps.
  virtual std::vector<osentity::AppInfo> GetNormalAppList() = 0;
  virtual std::vector<osentity::AppInfo> GetPresetAppList() = 0;
  // The registrations that follow a change of the event type and media groups in the
  // space, each with the space's own folders; app_code "" for every app.
  virtual std::vector<osentity::UserAppEventInfo> GetUserAppEvent(const osentity::UserGroupNamespace& ugn,
                                                                  int64_t event_type,
                                                                  const std::vector<std::string>& media_types,
                                                                  const std::string& app_code) = 0;
  virtual std::optional<osentity::UserAppEventConfig> GetUserAppEventConfig(const osentity::UserGroupNamespace& ugn,
                                                                            const std::string& app_code) = 0;
  // Records the app (when the database is ready) and, with start set, starts it
  // under the process supervisor.
  virtual Status InstallApp(const osentity::AppInfo& app, bool start) = 0;
  // Replaces the app's file-event registrations.
  virtual Status RegisterAppEvent(const std::string& app_code, const std::vector<osentity::PreferOptions>& prefs) = 0;
  virtual Status RegisterAppMessageRobot(const std::string& app_code, const osentity::MessageHandler& robot) = 0;
  virtual Status SetUserAppEventConfig(const osentity::UserGroupNamespace& ugn,
                                       const osentity::UserAppEventConfig& config) = 0;
  virtual Status UninstallApp(const std::string& app_code) = 0;
  // Replaces an older version of the app with the given descriptor and restarts it.
  virtual Status UpdateApp(const osentity::AppInfo& app) = 0;
};

}  // namespace tvl::osservice
