// Dynamic DNS (the phddns client) and the relay's peer-to-peer switches.
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/fileio.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/setting_keys.h"

namespace tvl::osservice {

namespace sk = settingkey;

Status NetworkHandler::InitDDNS() { return Ok(); }

std::pair<bool, std::string> NetworkHandler::DDNSStatus() { return {false, ""}; }

Result<std::string> NetworkHandler::GetDDNSOpenvpnUserConf(const std::string&, const std::string&) {
  return std::string();
}

// The cause goes to the log only; the caller gets the fixed text kErrDDNSEnable.
Status NetworkHandler::HskDDNSEnable() {
  auto st = runner_->Run(network::Call{std::string(kPhddnsProgram), {"enable"}, std::chrono::seconds(60)});
  if (!st) {
    TVL_LOGW("{}: {}", kErrDDNSEnable, st.error().msg);
    return Err(std::string(kErrDDNSEnable));
  }
  return Ok();
}

// Keeps the first line of the pipeline's output, trimmed: " ab12 \nrest" gives "ab12". Output
// without a line end gives the error "EOF", even if it holds text.
Result<std::string> NetworkHandler::HskDDNSGetSN() {
  auto out = runner_->Output(network::Call{"sh", {"-c", std::string(kPhddnsSNPipeline)}, std::chrono::seconds(30)});
  if (!out) return Err(out.error());
  // the serial number is on the first line; without a line end nothing was read
  auto nl = out->find('\n');
  if (nl == std::string::npos) return Err("EOF");
  return std::string(sutils::TrimSpace(std::string_view(*out).substr(0, nl)));
}

// Anything but a stored boolean true counts as off: no setting service, a failed read or a value
// of another type. The type is tested before get, which would throw on a mismatch.
bool NetworkHandler::StatusFrpP2P() {
  if (!SettingService) return false;
  auto v = SettingService->GetSettingDefault(std::string(sk::kGroupNetworkFrp), std::string(sk::kKeyP2PEnable), false);
  return v && v->is_boolean() && v->get<bool>();
}

// Needs a running relay. The switch is stored before the restart, so a failed restart returns the
// error with the switch already on.
Status NetworkHandler::EnableFrpP2P() {
  if (!relayRunning()) return Err(std::string(kErrP2PNotRunning));
  if (!SettingService) return Err(std::string(kErrP2PEnable));
  if (auto st = SettingService->SetSetting(std::string(sk::kGroupNetworkFrp), std::string(sk::kKeyP2PEnable), true);
      !st) {
    TVL_LOGW("{}: {}", kErrP2PEnable, st.error().msg);
    return Err(std::string(kErrP2PEnable));
  }
  if (auto st = RestartFrp(false); !st) {
    TVL_LOGW("{}: {}", kErrP2PEnable, st.error().msg);
    return Err(std::string(kErrP2PEnable));
  }
  return Ok();
}

// Unlike EnableFrpP2P, this does not ask for a running relay, so the switch can be turned off
// while the relay is stopped. A failed write returns before the restart.
Status NetworkHandler::DisableFrpP2P() {
  if (!SettingService) return Err(std::string(kErrP2PDisable));
  if (auto st = SettingService->SetSetting(std::string(sk::kGroupNetworkFrp), std::string(sk::kKeyP2PEnable), false);
      !st) {
    TVL_LOGW("{}: {}", kErrP2PDisable, st.error().msg);
    return Err(std::string(kErrP2PDisable));
  }
  if (auto st = RestartFrp(false); !st) {
    TVL_LOGW("{}: {}", kErrP2PDisable, st.error().msg);
    return Err(std::string(kErrP2PDisable));
  }
  return Ok();
}

}  // namespace tvl::osservice
