// The update routes: thin calls of the update tool's local service (check, download
// with pause and cancel, install, a root file system by hand), the root-file-system
// wizard (the offers that fit the installed version, and the reinstall through the
// update tool's command line), the installed versions and the nightly switch.
//
// Every command names the acting user: "init" in mode 2, else the caller's
// "x-username". The routes that answer "the update tool's envelope" pass its code,
// data and msg unchanged, its failures ("A00460", "A00461", "A00600") included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::core::device {

inline constexpr std::string_view kWizardFile = "/tarvelle/app/rootfs/rootfs-wizard.yaml";
inline constexpr std::string_view kAutoUpdateKey = "auto-update";
// The update tool's command line; the setting names another program.
inline constexpr std::string_view kKupProgramSetting = "TVL_KUP_PROGRAM";
inline constexpr std::string_view kKupProgram = "kup";
inline constexpr std::string_view kMsgWizardUpdateFailed = "升级安装引导失败";
inline constexpr std::string_view kMsgWizardLoadFailed = "安装引导文件加载失败:";
inline constexpr std::string_view kMsgWizardNotAFile = "文件错误";

// GET /tvl/tarvelle/update/check?type=: "A00200" with the check, else "A00500".
void CheckModules(web::Context& ctx);
// GET /tvl/tarvelle/update/download?type=&autoDownload=: the tool's envelope.
void DownloadModules(web::Context& ctx);
// POST .../download/pause, .../download/cancel, .../exec?type=: the tool's envelope.
void DownloadModulesPause(web::Context& ctx);
void DownloadModulesCancel(web::Context& ctx);
void UpgradeModules(web::Context& ctx);
// POST .../wizard/update: `kup ri rootfs`, waited for; "A00500" "升级安装引导失败"
// when it fails.
void UpdateWizard(web::Context& ctx);
// POST .../wizard/check: "A00200" with the fitting offers [{"version","url"}] in file
// order (null when none fits), "A00500" "安装引导文件加载失败:<error>" when the file
// cannot be loaded.
void CheckWizard(web::Context& ctx);
// GET .../manual/download?url=&renew=, POST .../manual/exec.
void ManualDownloadRootfs(web::Context& ctx);
void ManualUpgradeRootfs(web::Context& ctx);
// GET .../versions: the installed versions.
void GetTarvelleVersions(web::Context& ctx);
// POST .../auto/enable?enable=: true when absent or not a boolean, stored as the JSON
// boolean of the nightly switch.
void EnableAutoUpdate(web::Context& ctx);

// One entry of the wizard file.
struct WizardEntry {
  std::string version, url, min_src, max_src;
  bool in_dev = false;
};
// The wizard file's entries; the stat, read or YAML error, or "文件错误" for a folder.
Result<std::vector<WizardEntry>> LoadWizard();
// The offers of `entries` that fit `installed` (both bounds inclusive); an installed
// version that does not parse counts as "v0.0.0", an entry with a bound that does not
// parse is skipped. null when none fits.
nlohmann::json WizardOffers(const std::vector<WizardEntry>& entries, std::string_view installed);

}  // namespace tvl::core::device
