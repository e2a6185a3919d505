// NetworkHandler: the OS service's network handler behind the container's
// NetworkService slot.
//
// It reads the appliance's own links from the kernel (NetKernel) and configures them
// only through NetworkManager's client `nmcli` (Runner); it keeps no configuration of
// its own. Typical use:
//
//   NetworkHandler h(NetworkDeps{.ver = ver, .settings = settings, .sqlite = sqlite});
//   auto info = h.GetNetworkInfo();               // one record per reported own link
//   auto cur = h.GetNetInterfaces();              // what NetworkManager has now
//   cur->Interfaces[0].IP->UseDHCP = true;
//   auto st = h.ApplyNetInterfaces(*cur);         // nmcli commands, roll-back on failure
//
// Interface names that come from outside must match ^[A-Za-z0-9_.-]{1,15}$ and not
// begin with "-" before they reach nmcli, ip or a lease-file name. Applies run one at
// a time: a second apply waits for the running one and then runs. Read operations may
// run from any thread beside an apply.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/network.h"
#include "common/osentity/version.h"
#include "os/internal/osservice/network/kernel.h"
#include "os/internal/osservice/network/runner.h"
#include "os/internal/osservice/network_service.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/sqlite_service.h"

namespace tvl::osservice {

// NetworkManager connection names of the ports of a bond or bridge: the word
// "bond0" or "bridge" whatever the master's name, "-slave-", the port.
inline constexpr std::string_view kBondSlaveWord = "bond0";
inline constexpr std::string_view kBridgeSlaveWord = "bridge";
// NetworkManager's keyfiles and leases (appliance paths).
inline constexpr std::string_view kNMConnectionsDir = "/etc/NetworkManager/system-connections";
inline constexpr std::string_view kNMLeaseDir = "/var/lib/NetworkManager";
// How long the `nmcli connection up` commands of one apply may run together.
inline constexpr std::chrono::seconds kApplyUpBudget{30};

// True for a name that may be handed to nmcli, ip or a lease-file match.
bool ValidIfaceName(std::string_view name);

// The connection name of port `slave` under a master of type `type` ("bond" or
// "bridge").
std::string SlaveConnectionName(std::string_view type, std::string_view slave);

// Links that are not loopback and whose name starts with "eth" or "en"; with
// `thunderbolt` also those starting with "thunderbolt". Kernel order; a failing
// query gives an empty list.
std::vector<network::Link> GetWireNetworkInterfaces(network::NetKernel& k, bool thunderbolt = false);
// Links that are not loopback and start with "eth", "en", "bond", "bridge" or
// "thunderbolt". Kernel order; a failing query gives an empty list.
std::vector<network::Link> GetAllNetworkInterfaces(network::NetKernel& k);
// /sys/class/net/<name>/type is "1" (Ethernet, shared by bonds and bridges).
bool isPhysicalLink(network::NetKernel& k, const std::string& name);
// operstate "up" or "unknown"; "dormant" with carrier "1".
bool isEthernetLinkUp(network::NetKernel& k, const std::string& name);
// Deletes every keyfile in the connections folder whose name starts with `prefix`
// (the first failed deletion ends the walk and is returned).
Status CleanNMConfigByIface(const std::string& prefix);

struct NetworkDeps {
  std::shared_ptr<osentity::TarvelleVersion> ver{};
  std::shared_ptr<SettingService> settings{};
  std::shared_ptr<SqliteService> sqlite{};
  // Defaults: RtnlKernel, ExecRunner, std::chrono::steady_clock::now.
  std::shared_ptr<network::NetKernel> kernel{};
  std::shared_ptr<network::Runner> runner{};
  network::Clock clock{};
};

class NetworkHandler : public NetworkService {
 public:
  explicit NetworkHandler(NetworkDeps deps);

  // Start-up clean-up and the watchers come with the handler's start-up work; for now
  // Check does nothing and Init succeeds.
  void Check() override {}
  Status Init() override { return Ok(); }
  // Logs and succeeds; nothing is stopped.
  Status Destroy() override;

  // The mDNS responder is not part of this handler yet: always an error.
  Status AddMDNSService(const osentity::MDNSInfo& info) override;

  Result<osentity::NetInterface> GetNetInterface(const std::string& name) override;
  Result<osentity::NetworkConfig> GetNetInterfaces() override;
  Status ApplyNetInterface(const osentity::NetInterface& iface) override;
  Status ApplyNetInterfaces(const osentity::NetworkConfig& wanted) override;
  Result<std::vector<osentity::EthernetDeviceInfo>> GetNetworkInfo() override;

  // Own links that have the up flag.
  std::vector<network::Link> GetBroadcastIface();
  // The first main-table default route of the link that has a gateway; "" when none.
  std::string getGatewayByInterface(const std::string& name);
  // The name of the device's NetworkManager connection ("GENERAL.CONNECTION").
  Result<std::string> getGeneralConnection(const std::string& name);
  // 2 automatic, 3 manual, 1 any other method; 1 together with an error when the
  // connection cannot be read.
  std::pair<osconst::IPMethod, Status> getIPConfigMode(const std::string& name);

  // Start-up house-keeping: every wired link managed and with a connection of its
  // own name. Never fails.
  void ensureManagerAll();
  // Deletes every NetworkManager connection by its uuid. Never fails.
  void cleanConnections();
  // Connects each device that is not connected (failures are logged, never returned).
  void connectInterfaces(const std::vector<std::string>& names);

  // The rules a wanted configuration must satisfy; the first failure is returned.
  Status validateNetworkConfig(const osentity::NetworkConfig* cfg);
  bool hasCircularDependency(const osentity::NetworkConfig& cfg);

  // Whether an apply is running now.
  bool Applying() const { return applying.load(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  Status applyLocked(const osentity::NetworkConfig& wanted);
  void removeInterface(const osentity::NetInterface& iface);
  Status applyEthernet(const osentity::NetInterface& iface, TimePoint budget_end);
  Status applyMaster(const osentity::NetInterface& iface, TimePoint budget_end);
  Status applyIPConfig(const std::string& conn, const osentity::IPConfig& ip);
  Status flushIP(const std::string& name);
  Status disableDHCP(const std::string& name);
  void deleteConnection(const std::string& name);
  Result<bool> deviceHasIP(const std::string& name);
  Status disconnectInterfaces(const std::vector<std::string>& names);
  Result<std::string> getDeviceState(const std::string& name);
  Result<std::vector<std::string>> listAllConnections();
  // The bond mode NetworkManager holds for a bond connection ("" when unreadable).
  std::string currentBondMode(const std::string& name);
  // `nmcli connection up <name>` within the apply's budget.
  Status connectionUp(const std::string& name, TimePoint budget_end);

  Status nmcli(std::vector<std::string> args);
  Result<std::string> nmcliOutput(std::vector<std::string> args);

 public:
  std::shared_ptr<osentity::TarvelleVersion> Ver;
  std::atomic<bool> applying{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> restartingNetworkManager{false};
  std::shared_ptr<osservice::SettingService> SettingService;
  std::shared_ptr<osservice::SqliteService> SqliteService;

 private:
  std::shared_ptr<network::NetKernel> kernel_;
  std::shared_ptr<network::Runner> runner_;
  network::Clock clock_;
  std::mutex apply_mu_;  // one apply at a time; later callers wait their turn
};

}  // namespace tvl::osservice
