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
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/daemon/daemon.h"
#include "common/osentity/network.h"
#include "common/sutils/netaddr.h"
#include "common/osentity/relay.h"
#include "common/osentity/version.h"
#include "common/osentity/system_mode.h"
#include "common/restjson/restjson.h"
#include "os/internal/osservice/network/iptables.h"
#include "os/internal/osservice/network/kernel.h"
#include "os/internal/osservice/network/mdns_platform.h"
#include "os/internal/osservice/network/relay.h"
#include "os/internal/osservice/network/runner.h"
#include "os/internal/osservice/network_service.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/osservice/system_service.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "os/internal/pkg/tarvehttp/registry.h"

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

// Whether requests to the kernel's links, pings and look-ups leave from the
// appliance's own network: always on the appliance; in a sandbox root only inside the
// namespace that TARVELLE_NETNS names (this machine's own links are never changed).
using sutils::OnApplianceNetwork;

// The connection name of port `slave` under a master of type `type` ("bond" or
// "bridge").
std::string SlaveConnectionName(std::string_view type, std::string_view slave);

using netkernel::GetAllNetworkInterfaces;
using netkernel::GetWireNetworkInterfaces;
// /sys/class/net/<name>/type is "1" (Ethernet, shared by bonds and bridges).
bool isPhysicalLink(network::NetKernel& k, const std::string& name);
// operstate "up" or "unknown"; "dormant" with carrier "1".
bool isEthernetLinkUp(network::NetKernel& k, const std::string& name);
// Deletes every keyfile in the connections folder whose name starts with `prefix`
// (the first failed deletion ends the walk and is returned).
Status CleanNMConfigByIface(const std::string& prefix);

// ---- firewall
inline constexpr std::string_view kChainInput = "TVL-INPUT";
inline constexpr std::string_view kChainForward = "TVL-FORWARD";
inline constexpr std::string_view kInputComment = "Tarvelle input rules";
// Ports that users may open; the system itself opens any port.
inline constexpr int64_t kUserPortMin = 50000;
inline constexpr int64_t kUserPortMax = 60000;
// The OS API's port: open from other machines only in the factory and assembly modes.
inline constexpr int64_t kOSAPIPort = 40000;
// Rule types: a single port; a port with a forward port (two kinds).
inline constexpr int64_t kPortSingle = 1;
inline constexpr int64_t kPortForward = 2;
inline constexpr int64_t kPortForward2 = 3;
inline constexpr std::string_view kErrPortRange = "自定义端口限定为50000-60000";
inline constexpr std::string_view kErrPortType = "端口模式错误";
inline constexpr std::string_view kErrPortEmpty = "端口不能为空";
inline constexpr std::string_view kErrPortInUse = "端口被占用";
inline constexpr std::string_view kErrPortState = "状态错误";
inline constexpr std::string_view kErrNoFirewall = "iptables is not initialized";
// The service ports opened at every start, TCP and UDP, in this order (the OS API's
// port comes last, in the factory and assembly modes only).
const std::vector<int>& BuiltinPorts();

// ---- start-up and watchers
inline constexpr std::string_view kAvahiIfUp = "/etc/network/if-up.d/avahi-autoipd";
inline constexpr std::string_view kAvahiIfDown = "/etc/network/if-down.d/avahi-autoipd";
inline constexpr std::string_view kInterfacesFile = "/etc/network/interfaces";
inline constexpr std::string_view kInterfacesContent =
    "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback";
