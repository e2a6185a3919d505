// The mini-app handler: preset and installed apps, their users, events and robots.
#pragma once

#include "os/internal/osservice/os_service.h"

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
};

}  // namespace tvl::osservice
