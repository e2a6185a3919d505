// The mini-app handler: preset and installed apps, their users, events and robots.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <string>
#include <vector>

#include "common/osentity/notify.h"

namespace tvl::osservice {

class MiniAppService : public OSService {
 public:
  // The descriptors of the preset apps / of the installed apps.
  virtual std::vector<osentity::AppInfo> GetPresetAppList() = 0;
  virtual std::vector<osentity::AppInfo> GetNormalAppList() = 0;
  // Records the app (when the database is ready) and, with start set, starts it
  // under the process supervisor.
  virtual Status InstallApp(const osentity::AppInfo& app, bool start) = 0;
  // Removes the app users of one space (group name and namespace). A handler that
  // keeps no app users has none to remove.
  virtual Status DeleteAppUser2(const std::string& groupname, const std::string& ns) {
    (void)groupname;
    (void)ns;
    return Ok();
  }
};

}  // namespace tvl::osservice
