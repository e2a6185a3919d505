// The rows of the appliance's own routes: admin backdrop, set-up state, board assets,
// the device group, updates, host status, fans and readiness.
#include "common/log-export/log_export.h"
#include "core/internal/tarvehttp/forward.h"
#include "core/modules/tvlcore/cmd/assets/assets.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/device/power.h"
#include "core/modules/tvlcore/cmd/device/system.h"
#include "core/modules/tvlcore/cmd/device/update.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;

Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", web::Handler h = nullptr, std::source_location where = std::source_location::current()) {
  return Row{m, p, std::move(own), std::move(group), os_path, std::move(h), "", where};
}

// A row the core answers itself.
Row H(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group, web::Handler h,
      std::source_location where = std::source_location::current()) {
  return Row{m, p, std::move(own), std::move(group), "", std::move(h), "", where};
}

// Readiness: nothing written, so a request that passes the checks gets 200 and no body.
void Ready(web::Context& c) { c.Empty(200); }

// The import of the pools' system data: a new appliance imports before any account
// exists, so the route is open while the appliance is in mode 2 without an
// administrator; once there is one, the appliance's settings are the administrator's.
void Import(web::Context& c) {
  if (!device::ImportOpen()) {
    static const web::Handler admin = HandlerOf(C::kLoginAdmin);
    admin(c);
    if (c.IsAborted()) return;
  }
  tarvehttp::OSForwardWithContext(c, "/os/device/import");
}

}  // namespace

