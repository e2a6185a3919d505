// The OpenVPN server of the appliance: switched on and off through its installation
// scripts, one client certificate and row per session of a user, the client
// configurations handed out, and the relay proxy that forwards a public port to it.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/db/crud.h"
#include "common/db/handle.h"
#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/osentity/registry.h"
#include "common/random/random.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/setting_keys.h"

namespace tvl::osservice {

namespace sk = settingkey;
using sqlitemodel::OpenvpnUserSession;

namespace {

// Settings group holding the proxy's switch and public port. The relay's fillConfBySettings reads
// both from this same group, so the two sides have to agree on it.
const std::string kFrp(sk::kGroupNetworkFrp);

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A session id as this handler makes them (and nothing that could leave the folder).
bool ValidSessionID(std::string_view id) {
  // The character set has no slash or dot, so "../x" fails at its first character. A 36-character
  // UUID passes.
  return !id.empty() && id.size() <= 64 && id.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
}

}  // namespace

// Applies the user name rule. Every caller checks it before the name goes into a script argument,
// a file name or a query on the session table.
bool ValidOpenvpnName(std::string_view name) { return osentity::IsValidUserName(name); }

// Puts the fixed directives and the remote line in front of the session's own file, which is
// appended unchanged. Each directive ends with a newline, so the appended text starts on a line of
// its own. Host "h" and port "40001" give "remote h 40001".
std::string OpenvpnClientConf(std::string_view host, std::string_view port, std::string_view session_file) {
  std::string t;
  for (std::string_view line : {"client", "dev tun", "proto tcp"}) t += fmt::format("{}\n", line);
  t += fmt::format("remote {} {}\n", host, port);
  // ignore-unknown-option lets clients that do not know block-outside-dns skip it instead of
  // rejecting the whole configuration.
  for (std::string_view line : {"resolv-retry infinite", "nobind", "persist-key", "persist-tun",
                                "remote-cert-tls server", "auth SHA512", "cipher AES-256-CBC",
                                "ignore-unknown-option block-outside-dns", "verb 3"}) {
    t += fmt::format("{}\n", line);
  }
  t += session_file;
  return t;
}

// Runs one script through bash: the path under the root comes first, then args in order as the
// script's $1, $2 and so on. The failure detail is only logged here; callers return their own
// error text for the step that failed.
Status NetworkHandler::openvpnScript(std::string_view path, std::vector<std::string> args) {
  std::vector<std::string> argv{sutils::RootPath(path)};
  for (auto& a : args) argv.push_back(std::move(a));
  auto st = runner_->Run(network::Call{"bash", std::move(argv), deps_.script_limit});
  if (!st) TVL_LOGW("{} failed: {}", path, st.error().msg);
  return st;
}

// Asks systemd each time instead of keeping a flag, so a server that stopped by itself is noticed.
// A query that errors counts as not running.
bool NetworkHandler::OpenvpnEnableStatus() {
  auto out = runner_->Output(
      network::Call{"systemctl", {"is-active", "--system", std::string(kOpenvpnUnit)}, std::chrono::seconds(5)});
  if (!out) {
    // "inactive" and "failed" come with a non-zero exit status: not running either way
    TVL_LOGD("get openvpn status failed: {}", out.error().msg);
    return false;
  }
  // systemctl ends its answer with a newline, so the text is trimmed before the exact comparison.
  // "active\n" matches, "activating\n" does not.
  return sutils::TrimSpace(*out) == "active";
}

Result<std::string> NetworkHandler::openvpnAddress() {
  auto info = GetNetworkInfo();
  if (!info) return Err(info.error());
  // the first listed interface that has an IPv4 address: an empty one would give a
  // "remote" line without a host
  for (const auto& i : *info) {
    if (!i.IPv4.empty()) return i.IPv4;
  }
  return Err(std::string(kErrOpenvpnNoIP));
}

// Brings the server back when the stored switch is on. A missing settings service, a failed read
// or a value that is not a boolean counts as off and returns Ok.
Status NetworkHandler::InitOpenvpn() {
  if (!SettingService) return Ok();
  auto v = SettingService->GetSettingDefault(std::string(sk::kGroupNetworkOpenvpn), std::string(sk::kKeyEnable), false);
  if (!v || !v->is_boolean() || !v->get<bool>()) return Ok();
  std::error_code ec;
  const std::string dir = sutils::RootPath(kOpenvpnUserDir);
  // An existing folder is no error here. The mode is set by a separate chmod on every pass,
  // because create_directories leaves it to the umask and does not touch a folder that already
  // exists.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0750);
  if (auto st = OpenvpnEnable(); !st) {
    TVL_LOGE("{}: {}", kErrOpenvpnInit, st.error().msg);
    return Err(std::string(kErrOpenvpnInit));
  }
  return Ok();
}

// Takes openvpn_mu_ itself, so InitOpenvpn calls it without the lock. The three scripts run in a
// fixed order with the same address, and the first failure ends the sequence with the error of its
// step.
Status NetworkHandler::OpenvpnEnable() {
  std::lock_guard lock(openvpn_mu_);
  if (OpenvpnEnableStatus()) return Ok();
  auto addr = openvpnAddress();
  if (!addr) return Err(addr.error());
  if (!openvpnScript(kOpenvpnLoadIptable, {*addr})) return Err(std::string(kErrOpenvpnIptable));
  if (!openvpnScript(kOpenvpnInstallRSA, {*addr})) return Err(std::string(kErrOpenvpnRSA));
  if (!openvpnScript(kOpenvpnLoadServer, {*addr})) return Err(std::string(kErrOpenvpnServer));
  // Scripts that exit successfully do not prove that the unit runs, so systemd is asked again.
  // Only then is the switch stored as on, which is what InitOpenvpn later acts on.
  if (!OpenvpnEnableStatus()) return Err(std::string(kErrOpenvpnInit));
  if (SettingService) {
    (void)SettingService->SetSetting(std::string(sk::kGroupNetworkOpenvpn), std::string(sk::kKeyEnable), true);
  }
  return Ok();
}

Status NetworkHandler::OpenvpnDisable() {
  std::lock_guard lock(openvpn_mu_);
  if (!OpenvpnEnableStatus()) return Ok();
  (void)openvpnScript(kOpenvpnUninstall, {});
  // Storing the switch as off keeps InitOpenvpn from starting the server again.
  if (SettingService) {
    (void)SettingService->SetSetting(std::string(sk::kGroupNetworkOpenvpn), std::string(sk::kKeyEnable), false);
  }
  return Ok();
}

// Creates the row and the client certificate together and returns the new session id. The mutex is
// held throughout, so adding, deleting and rotating sessions never overlap with each other or with
// switching the server.
Result<std::string> NetworkHandler::OpenvpnAddUserSession(const std::string& user, const std::string& name) {
  std::lock_guard lock(openvpn_mu_);
  if (!OpenvpnEnableStatus()) return Err(std::string(kErrOpenvpnOff));
  if (!ValidOpenvpnName(user)) return Err(std::string(kErrOpenvpnClientAdd));
  if (!SqliteService) return Err(std::string(kErrOpenvpnAddRow) + "sqlite db is unavailable");
  OpenvpnUserSession row;
  row.Username = user;
  row.SessionID = random::NewUUID();
  // A session without a name shows its id instead.
  row.Name = name.empty() ? row.SessionID : name;
  row.CreateTime = NowMillis();
  // Tells the two failures apart after the transaction: a script failure gets its own error, while
  // a database failure is reported with the database's message.
  bool script_failed = false;
  auto st = SqliteService->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // the id column is a plain key: the next number is taken inside this transaction
    auto max = h.Query("SELECT COALESCE(MAX(id), 0) FROM " + std::string(sqlitemodel::kTableOpenvpnUserSession));
    if (!max) return Err(max.error());
    // MAX over an empty table is NULL, which COALESCE turns into 0, so the first row gets id 1.
    // With a highest id of 7 the next is 8.
    row.ID = std::stoll(std::string(max->Get(0, 0))) + 1;
    // The row is inserted before the script runs, so a failed insert creates no certificate.
    if (auto ins = db::Insert(h, OpenvpnUserSession::Def(), row); !ins) return ins;
    // The client name is user, hyphen, session id. Deleting, rotating and openvpnSessionFile build
    // the same name, so a change to this format must be made in all of them.
    if (!openvpnScript(kOpenvpnClientAdd, {user + "-" + row.SessionID})) {
      script_failed = true;
      return Err(std::string(kErrOpenvpnClientAdd));
    }
    return Ok();
  });
  if (!st) {
    if (script_failed) return Err(std::string(kErrOpenvpnClientAdd));
    return Err(std::string(kErrOpenvpnAddRow) + st.error().msg);
  }
  return row.SessionID;
}

