// The relay client: frp clients as supervised children, one per relay node, their node
// choice through the registry and the memory of the nodes already tried.
#include <filesystem>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/curlhttp/shared.h"
#include "common/log/log.h"
#include "common/osentity/registry.h"
#include "common/product/board_config.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/setting_keys.h"
#include "os/internal/pkg/region-helper/region.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice {

namespace fs = std::filesystem;
namespace sk = settingkey;
using osentity::DeviceClusterInfoDetail;
using osentity::DeviceClusterStrategy;
using osentity::WithSubConf;

namespace {

const std::string kGroup(sk::kGroupNetworkFrp);

}  // namespace

// Fills only the dependencies that were not supplied, so injected ones stay in place. It has to
// run before supervisor(), which dereferences the pointer without a check.
void NetworkHandler::fillRelayDefaults() {
  if (!deps_.supervisor) deps_.supervisor = &daemon::Default();
  if (!deps_.channel) {
    // A board configuration that cannot be loaded gives an empty channel name.
    deps_.channel = [] {
      auto b = product::LoadConfig();
      return b && *b ? (*b)->Channel : std::string();
    };
  }
  if (!deps_.relay_off_brand) {
    // An unreadable board configuration counts as a brand that keeps the relay.
    deps_.relay_off_brand = [] {
      auto b = product::LoadConfig();
      return b && *b && (*b)->BrandName == kNoIPScreenBrand;
    };
  }
  // the region choice looks the device up and pings the registry hosts: only from the
  // appliance's own network
  if (!deps_.init_region) {
    deps_.init_region = [] {
      if (OnApplianceNetwork()) regionhelper::InitRegion();
    };
  }
  if (!deps_.frp_probe) {
    deps_.frp_probe = [](const std::string& url) {
      auto head = [](const std::string& u, std::chrono::milliseconds) { return curlhttp::HeadStatus(u); };
      return sutils::TestURLAccessibleWithClient(head, url, 3);
    };
  }
  if (!deps_.kill_frpc) {
    // Ends the clients by process name, independent of what the supervisor knows about them. Both
    // attempts are best effort.
    deps_.kill_frpc = [this] {
      (void)runner_->Run(network::Call{"killall", {std::string(kFrpProcessName)}, std::chrono::seconds(30)});
      (void)osutils::KillProcessesByName(std::string(kFrpProcessName));
    };
  }
}

daemon::Supervisor& NetworkHandler::supervisor() { return *deps_.supervisor; }

// The stored switch is a "disable" flag, so a missing, unreadable or non-boolean value means the
// relay is on.
bool NetworkHandler::frpDisabled() {
  if (!SettingService) return false;
  auto v = SettingService->GetSettingDefault(kGroup, std::string(sk::kKeyDisable), false);
  return v && v->is_boolean() && v->get<bool>();
}

// An absent or undecodable record gives the default strategy, so callers always have one to work
// with.
DeviceClusterStrategy NetworkHandler::readStrategy() {
  DeviceClusterStrategy def;
  if (!SettingService) return def;
  auto v = SettingService->GetSetting(kGroup, std::string(sk::kKeyQovrStrategy));
  if (!v || !*v) return def;
  auto s = jsonrec::Decode<DeviceClusterStrategy>(**v);
  if (!s) {
    TVL_LOGW("节点策略无法读取, 使用默认策略: {}", s.error().msg);
    return def;
  }
  return *s;
}

// ---------------------------------------------------------------- switches

