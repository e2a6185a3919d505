// The rows of the appliance's own routes: admin backdrop, set-up state, board assets,
// the device group, updates, host status, fans and readiness.
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;

Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", web::Handler h = nullptr, std::source_location where = std::source_location::current()) {
  return Row{m, p, std::move(own), std::move(group), os_path, std::move(h), "", where};
}

// Readiness: nothing written, so a request that passes the checks gets 200 and no body.
void Ready(web::Context& c) { c.Empty(200); }

}  // namespace

void AppendDeviceRows(std::vector<Row>& rows) {
  rows.insert(rows.end(), {
    // /tvl/admin
    R("POST", "/tvl/admin/weston/backdrop", {C::kLoginAdmin}, {}),  // UpdateBackdrop
    // /tvl/tarvelle/init
    R("GET", "/tvl/tarvelle/init/status", {}, {}),  // GetInitStatus
    // /tvl/assets
    R("GET", "/tvl/assets/mainboard/logo", {}, {}),  // MainboardLogo
    R("GET", "/tvl/assets/mainboard/favicon", {}, {}),  // MainboardFavicon
    // /tvl/tarvelle/device
    R("POST", "/tvl/tarvelle/device/power/schedule", {C::kLoginAdmin}, {}, "/os/system/power/schedule"),
    R("GET", "/tvl/tarvelle/device/power/schedule", {C::kLoginAdmin}, {}, "/os/system/power/schedule"),
    R("GET", "/tvl/tarvelle/device/shutdown/plan", {C::kLoginAdmin}, {}, "/os/system/shutdown/plan"),
    R("POST", "/tvl/tarvelle/device/shutdown/cancel", {C::kLoginAdmin}, {}, "/os/system/shutdown/cancel"),
    R("GET", "/tvl/tarvelle/device/certhash", {}, {}),  // GetCertHash
    R("GET", "/tvl/tarvelle/device/info", {}, {}),  // GetDeviceInfoAll
    R("GET", "/tvl/tarvelle/device/sn", {C::kLoginAdmin}, {}),  // GetSNByAdmin
    R("GET", "/tvl/tarvelle/device/mainboard/pic", {}, {}),  // GetMainBoardPic
    R("GET", "/tvl/tarvelle/device/mainboard/logo", {}, {}),  // GetMainBoardLogo
    R("GET", "/tvl/tarvelle/device/mainboard/pv", {}, {}),  // GetMainBoardPV
    R("GET", "/tvl/tarvelle/device/current/running/mode", {}, {}),  // GetDeviceCurrentRunningMode
    R("POST", "/tvl/tarvelle/device/log/export", {C::kLogin}, {}),
    R("GET", "/tvl/tarvelle/device/log/history", {C::kLogin}, {}),  // LogHistory
    R("GET", "/tvl/tarvelle/device/log/comments", {C::kLogin}, {}),  // GetLogComments
    R("POST", "/tvl/tarvelle/device/log/comment", {C::kLogin}, {}),  // PutLogComment
    R("GET", "/tvl/tarvelle/device/log/cat", {}, {}),  // CatJournalctl
    R("POST", "/tvl/tarvelle/device/reset/all", {C::kLoginAdmin}, {}),  // ResetAll
    R("POST", "/tvl/tarvelle/device/export", {C::kLoginAdmin}, {}, "/os/device/export"),
    R("POST", "/tvl/tarvelle/device/shutdown", {C::kLoginAdmin}, {}),  // ShutdownSystem
    R("POST", "/tvl/tarvelle/device/restart", {C::kLoginAdmin}, {}),  // RestartSystem
    R("POST", "/tvl/tarvelle/device/import", {C::kLoginAdmin}, {}, "/os/device/import"),  // administrator: replaces the settings
    R("POST", "/tvl/tarvelle/device/power/save/on", {C::kLoginAdmin, C::kOneAtATime}, {}),  // TurnOnPowerSave
    R("POST", "/tvl/tarvelle/device/power/save/off", {C::kLoginAdmin, C::kOneAtATime}, {}),  // TurnOffPowerSave
    R("GET", "/tvl/tarvelle/device/power/save/auto", {C::kLoginAdmin}, {}),  // GetAutoPowerSave
    R("POST", "/tvl/tarvelle/device/power/save/auto", {C::kLoginAdmin}, {}),  // SetAutoPowerSave
    R("POST", "/tvl/tarvelle/device/power/save/status", {C::kLoginAdmin}, {}),  // GetPowerSaveStatus
    R("POST", "/tvl/tarvelle/device/mem/clear", {C::kLoginAdmin}, {}, "/os/system/mem/clear"),
    R("POST", "/tvl/tarvelle/device/language", {C::kLoginAdmin}, {}),  // SetDefaultLanguage
    R("GET", "/tvl/tarvelle/device/language", {C::kLogin}, {}),  // GetDefaultLanguage
    R("GET", "/tvl/tarvelle/device/language/list", {C::kLogin}, {}),  // ListLanguage
    R("GET", "/tvl/tarvelle/device/timezones", {C::kLoginAdmin}, {}, "/os/system/timezones"),
    R("GET", "/tvl/tarvelle/device/timezone", {C::kLoginAdmin}, {}, "/os/system/timezone"),
    R("POST", "/tvl/tarvelle/device/timezone", {C::kLoginAdmin}, {}, "/os/system/timezone"),
    // /tvl/tarvelle/update
    R("GET", "/tvl/tarvelle/update/check", {}, {}),  // CheckModules
    R("GET", "/tvl/tarvelle/update/download", {C::kLoginAdmin}, {}),  // DownloadModules; administrator: updates
    R("POST", "/tvl/tarvelle/update/download/pause", {C::kLoginAdmin}, {}),  // DownloadModulesPause; administrator: updates
    R("POST", "/tvl/tarvelle/update/download/cancel", {C::kLoginAdmin}, {}),  // DownloadModulesCancel; administrator: updates
    R("POST", "/tvl/tarvelle/update/exec", {C::kLoginAdmin}, {}),  // UpgradeModules; administrator: updates
    R("POST", "/tvl/tarvelle/update/wizard/update", {C::kLoginAdmin}, {}),  // UpdateWizard; administrator: updates
    R("POST", "/tvl/tarvelle/update/wizard/check", {C::kLogin}, {}),  // CheckWizard
    R("GET", "/tvl/tarvelle/update/manual/download", {C::kLoginAdmin}, {}),  // ManualDownloadRootfs; administrator: updates
    R("POST", "/tvl/tarvelle/update/manual/exec", {C::kLoginAdmin}, {}),  // ManualUpgradeRootfs; administrator: updates
    R("GET", "/tvl/tarvelle/update/versions", {}, {}),  // GetTarvelleVersions
    R("POST", "/tvl/tarvelle/update/auto/enable", {C::kLoginAdmin}, {}),  // EnableAutoUpdate
    // /tvl/tarvelle/status
    R("GET", "/tvl/tarvelle/status/cpu/all", {}, {C::kLogin}),  // GetCpuAll
    R("GET", "/tvl/tarvelle/status/cpu/info", {}, {C::kLogin}),  // GetCpuInfo
    R("GET", "/tvl/tarvelle/status/cpu/times", {}, {C::kLogin}),  // GetCpuTimes
    R("GET", "/tvl/tarvelle/status/cpu/percent", {}, {C::kLogin}),  // GetCpuPercent
    R("GET", "/tvl/tarvelle/status/host/info", {}, {C::kLogin}),  // GetHostInfo
    R("GET", "/tvl/tarvelle/status/host/temperatures", {}, {C::kLogin}),  // GetHostSensorsTemperatures
    R("GET", "/tvl/tarvelle/status/load/avg", {}, {C::kLogin}),  // GetLoadAvg
    R("GET", "/tvl/tarvelle/status/load/misc", {}, {C::kLogin}),  // GetLoadMisc
    R("GET", "/tvl/tarvelle/status/mem/all", {}, {C::kLogin}),  // GetMemAll
    R("GET", "/tvl/tarvelle/status/mem/virtual", {}, {C::kLogin}),  // GetVirtualMem
    R("GET", "/tvl/tarvelle/status/mem/swap", {}, {C::kLogin}),  // GetSwapMem
    // /tvl/fan
    R("GET", "/tvl/fan/list/bench", {}, {}, "/os/fan/list"),
    R("GET", "/tvl/fan/strategy/bench", {}, {}, "/os/fan/strategy"),
    R("POST", "/tvl/fan/strategy/bench", {}, {}, "/os/fan/strategy/bench"),
    R("GET", "/tvl/fan/list", {}, {C::kLogin}, "/os/fan/list"),
    R("GET", "/tvl/fan/strategy", {}, {C::kLogin}, "/os/fan/strategy"),
    R("POST", "/tvl/fan/strategy", {}, {C::kLogin}, "/os/fan/strategy"),
    // /tvl/status
    R("HEAD", "/tvl/status/ready", {}, {}, "", Ready),
  });
}

}  // namespace tvl::core::tvlcore