// Works with the server switched off too. Malformed input and unknown sessions return Ok without
// touching anything.
Status NetworkHandler::OpenvpnDelUserSession(const std::string& user, const std::string& session) {
  if (!SqliteService || !ValidOpenvpnName(user) || !ValidSessionID(session)) return Ok();
  std::lock_guard lock(openvpn_mu_);
  (void)SqliteService->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The script does not check ownership, so it runs only after a row with both this user and
    // this session has been found.
    auto n = db::Count(h, OpenvpnUserSession::Def(), "WHERE username = ? AND session_id = ?", {user, session});
    if (!n || *n == 0) return Ok();
    (void)openvpnScript(kOpenvpnClientDelete, {user + "-" + session});
    auto d = db::Delete(h, OpenvpnUserSession::Def(), "WHERE username = ? AND session_id = ?", {user, session});
    if (!d) TVL_LOGW("delete openvpn session failed: {}", d.error().msg);
    return Ok();
  });
  return Ok();
}

// Renames a session and, with rotate, replaces its certificate while the session id stays the
// same.
Status NetworkHandler::OpenvpnUpdateUserSession(const std::string& user, const std::string& session,
                                                const std::string& name, bool rotate) {
  std::lock_guard lock(openvpn_mu_);
  if (!OpenvpnEnableStatus()) return Err(std::string(kErrOpenvpnOff));
  if (!ValidOpenvpnName(user) || !ValidSessionID(session)) return Ok();
  if (!SqliteService) return Err(std::string(kErrOpenvpnUpdateRow));
  // Carries the script step's error out of the callback. If it is still empty after a failure, the
  // database was the cause and the general update error is returned.
  std::string fail;
  auto st = SqliteService->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // SQLite counts a matched row even when the new name equals the old one, so a rotation that
    // keeps the name still goes through.
    auto n = h.Exec("UPDATE " + std::string(sqlitemodel::kTableOpenvpnUserSession) +
                        " SET name = ? WHERE username = ? AND session_id = ?",
                    {name, user, session});
    if (!n) return Err(n.error());
    // another user's id, or none: nothing changed and nothing is rotated
    if (*n == 0 || !rotate) return Ok();
    const std::string client = user + "-" + session;
    // The replacement uses the same client name, so the old certificate is removed before the new
    // one is made.
    if (!openvpnScript(kOpenvpnClientDelete, {client})) {
      fail = kErrOpenvpnClientDelete;
      return Err(fail);
    }
    if (!openvpnScript(kOpenvpnClientAdd, {client})) {
      fail = kErrOpenvpnClientAdd;
      return Err(fail);
    }
    return Ok();
  });
  if (!st) return Err(fail.empty() ? std::string(kErrOpenvpnUpdateRow) : fail);
  return Ok();
}