Status NetworkHandler::InitFrp() {
  // Factory and assembly modes start nothing. In initial mode a relay-off brand also stores the
  // relay as disabled, so it stays off in later modes until EnableFrp is called.
  osconst::Mode mode = system_mode_();
  if (mode == osconst::kModeFactory || mode == osconst::kModeAssembly) return Ok();
  if (mode == osconst::kModeInitial && deps_.relay_off_brand()) {
    (void)DisableFrp();
    return Ok();
  }
  if (frpDisabled()) return Ok();
  go([this](std::stop_token) {
    // Node choice waits for the region, so the region choice is repeated, with a second between
    // rounds, until its file exists. A false result from pause ends the task.
    while (!fs::exists(sutils::RootPath(osentity::kRegistryRegionFile))) {
      // The choice may take long (look-ups, pings); it runs on a task of its own so
      // that a handler that is going away need not wait for it.
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The task holds copies of init and the shared flag and not this handler, so it may finish
      // after the handler is gone.
      concurrent::SafeGo([init = deps_.init_region, done] {
        init();
        done->store(true);
      });
      // Polling in short steps lets a stop request end the wait within about a tenth of a second.
      while (!done->load()) {
        if (!pause(std::chrono::milliseconds(100))) return;
      }
      if (!pause(std::chrono::seconds(1))) return;
    }
    if (auto st = RestartFrp(false); !st) TVL_LOGE(fmt::runtime(kErrFrpStart), st.error().msg);
  });
  return Ok();
}

Status NetworkHandler::EnableFrp() {
  // The switch is stored here because RestartFrp does not change it.
  if (SettingService) (void)SettingService->SetSetting(kGroup, std::string(sk::kKeyDisable), false);
  return RestartFrp(false);
}

Status NetworkHandler::DisableFrp() {
  if (SettingService) (void)SettingService->SetSetting(kGroup, std::string(sk::kKeyDisable), true);
  StopFrps();
  return Ok();
}

Status NetworkHandler::RefreshFrp(bool forceAuto) { return RestartFrp(forceAuto); }

bool NetworkHandler::StatusFrp() { return !frpDisabled(); }

bool NetworkHandler::IfFrpEnabled() { return !frpDisabled(); }

std::vector<qovr::FrpURL> NetworkHandler::GetFrpURLs() {
  std::vector<qovr::FrpURL> out;
  for (auto& u : DataURLs.Values()) out.push_back({qovr::kFrpTypeData, std::move(u)});
  for (auto& u : MetaURLs.Values()) out.push_back({qovr::kFrpTypeMeta, std::move(u)});
  return out;
}

// Rebuilds the relay clients from the stored strategy: stops all data children, starts those the
// mode asks for, then starts or restarts the meta child. frp_mu_ keeps this from interleaving with
// StopFrps.
Status NetworkHandler::RestartFrp(bool forceAuto) {
  std::lock_guard lock(frp_mu_);
  auto& sup = supervisor();
  sup.RegexpStop(std::string(kFrpDataChildPattern));
  // The old addresses belong to children that were just stopped; doStartFrp adds the new ones as
  // each child is built.
  DataURLs.Clear();
  DeviceClusterStrategy strategy = readStrategy();
  // Changes only the local copy. The stored mode becomes auto later, when buildAutoData has found
  // a node and saves its strategy.
  if (forceAuto) strategy.Mode = osentity::kFrpModeAuto;
  // An invalid address is skipped with a log line, so in multi mode the other nodes still start.
  // The builder keeps its own copy of the address, as it can run after this call has returned.
  auto byAddress = [&](const std::string& address) {
    if (!ValidNodeAddress(address)) {
      TVL_LOGW("节点地址无效, 不启动: {}", address);
      return;
    }
    (void)sup.Start(std::string(kFrpChildPrefix) + address,
                    [this, address] { return buildByAddress(address); });
  };
  switch (strategy.Mode) {
    // The builder works on a copy of the strategy and writes the chosen address into it. This is
    // the only data child with a liveness probe; children started by address have none.
    case osentity::kFrpModeAuto:
      (void)sup.Start(std::string(kFrpChildAuto), [this, strategy] { return buildAutoData(strategy); },
                      {daemon::WithLivenessProbe([this] { return probeData(); })});
      break;
    case osentity::kFrpModeSpecified:
      byAddress(strategy.Address);
      break;
    // This mode starts no data child; only the meta child runs.
    case osentity::kFrpModeSingleBackup:
      break;
    case osentity::kFrpModeMulti: {
      size_t start = 0;
      // Splits at commas. "a,b" gives "a" (start 0, comma 1), then "b" (start 2, comma set to the
      // size 3), and start 4 ends the loop. Empty pieces, as after a trailing comma, go through
      // the address check like the others.
      while (start <= strategy.Address.size()) {
        size_t comma = strategy.Address.find(',', start);
        if (comma == std::string::npos) comma = strategy.Address.size();
        byAddress(strategy.Address.substr(start, comma - start));
        start = comma + 1;
      }
      break;
    }
    default:
      // Returns before the meta step, with the data children already stopped.
      return Err(std::string(kErrFrpUnknownMode));
  }
  startMetaFrp();
  return Ok();
}

