// The install pipeline: turns a module update (the registry's DiffCheck and its
// package) into installed modules, and hands root-file-system images to the
// over-the-air program.
//
// An install verifies and unpacks the package into a work folder of its own
// ("/userdata/tarvelle/kup-temp/<uuid>-install", removed when the install ends), runs
// the removed modules' kept uninstall scripts, installs the modules in dependency order
// with their scripts (each run as `sh <path>`), records the new versions, tells the
// users and ends with the restart the modules ask for (1 nothing, 2 restart the main
// service, 3 reboot), unless an over-the-air image was left in "/userdata/update.img".
//
// Only one install runs at a time in the process: a second one is refused with
// "A00500" "error.upgrade_pkg_installing". A failing pre-install or install script ends
// the install with that script's error: later modules are not installed, the failed
// module gets no version, and the main service is started again. The package file and
// its folder belong to the caller, who removes them. Every appliance path goes through
// sutils::RootPath. Blocking; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/osentity/notify.h"
#include "common/tvlerrors/error.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::install {

inline constexpr const char* kKupTempDir = "/userdata/tarvelle/kup-temp";
inline constexpr const char* kPreDownloadDir = "/userdata/tarvelle/pre-download";
inline constexpr const char* kKupModuleDir = "/tarvelle/app/kup";
inline constexpr const char* kRootfsVersionPath = "/tarvelle-rootfs-version";
inline constexpr const char* kTarvelleVersionPath = "/tarvelle-version";
inline constexpr const char* kTarvelleVersionBuildPath = "/tarvelle-version-build";
inline constexpr const char* kUpdateNotifyPath = "/tarvelle-update-notify";
inline constexpr const char* kUpdateImagePath = "/userdata/update.img";
inline constexpr const char* kMsgNoImage = "更新升级文件不存在";

// One module to install, in install order.
struct InstallUnit {
  int64_t ModuleId = 0;
  std::string ModuleName;
  std::string FileName;  // "<ModuleId>.tar.gz-install": the module's unpack folder
  bool operator==(const InstallUnit&) const = default;
};

// What an install does besides files and programs; the defaults act on the appliance
// (status LED, notices through the OS service and the websocket).
struct Hooks {
  std::function<void()> led_updating;
  std::function<void()> led_normal;
  std::function<void(const osentity::NotifyData&)> notify;  // persisted notice to all users
};
// Replaces the hooks (empty members keep the defaults); SetHooksForTesting({}) restores.
void SetHooksForTesting(Hooks h);

// The install level: the highest restartLevel among `mods`, at least 1.
int InstallLevel(const std::vector<tarvelle::ModuleVersionBuild>& mods);

// The modules in install order: every module after the modules of this update that
// it requires (requirements on modules outside the update are ignored). Among the
// orders that satisfy this, the one built by inserting each module just before the
// first placed module it requires and reversing; where that order breaks a
// requirement, the earliest such module waits until what it requires is placed.
// Error: a cycle of requirements (also a module requiring itself).
Result<std::vector<InstallUnit>> SortRequireInstallOrder(const std::vector<tarvelle::ModuleVersionBuild>& mods);

// Installs the package `zip_path` (a host path) of the update. `app_name` is the app's
// name for an app update, empty otherwise.
Status DoInstallWithRequires(const tarvelle::DiffCheck& diff, const std::string& zip_path,
                             const std::string& app_name);

// Fetches the package of `module` for `src_version` into the work folder and installs
// it; the fetched file is removed afterwards.
Status DiffInstall(const tarvelle::DiffCheck& diff, const std::string& module, const std::string& src_version,
                   const std::string& app_name);

// Unpacks a root-file-system package (host path) into "/userdata"; when it left
// "/userdata/update.img", starts the over-the-air program on a background task one
// second later and returns. Error: the unpacking's, or "更新升级文件不存在".
Status DoInstallRootfs(const std::string& path);

}  // namespace tvl::kup::install
