// The update tool's message catalogues: "locales/<lang>.yaml" for zh-CN, en-US, de-DE
// and ja-JP, built into the program. Keys are group and key joined by a dot
// ("error.download_fail"); texts take printf-style "%s" placeholders.
#pragma once

#include <string_view>

#include "common/localize/localize.h"
#include "common/tvlerrors/error.h"

namespace tvl::kup::i18n {

inline constexpr std::string_view kPattern = "locales/*.yaml";

// Reply texts.
inline constexpr std::string_view kSnMismatch = "error.sn_mismatch";
inline constexpr std::string_view kEnableSupportModeFail = "error.enable_support_mode_fail";
inline constexpr std::string_view kUpgradeProgramCheckFail = "error.upgrade_program_check_fail";
inline constexpr std::string_view kDownloadFail = "error.download_fail";
inline constexpr std::string_view kInstallFail = "error.install_fail";
inline constexpr std::string_view kUpgradePkgErr = "error.upgrade_pkg_err";
inline constexpr std::string_view kUpgradePkgDownloading = "error.upgrade_pkg_downloading";
inline constexpr std::string_view kUpgradePkgBuilding = "error.upgrade_pkg_building";
inline constexpr std::string_view kAutoUpgradePkgBuilding = "error.auto_upgrade_pkg_building";
inline constexpr std::string_view kUpgradePkgInstalling = "error.upgrade_pkg_installing";
inline constexpr std::string_view kUpgradePkgNotReady = "error.upgrade_pkg_not_ready";
inline constexpr std::string_view kUpgradePkgReady = "error.upgrade_pkg_ready";
inline constexpr std::string_view kNoUpgradeRequired = "error.no_upgrade_required";
// Notice titles and contents.
inline constexpr std::string_view kUpgradeCompletedTitle = "message.upgrade_completed_title";
inline constexpr std::string_view kUpgradeCompletedContent = "message.upgrade_completed_content";
inline constexpr std::string_view kDownloadPauseTitle = "message.upgrade_pkg_download_pause_title";
inline constexpr std::string_view kDownloadPauseContent = "message.upgrade_pkg_download_pause_content";
inline constexpr std::string_view kDownloadCancelTitle = "message.upgrade_pkg_download_cancel_title";
inline constexpr std::string_view kDownloadCancelContent = "message.upgrade_pkg_download_cancel_content";
inline constexpr std::string_view kUpgradingTitle = "message.upgrading_title";
inline constexpr std::string_view kUpgradingContent = "message.upgrading_content";
inline constexpr std::string_view kUpgradingRootfsContent = "message.upgrading_rootfs_content";
inline constexpr std::string_view kUpgradingOtaContent = "message.upgrading_ota_content";
inline constexpr std::string_view kDownloadUpgraderTitle = "message.upgrade_download_upgrader_title";
inline constexpr std::string_view kDownloadSystemTitle = "message.upgrade_download_system_title";
inline constexpr std::string_view kDownloadAppTitle = "message.upgrade_download_app_title";
inline constexpr std::string_view kDownloadCompletedTitle = "message.upgrade_download_completed_title";
inline constexpr std::string_view kDownloadCompletedContent = "message.upgrade_download_completed_content";
inline constexpr std::string_view kDownloadAppCompletedTitle = "message.upgrade_download_app_completed_title";
inline constexpr std::string_view kDownloadAppCompletedContent = "message.upgrade_download_app_completed_content";
inline constexpr std::string_view kAppInstalling = "message.app_installing";
inline constexpr std::string_view kAppInstallingContent = "message.app_installing_content";
inline constexpr std::string_view kAppUpgradeCompletedTitle = "message.app_upgrade_completed_title";
inline constexpr std::string_view kAppUpgradeCompletedContent = "message.app_upgrade_completed_content";

// The catalogue files built into the program ("locales/en-US.yaml" -> text).
const localize::FileTree& Catalogues();

// Loads the built-in catalogues into `c` (the process's controller at start).
// Returns the load error; on error the controller is left as it was, so every text
// stays its key.
Status Load(localize::ControllerInstance& c);

// The key's text in the device's default language with `args`; the key itself when
// the process has no controller or no catalogue.
std::string TrDefault(std::string_view key, const std::vector<std::string>& args = {});

}  // namespace tvl::kup::i18n