inline constexpr std::string_view kQrcodePicture = "/tmp/backdrop_image.png";
inline constexpr std::string_view kNoIPScreenBrand = "VANTERHOLM";
inline constexpr std::string_view kSnIPRoute = "/user/sn/ip";
// The two hosts of the connectivity probe: settings group "network", key
// "probeHosts" (a list of two texts: the host that answers from mainland China, then
// the one that answers elsewhere). Without the setting: TARVELLE_PROBE_HOSTS (two
// texts joined by ","), else kDefaultProbeHosts.
inline constexpr std::string_view kProbeSettingGroup = "network";
inline constexpr std::string_view kProbeSettingKey = "probeHosts";
inline constexpr std::string_view kProbeHostsEnv = "TARVELLE_PROBE_HOSTS";
inline constexpr std::string_view kDefaultProbeHosts = "223.5.5.5,1.1.1.1";
// Periods of the background loops.
inline constexpr std::chrono::seconds kReportPeriod{600};
inline constexpr std::chrono::seconds kQrcodePeriod{5};
inline constexpr std::chrono::seconds kProbePause{10};
inline constexpr int kProbeTries = 5;
inline constexpr std::chrono::seconds kNMPollPause{10};
// The pause between two cycles of the network restart grows from kRestartBackoff by
// doubling up to kRestartBackoffCap.
inline constexpr std::chrono::seconds kRestartBackoff{30};
inline constexpr std::chrono::seconds kRestartBackoffCap{600};

// What the network LED shows.
enum class NetLed { Abnormal, NormalLan, NormalWan };

// Waits `d`; false at once when `stop` is requested first.
using Sleeper = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;

struct NetworkDeps {
  std::shared_ptr<osentity::TarvelleVersion> ver{};
  std::shared_ptr<SettingService> settings{};
  std::shared_ptr<SqliteService> sqlite{};
  // Defaults: RtnlKernel, ExecRunner, std::chrono::steady_clock::now.
  std::shared_ptr<network::NetKernel> kernel{};
  std::shared_ptr<network::Runner> runner{};
  network::Clock clock{};
  // Every member below has a working default (the process's own).
  std::string iptables_program = "iptables";
  std::function<osconst::Mode()> system_mode{};               // osentity::GetSystemMode
  std::function<bool(const std::string& host)> ping{};        // utils::Ping, 40 % loss at most
  std::function<std::string()> region{};                      // the stored registry region's name
  std::function<void(NetLed)> led{};                          // the process's LED handler
  std::function<std::shared_ptr<SystemService>()> system{};   // the published container's system service
  std::function<std::string()> sn{};                          // utils::GetSN
  std::function<std::string()> uuid{};                        // secret::GetUUID
  std::function<restjson::Response<nlohmann::json>(tarvehttp::RegistryRequest&)> registry{};
  Sleeper sleep{};                                            // a wait that ends early on stop
  // Whether the board configuration gets the address screen: readable and not of the
  // brand kNoIPScreenBrand (default: product::LoadConfig).
  std::function<bool()> qr_board{};
  // Whether one relay URL answers (default: one HEAD request on the short client).
  std::function<bool(const std::string& url)> url_probe{};
  // Told the name of each start-up step as it begins, that the watcher listens, and
  // the link of each change it handled (tests).
  std::function<void(std::string_view step)> trace{};
  std::function<void()> watching{};
  std::function<void(const std::string& link)> handled{};
  // Names and mDNS (defaults: osutils::GetHostname/SetHostname through nmcli, the
  // board configuration's name, avahi-daemon).
  std::function<Result<std::string>()> system_hostname{};
  std::function<Status(const std::string&)> set_system_hostname{};
  std::function<Result<std::string>()> board_name{};
  std::shared_ptr<network::MDNSPlatform> mdns{};
  // How long a search browses (1 s).
  std::chrono::milliseconds search_time{1000};

  // ---- relay client
  // The supervisor of the relay children (default: the process's own).
  daemon::Supervisor* supervisor = nullptr;
  // The board configuration's channel ("" when it cannot be read) and whether the
  // board is of the brand whose relay starts switched off (default: LoadConfig).
  std::function<std::string()> channel{};
  std::function<bool()> relay_off_brand{};
  // Chooses the registry region (default: regionhelper::InitRegion).
  std::function<void()> init_region{};
  // The liveness probe of a relay URL: true when "<url>/status/ready" answers 200
  // (default: HEAD on the short client, 3 tries).
  std::function<bool(const std::string& url)> frp_probe{};
  // Ends every frp client of this appliance (default: killall, then kill -9 of what
  // pgrep finds).
  std::function<void()> kill_frpc{};