void AppendDeviceRows(std::vector<Row>& rows) {
  rows.insert(rows.end(), {
    // /tvl/admin
    R("POST", "/tvl/admin/weston/backdrop", {C::kLoginAdmin}, {}),  // UpdateBackdrop
    // /tvl/tarvelle/init
    H("GET", "/tvl/tarvelle/init/status", {}, {}, device::GetInitStatus),
    // /tvl/assets
    H("GET", "/tvl/assets/mainboard/logo", {}, {}, assets::MainboardLogo),
    H("GET", "/tvl/assets/mainboard/favicon", {}, {}, assets::MainboardFavicon),
    // /tvl/tarvelle/device
    R("POST", "/tvl/tarvelle/device/power/schedule", {C::kLoginAdmin}, {}, "/os/system/power/schedule"),
    R("GET", "/tvl/tarvelle/device/power/schedule", {C::kLoginAdmin}, {}, "/os/system/power/schedule"),
    R("GET", "/tvl/tarvelle/device/shutdown/plan", {C::kLoginAdmin}, {}, "/os/system/shutdown/plan"),
    R("POST", "/tvl/tarvelle/device/shutdown/cancel", {C::kLoginAdmin}, {}, "/os/system/shutdown/cancel"),
    H("GET", "/tvl/tarvelle/device/certhash", {}, {}, device::GetCertHash),
    H("GET", "/tvl/tarvelle/device/info", {}, {}, device::GetDeviceInfoAll),
    H("GET", "/tvl/tarvelle/device/sn", {C::kLoginAdmin}, {}, device::GetSNByAdmin),
    H("GET", "/tvl/tarvelle/device/mainboard/pic", {}, {}, device::GetMainBoardPic),
    H("GET", "/tvl/tarvelle/device/mainboard/logo", {}, {}, device::GetMainBoardLogo),
    H("GET", "/tvl/tarvelle/device/mainboard/pv", {}, {}, device::GetMainBoardPV),
    H("GET", "/tvl/tarvelle/device/current/running/mode", {}, {}, device::GetDeviceCurrentRunningMode),
    H("POST", "/tvl/tarvelle/device/log/export", {C::kLogin}, {}, device::ExportLogs),
    H("GET", "/tvl/tarvelle/device/log/history", {C::kLogin}, {}, device::LogHistory),
    H("GET", "/tvl/tarvelle/device/log/comments", {C::kLogin}, {}, device::GetLogComments),
    H("POST", "/tvl/tarvelle/device/log/comment", {C::kLogin}, {}, device::PutLogComment),
    H("GET", "/tvl/tarvelle/device/log/cat", {}, {}, logexport::CatJournalctl),
    H("POST", "/tvl/tarvelle/device/reset/all", {C::kLoginAdmin}, {}, device::ResetAll),
    R("POST", "/tvl/tarvelle/device/export", {C::kLoginAdmin}, {}, "/os/device/export"),
    H("POST", "/tvl/tarvelle/device/shutdown", {C::kLoginAdmin}, {}, device::ShutdownSystem),
    H("POST", "/tvl/tarvelle/device/restart", {C::kLoginAdmin}, {}, device::RestartSystem),
    // Open on a new appliance without an administrator; the administrator's afterwards.
    H("POST", "/tvl/tarvelle/device/import", {}, {}, Import),
    H("POST", "/tvl/tarvelle/device/power/save/on", {C::kLoginAdmin, C::kOneAtATime}, {}, device::TurnOnPowerSave),
    H("POST", "/tvl/tarvelle/device/power/save/off", {C::kLoginAdmin, C::kOneAtATime}, {}, device::TurnOffPowerSave),
    H("GET", "/tvl/tarvelle/device/power/save/auto", {C::kLoginAdmin}, {}, device::GetAutoPowerSave),
    H("POST", "/tvl/tarvelle/device/power/save/auto", {C::kLoginAdmin}, {}, device::SetAutoPowerSave),
    H("POST", "/tvl/tarvelle/device/power/save/status", {C::kLoginAdmin}, {}, device::GetPowerSaveStatus),
    R("POST", "/tvl/tarvelle/device/mem/clear", {C::kLoginAdmin}, {}, "/os/system/mem/clear"),
    H("POST", "/tvl/tarvelle/device/language", {C::kLoginAdmin}, {}, device::SetDefaultLanguage),
    H("GET", "/tvl/tarvelle/device/language", {C::kLogin}, {}, device::GetDefaultLanguage),
    H("GET", "/tvl/tarvelle/device/language/list", {C::kLogin}, {}, device::ListLanguage),
    R("GET", "/tvl/tarvelle/device/timezones", {C::kLoginAdmin}, {}, "/os/system/timezones"),
    R("GET", "/tvl/tarvelle/device/timezone", {C::kLoginAdmin}, {}, "/os/system/timezone"),
    R("POST", "/tvl/tarvelle/device/timezone", {C::kLoginAdmin}, {}, "/os/system/timezone"),
    // /tvl/tarvelle/update
    H("GET", "/tvl/tarvelle/update/check", {}, {}, device::CheckModules),
    H("GET", "/tvl/tarvelle/update/download", {C::kLoginAdmin}, {}, device::DownloadModules),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/download/pause", {C::kLoginAdmin}, {}, device::DownloadModulesPause),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/download/cancel", {C::kLoginAdmin}, {}, device::DownloadModulesCancel),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/exec", {C::kLoginAdmin}, {}, device::UpgradeModules),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/wizard/update", {C::kLoginAdmin}, {}, device::UpdateWizard),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/wizard/check", {C::kLogin}, {}, device::CheckWizard),
    H("GET", "/tvl/tarvelle/update/manual/download", {C::kLoginAdmin}, {}, device::ManualDownloadRootfs),  // administrator: updates
    H("POST", "/tvl/tarvelle/update/manual/exec", {C::kLoginAdmin}, {}, device::ManualUpgradeRootfs),  // administrator: updates
    H("GET", "/tvl/tarvelle/update/versions", {}, {}, device::GetTarvelleVersions),
    H("POST", "/tvl/tarvelle/update/auto/enable", {C::kLoginAdmin}, {}, device::EnableAutoUpdate),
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
    // The bench writer sets a fixed PWM for any fan: the administrator only (the bench of
    // the factory never reaches the core server, which runs only in the user modes).
    R("POST", "/tvl/fan/strategy/bench", {C::kLoginAdmin}, {}, "/os/fan/strategy/bench"),
    R("GET", "/tvl/fan/list", {}, {C::kLogin}, "/os/fan/list"),
    R("GET", "/tvl/fan/strategy", {}, {C::kLogin}, "/os/fan/strategy"),
    R("POST", "/tvl/fan/strategy", {}, {C::kLogin}, "/os/fan/strategy"),
    // /tvl/status
    R("HEAD", "/tvl/status/ready", {}, {}, "", Ready),
  });
}

}  // namespace tvl::core::tvlcore