// An invalid user name gives an empty list, while a missing database is an error. Ids are taken as
// the highest plus one, so ordering by id is creation order.
Result<std::vector<osentity::OpenvpnUserSessionEntity>> NetworkHandler::OpenvpnGetUserSessions(
    const std::string& user) {
  std::vector<osentity::OpenvpnUserSessionEntity> out;
  if (!ValidOpenvpnName(user)) return out;
  if (!SqliteService) return Err("sqlite db is unavailable");
  auto st = SqliteService->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, OpenvpnUserSession::Def(), "WHERE username = ? ORDER BY id", {user});
    if (!rows) return Err(rows.error());
    for (const auto& r : *rows) out.push_back({r.SessionID, r.Name, r.CreateTime});
    return Ok();
  });
  if (!st) return Err(st.error());
  return out;
}

// Reads the stored part of a client configuration, shared by the LAN and relay variants. Both
// therefore need a running server.
Result<std::string> NetworkHandler::openvpnSessionFile(const std::string& user, const std::string& session) {
  if (!OpenvpnEnableStatus()) return Err(std::string(kErrOpenvpnOff));
  // Both parts are checked before they are joined into a path, which keeps the file inside the
  // user folder.
  if (!ValidOpenvpnName(user) || !ValidSessionID(session)) return Err(std::string(kErrOpenvpnNoConf));
  const std::string path = sutils::RootPath(fmt::format("{}/{}-{}.ovpn", kOpenvpnUserDir, user, session));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Err(std::string(kErrOpenvpnNoConf));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on the input, so it yields empty text; only a real
  // read error is reported.
  if (in.bad()) return Err(fmt::format("read {}: failed", path));
  return ss.str();
}