  // ---- OpenVPN
  // The registry's host name of the relay client configuration (default:
  // osentity::GetRegistryHost) and the limit of one installation script run.
  std::function<std::string()> registry_host{};
  std::chrono::milliseconds script_limit{std::chrono::minutes(5)};
};

// ---- OpenVPN
inline constexpr std::string_view kOpenvpnUnit = "openvpn-server@server";
inline constexpr int kOpenvpnPort = 1194;
inline constexpr std::string_view kOpenvpnLoadIptable = "/tarvelle/app/openvpn/openvpn-load-iptable.sh";
inline constexpr std::string_view kOpenvpnInstallRSA = "/tarvelle/app/openvpn/openvpn-install-rsa.sh";
inline constexpr std::string_view kOpenvpnLoadServer = "/tarvelle/app/openvpn/openvpn-load-server.sh";
inline constexpr std::string_view kOpenvpnUninstall = "/tarvelle/app/openvpn/openvpn-uninstall.sh";
inline constexpr std::string_view kOpenvpnClientAdd = "/tarvelle/app/openvpn/client-add.sh";
inline constexpr std::string_view kOpenvpnClientDelete = "/tarvelle/app/openvpn/client-delete.sh";
// Where client-add.sh leaves "<user>-<session>.ovpn" (appliance path).
inline constexpr std::string_view kOpenvpnUserDir = "/userdata/tarvelle/openvpn/user";
// The relay proxy's service name at the registry.
inline constexpr std::string_view kOpenvpnService = "openvpn";
inline constexpr std::string_view kErrOpenvpnInit = "初始化openvpn失败";
inline constexpr std::string_view kErrOpenvpnNoIP = "未获取到IP";
inline constexpr std::string_view kErrOpenvpnIptable = "初始化openvpn失败,iptable初始化失败";
inline constexpr std::string_view kErrOpenvpnRSA = "初始化openvpn失败,安装证书失败";
inline constexpr std::string_view kErrOpenvpnServer = "初始化服务失败";
inline constexpr std::string_view kErrOpenvpnOff = "未开启openvpn";
inline constexpr std::string_view kErrOpenvpnAddRow = "创建访问实例失败:";
inline constexpr std::string_view kErrOpenvpnClientAdd = "初始化用户配置失败";
inline constexpr std::string_view kErrOpenvpnClientDelete = "清理用户配置失败";
inline constexpr std::string_view kErrOpenvpnUpdateRow = "修改访问实例失败";
inline constexpr std::string_view kErrOpenvpnNoConf = "未找到对应openvpn配置";
inline constexpr std::string_view kErrOpenvpnProxyOff = "转发服务未开启";
inline constexpr std::string_view kErrOpenvpnNoPort = "获取配置失败,请尝试重新开启openvpn转发";
inline constexpr std::string_view kErrOpenvpnProxyOn = "开启失败";
inline constexpr std::string_view kErrOpenvpnBind = "获取空闲端口失败";
inline constexpr std::string_view kErrOpenvpnStorePort = "设置端口绑定失败";
inline constexpr std::string_view kErrOpenvpnRelayOn = "转发开启失败";
inline constexpr std::string_view kErrOpenvpnProxyOffFail = "关闭失败";
inline constexpr std::string_view kErrOpenvpnRelayReset = "重置转发失败";
// The client configuration: the fixed lines around "remote <host> <port>", each
// ending with a line break, followed by the session's own file.
std::string OpenvpnClientConf(std::string_view host, std::string_view port, std::string_view session_file);
// True for a name that may be part of a client file name and a script argument.
bool ValidOpenvpnName(std::string_view name);

inline constexpr std::string_view kMDNSGroup = "mdns";
inline constexpr std::string_view kCustomHostname = "custom-hostname";
inline constexpr std::string_view kCustomDeviceName = "custom-devicename";
inline constexpr std::string_view kBondName = "bond0";
inline constexpr std::string_view kBridgePrefix = "bridge-";
inline constexpr std::string_view kDeviceRecordType = "_tarvelle._tcp";
inline constexpr std::string_view kDeviceInfoType = "_device-info._tcp";
inline constexpr int kDeviceRecordPort = 40100;
inline constexpr std::string_view kErrSearchName = "搜索的设备名不能为空";
// The most a TXT entry ("key=value") holds.
inline constexpr size_t kTXTEntryMax = 255;
// True for a host name that may reach nmcli and the hosts file: letters, digits, "-"
// and ".", not beginning with "-".
bool ValidHostname(std::string_view name);
// The device-name TXT value: the name as a query component ("+" for a blank), cut at
// a whole escaped character so that "deviceName=<value>" fits one TXT entry.
std::string DeviceNameTXT(std::string_view name);