// Uses a fixed child name, so a meta child that already exists is restarted instead of being
// registered a second time.
void NetworkHandler::startMetaFrp() {
  auto& sup = supervisor();
  const std::string name(kFrpChildMeta);
  if (sup.Exist(name)) {
    sup.Restart(name);
    return;
  }
  (void)sup.Start(name, [this] { return buildMeta(); },
                  {daemon::WithLivenessProbe([this] { return probeMeta(); })});
}

// The supervised children are stopped before the kill by name, so the supervisor is no longer
// looking after a process that gets killed. The lists of tried nodes are kept, and later choices
// still take them into account.
void NetworkHandler::StopFrps() {
  std::lock_guard lock(frp_mu_);
  auto& sup = supervisor();
  sup.RegexpStop(std::string(kFrpDataChildPattern));
  (void)sup.Stop(std::string(kFrpChildMeta));
  deps_.kill_frpc();
  DataURLs.Clear();
  MetaURLs.Clear();
}

// ---------------------------------------------------------------- builders

Result<daemon::Command> NetworkHandler::buildAutoData(DeviceClusterStrategy strategy) {
  // Runs for each start of the auto child. The old address is dropped first, so probeData does not
  // test a node that is being replaced.
  DataURLs.Clear();
  // The nodes already tried are passed along so that the choice can take them into account.
  auto node = getOptimalFrpNodeInfo(deps_.registry, deps_.channel(), osentity::kFrpClusterData,
                                    TriedDataURLs.Keys());
  if (!node || node->Address.empty()) {
    if (!node) TVL_LOGW("获取最优数据节点失败: {}", node.error().msg);
    return Err(std::string(kErrFrpNoNode));
  }
  if (!ValidNodeAddress(node->Address)) {
    TVL_LOGW("节点地址无效: {}", node->Address);
    return Err(std::string(kErrFrpNoNode));
  }
  // The answer asks for the memory to start over. With A and B remembered and A returned, both are
  // forgotten here and doStartFrp then records A alone.
  if (node->RefreshFailedCluster) TriedDataURLs.Clear();
  // Saves the chosen node with enable false. With true it would go through EnableFrp into
  // RestartFrp, which stops the very child being built.
  strategy.Address = node->Address;
  (void)SetFrpNodeStrategy(strategy, false);
  // Arms probeData again, so its first success with the new node triggers one export.
  DataReady.store(false);
  WithSubConf opts;
  opts.RTSP = true;
  // the OpenVPN proxy is forwarded by the data nodes while it is switched on
  opts.OpenVPN = true;
  return doStartFrp(*node, opts);
}

// Does not clear DataURLs as buildAutoData does: in multi mode the list also holds the addresses
// of the sibling children.
Result<daemon::Command> NetworkHandler::buildByAddress(const std::string& address) {
  auto node = getFrpNodeInfoByAddress(deps_.registry, deps_.channel(), address);
  if (!node || node->Address.empty()) {
    if (!node) TVL_LOGW("获取节点[{}]失败: {}", address, node.error().msg);
    return Err(std::string(kErrFrpNoNode));
  }
  if (!ValidNodeAddress(node->Address)) {
    TVL_LOGW("节点地址无效: {}", node->Address);
    return Err(std::string(kErrFrpNoNode));
  }
  DataReady.store(false);
  WithSubConf opts;
  opts.RTSP = true;
  // the OpenVPN proxy is forwarded by the data nodes while it is switched on
  opts.OpenVPN = true;
  return doStartFrp(*node, opts);
}

