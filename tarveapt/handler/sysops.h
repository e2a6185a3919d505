// System operations of the update tool's service that do not depend on the main
// service: restart it, force a reboot, reset the appliance to its initial state, and
// switch the remote-support tunnel on and off.
//
// Operations that end the running system answer their caller first and act one
// second later on a background task. The reset and both support switches begin with
// the serial check: when the appliance has a serial ("/oem/tarvelle-sn", trimmed),
// the query parameter "sn" must equal it exactly.
//
// Support mode keeps a reverse tunnel open through the makers' support relay to the
// appliance's SSH port: the relay client runs as the supervised child "frpc-recover"
// under the name "recover-proxy". The relay configuration is written before the
// support marker, both 0600 through a temporary file and a rename, so a failed write
// never leaves a marker that a later enable would take as an open tunnel. Every
// appliance path goes through sutils::RootPath. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/daemon/daemon.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/context.h"

namespace tvl::kup::handler {

inline constexpr const char* kSupportDir = "/tarvelle/app/frp";
inline constexpr const char* kSupportMarker = "/tarvelle/app/frp/support.mode";
inline constexpr const char* kSupportConfig = "/tarvelle/app/frp/frpc-support.toml";
inline constexpr const char* kFrpcPath = "/tarvelle/app/frp/frpc";
inline constexpr const char* kRecoverProxyPath = "/tarvelle/app/frp/recover-proxy";
inline constexpr const char* kSupportChild = "frpc-recover";
inline constexpr const char* kUserDataBackup = "/root/tarvelle.backup";
inline constexpr const char* kUserDataDir = "/userdata/tarvelle";
inline constexpr int kSupportRelayPort = 7000;

// The relay configuration for a support id (TOML, no token).
std::string SupportRelayConfig(const std::string& id, const std::string& relay_host, const std::string& domain);

// What the operations use of the world; DefaultSysOpsDeps acts on the appliance.
struct SysOpsDeps {
  std::function<Status()> restart_tarvelle;       // systemctl restart tarvelle (10 s)
  std::function<void()> force_reboot;            // sync, then reboot -f
  std::function<void()> reboot;                  // sync(2), sync, reboot
  std::function<Status()> stop_nats;             // systemctl stop nats-server (10 s)
  std::function<Status(long mode)> set_system_mode;
  std::function<void(const std::vector<std::string>& args)> systemctl;  // results ignored
  // The pause before an operation that ends the running system acts (1 s).
  std::function<void()> pause;
  daemon::Supervisor* supervisor = nullptr;  // the process's supervisor
  std::string relay_host;
  std::string support_domain;
  // The folder of the core server's generated configuration, removed by the reset.
  std::string core_config_dir = "/tarvelle/app/tvlserver";
};
SysOpsDeps DefaultSysOpsDeps();

class SystemOps {
 public:
  explicit SystemOps(SysOpsDeps deps);
  // Waits for the delayed operations still pending.
  ~SystemOps();
  SystemOps(const SystemOps&) = delete;
  SystemOps& operator=(const SystemOps&) = delete;

  // POST "/restart", "/reboot", "/tarvelle/hard/reset", "/tarvelle/support/mode/enable",
  // "/tarvelle/support/mode/disable"; GET "/tarvelle/support/mode".
  void Register(web::RouteGroup& g);

  void restartTarvelle(web::Context& c);
  void reboot(web::Context& c);
  void reset(web::Context& c);
  void isSupportMode(web::Context& c);
  void enableSupportMode(web::Context& c);
  void disableSupportMode(web::Context& c);

  // Writes the relay configuration, then (when `write_marker`) the marker with the id,
  // and starts the tunnel in the background. `detached`: the relay client runs under
  // nohup so that it outlives the process (the command line's recovery).
  Status doEnableSupportMode(const std::string& id, bool detached, bool write_marker = true);
  // Stops the tunnel and the SSH units that enabling started; removes the marker, the
  // relay configuration and the client's copy.
  void doDisableSupportMode();

  // The support id in the marker, "" when support mode is off.
  static std::string SupportID();

  // Waits until the delayed operations started so far have run (tests).
  void Settle();

 private:
  bool SerialMatches(web::Context& c);
  // Runs `fn` on a background task, after the one-second pause when `pause`.
  void Go(bool pause, std::function<void()> fn);

  SysOpsDeps deps_;
  // Tunnel starts and stops in the order of their calls: a start runs only while no
  // later enable or disable came.
  std::mutex tunnel_mu_;
  uint64_t tunnel_gen_ = 0;
  concurrent::TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace tvl::kup::handler