class NetworkHandler : public NetworkService {
 public:
  explicit NetworkHandler(NetworkDeps deps);

  // Stops the background loops and waits for them (the process's handler lives until
  // the end; tests make and drop handlers).
  ~NetworkHandler() override;

  // Removes the avahi hook files of ifupdown and makes NetworkManager manage every
  // wired link.
  void Check() override;
  // The start-up steps in order: the address screen (factory modes), Wake-on-LAN, the
  // firewall, the relay and mDNS starts, the address report loop, the link and address
  // watcher, the interfaces file. Always succeeds.
  Status Init() override;
  // Logs and succeeds; nothing is stopped.
  Status Destroy() override;

  // ---- firewall
  Status InitIptables() override;
  std::vector<osentity::PortsReqEntity> GetAllowPorts() override;
  Status AllowPorts(const std::vector<osentity::PortsReqEntity>& entries, bool byTarvelle, bool persist) override;
  Status DisablePorts(const std::vector<int64_t>& ports, bool byTarvelle, bool persist) override;
  // Table helpers of the port rules ("tarve_iptables" in the system database).
  Status SaveIptablesRules(sqlitemodel::IptablesRule row);
  Status DeleteIptablesByPort(int64_t port);
  osentity::PortsReqEntity GetIptablesRuleByPort(int64_t port);
  bool IfIptablesRuleForwardPortInUse(int64_t port);
  std::vector<sqlitemodel::IptablesRule> GetAllIptablesRule();

  // ---- network upkeep
  // Wake-on-LAN by magic packet on every wired link; refusals of single links are
  // ignored.
  Status InitNetInterfaces() override;
  // Brings the network back until an address is present (one runner at a time; a
  // second caller returns at once). Always succeeds.
  Status RestartNetWork() override;
  // With `clean`, deletes every NetworkManager connection; then restarts
  // NetworkManager in the background (one restart at a time). Always succeeds.
  Status ResetNetwork(bool clean) override;
  // Sends the device's addresses to the registry ("/user/sn/ip").
  void ExportSNWlanIP(bool test) override;
  // The connectivity probe: sets the network LED and says whether an own link that is
  // up has an IPv4 address.
  bool ifAtLeastOneIP();
  Status killallDhclient();
  // The device-address report as it is sent.
  nlohmann::json buildDeviceNetworkInfo(bool test);
  // Draws the QR picture of `text` and hands it to the HDMI desktop.
  void doDrawQrcode(const std::string& text);
  // The probe hosts now in force (two entries).
  std::vector<std::string> probeHosts();

  // ---- bonds, bridges, IP settings, DNS (bond.cc)
  Status EnableBond(const osentity::BondConfig& cfg) override;
  Status DisableBond() override;
  Status EnableBridge(const osentity::IPConfig& ip) override;
  Status DisableBridge(const std::string& name) override;
  Status ApplyIPConfig(const std::vector<std::optional<osentity::IPConfig>>& ips) override;
  Result<std::vector<std::string>> GetDNSConfig() override;
  Status PutDNSConfig(const std::vector<std::string>& dns) override;

  // ---- host and display name (names.cc)
  Status SetHostname(const std::string& name) override;
  std::string GetHostname() override;
  Status SetDeviceName(const std::string& name) override;
  std::string GetDeviceName() override;
  // The host name an empty SetHostname asks for.
  std::string defaultHostname();