// Same path as the auto data child, with separate URL lists and ready flag, and without storing
// the choice in the strategy.
Result<daemon::Command> NetworkHandler::buildMeta() {
  MetaURLs.Clear();
  auto node = getOptimalFrpNodeInfo(deps_.registry, deps_.channel(), osentity::kFrpClusterMeta,
                                    TriedMetaURLs.Keys());
  if (node && !node->Address.empty()) {
    if (!ValidNodeAddress(node->Address)) {
      TVL_LOGW("节点地址无效: {}", node->Address);
      return Err(std::string(kErrFrpNoNode));
    }
    if (node->RefreshFailedCluster) TriedMetaURLs.Clear();
    MetaReady.store(false);
    WithSubConf opts;
    // IsMeta makes doStartFrp record the node in the meta lists; the bandwidth limit is set for
    // this client only.
    opts.BandWidthLimit = std::string(kFrpMetaBandwidth);
    opts.IsMeta = true;
    return doStartFrp(*node, opts);
  }
  // An answer without an address stops the child only when no node has been tried yet. If some
  // have, the build fails with the no-node error and the child is not stopped here.
  if (node && TriedMetaURLs.Empty()) {
    // the registry has no meta node for this device: none until the next restart
    (void)supervisor().Stop(std::string(kFrpChildMeta));
    return Err(std::string(kErrFrpMetaStop));
  }
  if (!node) TVL_LOGW("获取最优元节点失败: {}", node.error().msg);
  return Err(std::string(kErrFrpNoNode));
}

// Last step of all builders: writes the configuration, records the node and returns the command to
// run. The node is recorded only after the write succeeded, so a failed one appears in neither
// list.
Result<daemon::Command> NetworkHandler::doStartFrp(const DeviceClusterInfoDetail& node, const WithSubConf& opts) {
  const std::string path = FrpConfPath(node.Address);
  auto url = fillConfBySettings(path, node, opts);
  if (!url) {
    TVL_LOGE("{}: {}", kErrFrpConfWrite, url.error().msg);
    return Err(std::string(kErrFrpConfWrite));
  }
  if (opts.IsMeta) {
    // Two records with different lifetimes: the tried list grows across rebuilds until the
    // registry asks for a reset, while the other list holds only current addresses.
    TriedMetaURLs.Set(node.Address, *url);
    MetaURLs.Set(node.Address, *url);
  } else {
    TriedDataURLs.Set(node.Address, *url);
    DataURLs.Set(node.Address, *url);
  }
  go([this](std::stop_token) { ExportSNWlanIP(false); });
  // The configuration path gets the same root prefix as in fillConfBySettings, so the client opens
  // the file just written.
  return daemon::Command{.program = sutils::RootPath(kFrpProgram), .args = {"-c", sutils::RootPath(path)}};
}