// Configuration for clients on the local network: the appliance's own address and the fixed server
// port, where GetFrpOpenvpnUserConf uses the registry host and the stored public port.
Result<std::string> NetworkHandler::OpenvpnGetLanConf(const std::string& user, const std::string& session) {
  auto file = openvpnSessionFile(user, session);
  if (!file) return Err(file.error());
  auto addr = openvpnAddress();
  if (!addr) return Err(addr.error());
  return OpenvpnClientConf(*addr, std::to_string(kOpenvpnPort), *file);
}

// Children started by address have no fixed name to ask for; they show up through DataURLs once
// doStartFrp has recorded them. The meta and auto children are looked up by name.
bool NetworkHandler::relayRunning() {
  auto& sup = supervisor();
  return !frpDisabled() &&
         (sup.Exist(std::string(kFrpChildMeta)) || !DataURLs.Empty() || sup.Exist(std::string(kFrpChildAuto)));
}

bool NetworkHandler::StatusFrpOpenvpnProxy() {
  if (!SettingService) return false;
  auto v = SettingService->GetSettingDefault(kFrp, std::string(sk::kKeyOpenvpnEnable), false);
  return v && v->is_boolean() && v->get<bool>();
}

// The switch and the port must be stored before RestartFrp, because the rebuilt clients read both
// back from the settings in fillConfBySettings.
Status NetworkHandler::EnableFrpOpenvpnProxy() {
  if (!relayRunning()) return Err(std::string(kErrP2PNotRunning));
  if (!OpenvpnEnableStatus()) return Err(std::string(kErrOpenvpnOff));
  if (!SettingService) return Err(std::string(kErrOpenvpnProxyOn));
  if (auto st = SettingService->SetSetting(kFrp, std::string(sk::kKeyOpenvpnEnable), true); !st) {
    TVL_LOGW("{}: {}", kErrOpenvpnProxyOn, st.error().msg);
    return Err(std::string(kErrOpenvpnProxyOn));
  }
  auto port = BindTarveExportServerPort(deps_.registry, kOpenvpnService, "");
  if (!port) {
    TVL_LOGW("{}: {}", kErrOpenvpnBind, port.error().msg);
    return Err(std::string(kErrOpenvpnBind));
  }
  // Stored as a decimal string, since both readers accept only a JSON string.
  if (auto st = SettingService->SetSetting(kFrp, std::string(sk::kKeyOpenvpnServerPort), std::to_string(*port)); !st) {
    TVL_LOGW("{}: {}", kErrOpenvpnStorePort, st.error().msg);
    return Err(std::string(kErrOpenvpnStorePort));
  }
  if (auto st = RestartFrp(false); !st) {
    TVL_LOGW("{}: {}", kErrOpenvpnRelayOn, st.error().msg);
    return Err(std::string(kErrOpenvpnRelayOn));
  }
  return Ok();
}

// Switches the setting off first, so the clients rebuilt by RestartFrp get no OpenVPN address or
// port. Releasing the public port is best effort and does not hold up that restart.
Status NetworkHandler::DisableFrpOpenvpnProxy() {
  if (!SettingService) return Err(std::string(kErrOpenvpnProxyOffFail));
  if (auto st = SettingService->SetSetting(kFrp, std::string(sk::kKeyOpenvpnEnable), false); !st) {
    TVL_LOGW("{}: {}", kErrOpenvpnProxyOffFail, st.error().msg);
    return Err(std::string(kErrOpenvpnProxyOffFail));
  }
  (void)UnbindTarveExportServerPort(deps_.registry, kOpenvpnService);
  if (auto st = RestartFrp(false); !st) {
    TVL_LOGW("{}: {}", kErrOpenvpnRelayReset, st.error().msg);
    return Err(std::string(kErrOpenvpnRelayReset));
  }
  return Ok();
}

Result<std::string> NetworkHandler::GetFrpOpenvpnUserConf(const std::string& user, const std::string& session) {
  if (!StatusFrpOpenvpnProxy()) return Err(std::string(kErrOpenvpnProxyOff));
  auto file = openvpnSessionFile(user, session);
  if (!file) return Err(file.error());
  std::string port;
  if (SettingService) {
    auto v = SettingService->GetSettingDefault(kFrp, std::string(sk::kKeyOpenvpnServerPort), "");
    if (v && v->is_string()) port = v->get<std::string>();
  }
  // A missing or non-string setting leaves the port empty. It is refused here because the remote
  // line would lack its port.
  if (port.empty()) return Err(std::string(kErrOpenvpnNoPort));
  const std::string host = deps_.registry_host ? deps_.registry_host() : osentity::GetRegistryHost();
  return OpenvpnClientConf(host, port, *file);
}

}  // namespace tvl::osservice