  // ---- mDNS (mdns.cc). Records are kept while no responder could be made and are
  // announced by the next restart that makes one.
  void InitMDNSServer();
  // Does nothing while another restart runs.
  void RestartMDNSServer();
  Status BroadcastDevice(bool all) override;
  Status AddMDNSService(const osentity::MDNSInfo& info) override;
  Status DelMDNSService(const osentity::MDNSInfo& info) override;
  Result<std::vector<osentity::MDNSInfo>> BrowserSearch(const std::string& name, const std::string& service,
                                                        const std::string& domain) override;
  void publishBootstrapMDNSInfo();
  osentity::MDNSInfo buildBootstrapMDNSInfo();
  static std::string parseMDNSKey(const osentity::MDNSInfo& info);
  // What the current responder announces, by key (tests).
  std::map<std::string, network::MDNSService> announced();
  // Every wanted record, by key.
  std::map<std::string, osentity::MDNSInfo> wantedMDNS();
  // Whether a responder exists now.
  bool hasResponder();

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

  // ---- relay client (relay.cc)
  // Start-up of the relay: nothing in the factory and assembly modes or when switched
  // off; a board of the brand kNoIPScreenBrand in the initial mode switches it off;
  // otherwise a background task waits for the registry region, then RestartFrp.
  Status InitFrp() override;
  // Stops the data children, registers those of the stored strategy (forceAuto: the
  // automatic child) and (re)starts "frpc-meta". Runs one at a time.
  Status RestartFrp(bool forceAuto);
  // Stops every relay child and forgets the current URLs (the tried nodes stay).
  void StopFrps();
  Status EnableFrp() override;
  Status DisableFrp() override;
  Status RefreshFrp(bool forceAuto) override;
  bool StatusFrp() override;
  bool IfFrpEnabled() override;
  // Data-node URLs (type 1), then the meta node's (type 2).
  std::vector<qovr::FrpURL> GetFrpURLs() override;
  std::vector<osentity::DeviceClusterInfoList> GetFrpNodeList() override;
  Result<osentity::DeviceClusterStrategy> GetFrpNodeStrategy() override;
  // Stores the strategy; with enable, restarts the relay.
  Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy& strategy, bool enable) override;
  std::vector<std::string> getTriedDataNodeAddress() { return TriedDataURLs.Keys(); }
  std::vector<std::string> getTriedMetaNodeAddress() { return TriedMetaURLs.Keys(); }
  // Writes the node's configuration and records its URL; the command to run.
  Result<daemon::Command> doStartFrp(const osentity::DeviceClusterInfoDetail& node, const osentity::WithSubConf& opts);
  // Writes the configuration file (appliance path) and gives the node's URL.
  Result<std::string> fillConfBySettings(const std::string& path, const osentity::DeviceClusterInfoDetail& node,
                                         const osentity::WithSubConf& opts);

  // ---- dynamic DNS and peer-to-peer (ddns.cc)
  Status InitDDNS() override;
  std::pair<bool, std::string> DDNSStatus() override;
  Result<std::string> GetDDNSOpenvpnUserConf(const std::string& user, const std::string& session) override;
  Status HskDDNSEnable() override;
  Result<std::string> HskDDNSGetSN() override;
  Status EnableFrpP2P() override;
  Status DisableFrpP2P() override;
  bool StatusFrpP2P() override;

  // ---- OpenVPN (openvpn.cc). Script runs are serialised; every script argument is a
  // checked user name, a generated session id or an own address, each one vector
  // element.
  Status InitOpenvpn() override;
  bool OpenvpnEnableStatus() override;
  Status OpenvpnEnable() override;
  Status OpenvpnDisable() override;
  Result<std::string> OpenvpnAddUserSession(const std::string& user, const std::string& name) override;
  Status OpenvpnDelUserSession(const std::string& user, const std::string& session) override;
  Status OpenvpnUpdateUserSession(const std::string& user, const std::string& session, const std::string& name,
                                  bool rotate) override;
  Result<std::vector<osentity::OpenvpnUserSessionEntity>> OpenvpnGetUserSessions(const std::string& user) override;
  Result<std::string> OpenvpnGetLanConf(const std::string& user, const std::string& session) override;
  Result<std::string> GetFrpOpenvpnUserConf(const std::string& user, const std::string& session) override;
  Status EnableFrpOpenvpnProxy() override;
  Status DisableFrpOpenvpnProxy() override;
  bool StatusFrpOpenvpnProxy() override;
  // The IPv4 address of the first listed interface that has one.
  Result<std::string> openvpnAddress();
  // The relay counts as running when it is not switched off and a child is there.
  bool relayRunning();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // firewall
  bool isBuiltinPort(int64_t port);
  bool factoryMode();
  void openPort(int64_t port);
  void closePort(int64_t port);

  void fillDefaults();
  // background loops
  void factoryLoopWaitHasOneIP(std::stop_token stop);
  void loopListenAddrChange(std::stop_token stop);
  void loopExport(std::stop_token stop);
  void restartNetworkManager(std::stop_token stop);
  void setLed(NetLed s);
  void trace(std::string_view step);
  // Starts fn on a guarded task that the destructor stops and waits for.
  void go(std::function<void(std::stop_token)> fn);
  bool pause(std::chrono::milliseconds d);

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

  // relay
  daemon::Supervisor& supervisor();
  bool frpDisabled();
  osentity::DeviceClusterStrategy readStrategy();
  Result<daemon::Command> buildAutoData(osentity::DeviceClusterStrategy strategy);
  Result<daemon::Command> buildByAddress(const std::string& address);
  Result<daemon::Command> buildMeta();
  bool probeData();
  bool probeMeta();
  void startMetaFrp();
  void fillRelayDefaults();

  Status nmcli(std::vector<std::string> args);
  Result<std::string> nmcliOutput(std::vector<std::string> args);

 public:
  std::shared_ptr<osentity::TarvelleVersion> Ver;
  std::atomic<bool> applying{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> restartingNetworkManager{false};
  std::shared_ptr<osservice::SettingService> SettingService;
  std::shared_ptr<osservice::SqliteService> SqliteService;
  std::shared_ptr<network::IPTables> Ipt;
  std::mutex IptMu;
  FrpURLMap TriedDataURLs;
  FrpURLMap DataURLs;
  std::atomic<bool> DataReady{false};
  FrpURLMap TriedMetaURLs;
  FrpURLMap MetaURLs;
  std::atomic<bool> MetaReady{false};

  // mDNS: mDNSMu is held for a whole restart (only ever tried); mdns_mu_ guards the
  // rest.
  std::mutex mDNSMu;

 private:
  std::shared_ptr<network::NetKernel> kernel_;
  std::shared_ptr<network::Runner> runner_;
  network::Clock clock_;
  std::mutex apply_mu_;  // one apply at a time; later callers wait their turn
  NetworkDeps deps_;     // the seams below the handler (firewall program, probe, LED, ...)
  std::string iptables_program_;
  std::function<osconst::Mode()> system_mode_;
  std::mutex frp_mu_;  // one RestartFrp (and relay switch) at a time
  std::mutex openvpn_mu_;  // one OpenVPN script sequence at a time
  Status openvpnScript(std::string_view path, std::vector<std::string> args);
  Result<std::string> openvpnSessionFile(const std::string& user, const std::string& session);

  // mDNS state
  network::MDNSPlatform& mdnsPlatform();
  Status registerMDNS(const std::string& key, const osentity::MDNSInfo& info, const std::string& instance);
  std::function<void()> mdns_wait_run_;  // waits for the current responder's run to end
  // The ports of an undone bond or bridge: port connection deleted, own connection
  // (made when missing) brought up.
  void releasePorts(std::string_view type, const std::vector<std::string>& ports);
  std::mutex mdns_mu_;
  std::shared_ptr<network::MDNSResponder> mDNSResponder;
  std::optional<std::stop_source> mDNSResponderCancel;
  std::map<std::string, osentity::MDNSInfo> mDNSServicesRaw;
  std::map<std::string, std::shared_ptr<network::MDNSHandle>> mDNSServices;

  std::stop_source stop_;
  std::mutex tasks_mu_;
  std::condition_variable_any tasks_cv_;
  int tasks_ = 0;
};

}  // namespace tvl::osservice