// Collects the ports and addresses for the requested options, writes the configuration file and
// returns the node's public URL. A failed RTSP binding is only logged and the relay starts without
// it, whereas a missing OpenVPN address fails the whole build.
Result<std::string> NetworkHandler::fillConfBySettings(const std::string& path, const DeviceClusterInfoDetail& node,
                                                       const WithSubConf& opts) {
  nlohmann::json o;
  jsonrec::to_json(o, opts);
  TVL_LOGD("frp配置文件: {} {}", path, o.dump());
  FrpConfExtras extras;
  extras.uuid = deps_.uuid();
  const std::string url = FrpPublicURL(node, extras.uuid);
  if (opts.RTSP) {
    auto port = BindTarveExportServerPort(deps_.registry, "rtsp", node.Address);
    if (port && *port != 0) {
      TVL_LOGI("RTSP 端口绑定成功: {}", *port);
      extras.rtsp_port = *port;
    } else if (!port) {
      TVL_LOGW("RTSP 端口绑定失败: {}", port.error().msg);
    }
  }
  if (opts.P2P && StatusFrpP2P() && SettingService) {
    auto v = SettingService->GetSettingDefault(kGroup, std::string(sk::kKeyP2PServerBizPort), nlohmann::json::array());
    if (v && v->is_array()) {
      for (const auto& p : *v) {
        if (p.is_string()) extras.p2p_ports.push_back(p.get<std::string>());
      }
    }
  }
  if (opts.OpenVPN && StatusFrpOpenvpnProxy() && SettingService) {
    auto v = SettingService->GetSettingDefault(kGroup, std::string(sk::kKeyOpenvpnServerPort), "");
    std::string port = v && v->is_string() ? v->get<std::string>() : "";
    // At most five digits reach stoi, so it can neither throw nor overflow. "70000" passes this
    // test and is then refused by the range check; an empty value is skipped without a warning.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoi(port) >= 1 && std::stoi(port) <= 65535) {
      auto addr = openvpnAddress();
      if (!addr) return Err(addr.error());
      extras.openvpn_ip = *addr;
      extras.openvpn_port = std::stoi(port);
    } else if (!port.empty()) {
      TVL_LOGW("OpenVPN public port is no port number, ignored: {}", port);
    }
  }
  if (auto st = WriteSecretFile(sutils::RootPath(path), FrpConfText(node, opts, extras)); !st) return Err(st.error());
  return url;
}

// ---------------------------------------------------------------- liveness probes

bool NetworkHandler::probeData() {
  // Checks the first recorded address only; with none recorded the probe fails without a request.
  const std::string url = DataURLs.First();
  bool ok = !url.empty() && deps_.frp_probe(url + std::string(osentity::kFrpReadyPath));
  bool was = false;
  // The exchange succeeds only while the flag is still false, so of the successful probes after a
  // build just the first starts an export.
  if (ok && DataReady.compare_exchange_strong(was, true)) go([this](std::stop_token) { ExportSNWlanIP(true); });
  return ok;
}

bool NetworkHandler::probeMeta() {
  const std::string url = MetaURLs.First();
  bool ok = !url.empty() && deps_.frp_probe(url + std::string(osentity::kFrpReadyPath));
  bool was = false;
  // MetaReady is separate from DataReady, so each kind of client triggers its own export.
  if (ok && MetaReady.compare_exchange_strong(was, true)) go([this](std::stop_token) { ExportSNWlanIP(true); });
  return ok;
}

// ---------------------------------------------------------------- strategy

std::vector<osentity::DeviceClusterInfoList> NetworkHandler::GetFrpNodeList() {
  return ListFrpNodes(deps_.registry, deps_.channel());
}

Result<DeviceClusterStrategy> NetworkHandler::GetFrpNodeStrategy() { return readStrategy(); }

// Stores the strategy and, with enable, switches the relay on and restarts it so the new choice
// takes effect. A failed save is logged and does not stop the restart, which then reads whatever
// is stored.
Status NetworkHandler::SetFrpNodeStrategy(const DeviceClusterStrategy& strategy, bool enable) {
  if (SettingService) {
    nlohmann::json j;
    jsonrec::to_json(j, strategy);
    if (auto st = SettingService->SetSetting(kGroup, std::string(sk::kKeyQovrStrategy), j); !st) {
      TVL_LOGW("节点策略保存失败: {}", st.error().msg);
    }
  }
  if (!enable) return Ok();
  if (auto st = EnableFrp(); !st) {
    TVL_LOGW("{}: {}", kErrFrpStrategy, st.error().msg);
    return Err(std::string(kErrFrpStrategy));
  }
  return Ok();
}

}  // namespace tvl::osservice
