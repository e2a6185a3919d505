/*
 * Reads and changes the wired interfaces through nmcli, with the kernel's link data and
 * NetworkManager's files on disk beside it. A wanted configuration goes from ApplyNetInterface to
 * ApplyNetInterfaces, which takes the apply lock, and on to applyLocked, which reads the present
 * state, validates, removes what is no longer wanted, changes addresses in place and builds the
 * rest: bonds, then bridges, then ethernet. The activations of one apply share one time budget.
 * Interface connections are made and removed by name, the interface's own or the port name from
 * SlaveConnectionName, so building and removing both depend on that naming.
 */
#include "os/internal/osservice/network/network_handler.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osservice {

namespace fs = std::filesystem;
using osentity::NetInterface;
using osentity::NetworkConfig;

namespace {

// Two lines that each end in a line break give two entries, not three, and an empty text gives
// none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Keeps empty fields: "a,,b" gives three parts and "" gives one empty part. Callers check the
// number of parts to pass over lines of another shape.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsIP(const std::string& s) {
  // Room for the 16 bytes of an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Bond modes by number and name, so that "1" and "active-backup" compare equal.
std::string BondModeName(const std::string& m) {
  static const std::map<std::string, std::string> names = {
      {"0", "balance-rr"}, {"1", "active-backup"}, {"2", "balance-xor"}, {"3", "broadcast"},
      {"4", "802.3ad"},    {"5", "balance-tlb"},   {"6", "balance-alb"}};
  auto it = names.find(m);
  return it == names.end() ? m : it->second;
}

bool IsMaster(const NetInterface& i) {
  return i.Type.value == osentity::kIfaceBond || i.Type.value == osentity::kIfaceBridge;
}

}  // namespace

// The kernel allows 16 bytes with the closing zero, hence 15 characters. A leading "-" would be
// read as an option by nmcli and ip, and a ":" would upset the splitting of nmcli's
// colon-separated output.
bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// applyMaster and removeInterface both take port connection names from here, so connections made
// under one form are not found after the form changes. A type other than bond gets the bridge
// word.
std::string SlaveConnectionName(std::string_view type, std::string_view slave) {
  std::string_view word = type == osentity::kIfaceBond ? kBondSlaveWord : kBridgeSlaveWord;
  return fmt::format("{}-slave-{}", word, slave);
}

Status CleanNMConfigByIface(const std::string& prefix) {
  std::error_code ec;
  std::string dir = sutils::RootPath(kNMConnectionsDir);
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(fmt::format("failed to read directory: {}", ec.message()));
  for (const auto& e : it) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    std::string name = e.path().filename().string();
    // The keyfiles of this interface: "<name>.nmconnection" or "<name>-<suffix>"; a
    // longer interface name ("eth10" for "eth1") is another interface.
    if (!name.starts_with(prefix)) continue;
    // For "eth1" this passes over "eth10.nmconnection" and lets "eth1.nmconnection" and
    // "eth1-home.nmconnection" go on to removal.
    if (name.size() > prefix.size() && name[prefix.size()] != '.' && name[prefix.size()] != '-') continue;
    // remove returns false without an error when the file is already gone, which is no failure
    // here. A real error ends the work with the remaining files still in place.
    if (!fs::remove(e.path(), ec2) && ec2) {
      return Err(fmt::format("failed to remove {}: {}", e.path().string(), ec2.message()));
    }
    fmt::print("Removed NetworkManager config: {}\n", e.path().string());
  }
  return Ok();
}

// A kernel, runner or clock that is not given is replaced by the real one. deps_ is filled by a
// move, so the class has to declare it after the members that read deps, because members are
// initialised in the order of their declaration.
NetworkHandler::NetworkHandler(NetworkDeps deps)
    : Ver(deps.ver),
      SettingService(deps.settings),
      SqliteService(deps.sqlite),
      kernel_(deps.kernel ? deps.kernel : std::make_shared<network::RtnlKernel>()),
      runner_(deps.runner ? deps.runner : std::make_shared<network::ExecRunner>()),
      clock_(deps.clock ? deps.clock : network::Clock([] { return std::chrono::steady_clock::now(); })),
      deps_(std::move(deps)) {
  fillDefaults();
  fillRelayDefaults();
}

Status NetworkHandler::Destroy() {
  TVL_LOGD("Destroy network service...");
  return Ok();
}

// The last field of the call stays unset, so no time limit is passed; connectionUp builds its own
// call to pass one.
Status NetworkHandler::nmcli(std::vector<std::string> args) {
  return runner_->Run(network::Call{"nmcli", std::move(args), std::nullopt});
}

Result<std::string> NetworkHandler::nmcliOutput(std::vector<std::string> args) {
  return runner_->Output(network::Call{"nmcli", std::move(args), std::nullopt});
}

// ---------------------------------------------------------------- reading

Result<NetInterface> NetworkHandler::GetNetInterface(const std::string& name) {
  if (!ValidIfaceName(name)) return Err(fmt::format("invalid interface name: {}", name));
  // Terse output has one "KEY:value" on each line. Repeated values carry an index in the key, such
  // as "IP4.DNS[1]" and "IP4.DNS[2]", so the keys below are matched by their start.
  auto out = nmcliOutput({"-t", "-f", "GENERAL.TYPE,GENERAL.DEVICE,IP4", "device", "show", name});
  if (!out) return Err(fmt::format("failed to query interface {}: {}", name, out.error().msg));
  NetInterface iface;
  iface.Name = name;
  osentity::IPConfig ip;
  ip.Name = name;
  ip.UseDHCP = true;
  std::vector<std::string> addrs, dns;
  for (const auto& line : Lines(*out)) {
    // Split at the first colon, so that a value with colons of its own stays whole.
    size_t p = line.find(':');
    if (p == std::string::npos) continue;
    std::string key = line.substr(0, p);
    std::string value = std::string(sutils::TrimSpace(std::string_view(line).substr(p + 1)));
    if (key.starts_with("GENERAL.TYPE")) {
      iface.Type = osentity::InterfaceType(value);
    } else if (key.starts_with("IP4.ADDRESS")) {
      addrs.push_back(value);
    } else if (key.starts_with("IP4.GATEWAY")) {
      ip.Gateway = value;
    } else if (key.starts_with("IP4.DNS")) {
      dns.push_back(value);
    } else if (key.starts_with("IP4.METHOD")) {
      ip.UseDHCP = value != "manual";
    }
  }
  // Several addresses become one comma-separated string in nmcli's order. applyLocked compares the
  // string as a whole, so the same addresses in another order count as a change.
  ip.IPAddress = Join(addrs, ",");
  ip.DNS = Join(dns, ",");
  iface.IP = ip;
  if (IsMaster(iface)) {
    auto cons = nmcliOutput({"-t", "-f", "NAME,DEVICE", "con"});
    // Without the connection list the interface is still returned, with no ports listed.
    if (!cons) return iface;
    std::string lead;
    if (iface.Type.value == osentity::kIfaceBond) {
      lead = name + "-slave";
    } else {
      auto ab = Split(name, '-');
      if (ab.size() != 2) return iface;
      lead = "bridge-slave-" + ab[1];
    }
    for (const auto& line : Lines(*cons)) {
      if (!line.starts_with(lead)) continue;
      auto parts = Split(line, ':');
      // an inactive port connection names no device
      if (parts.size() == 2 && !parts[1].empty()) iface.Slaves.push_back(parts[1]);
    }
  }
  return iface;
}

// Lists ethernet, bridge and bond devices whose names have one of the prefixes below. applyLocked
// takes its present state from here, so a device left out, or one whose details cannot be read, is
// not removed for being absent from the wanted set and is built as new if it is wanted.
Result<NetworkConfig> NetworkHandler::GetNetInterfaces() {
  auto out = nmcliOutput({"-t", "-f", "DEVICE,TYPE,STATE", "device"});
  if (!out) return Err(fmt::format("failed to list devices: {}", out.error().msg));
  NetworkConfig cfg;
  for (const auto& line : Lines(*out)) {
    if (line.empty()) continue;
    auto parts = Split(line, ':');
    if (parts.size() != 3) continue;
    if (parts[1] != "ethernet" && parts[1] != "bridge" && parts[1] != "bond") continue;
    const std::string& dev = parts[0];
    auto iface = GetNetInterface(dev);
    if (!iface) continue;
    if (!(dev.starts_with("eth") || dev.starts_with("en") || dev.starts_with("bond") || dev.starts_with("bridge"))) {
      continue;
    }
    cfg.Interfaces.push_back(std::move(*iface));
  }
  return cfg;
}

// Reads the full listing, where values are padded with blanks, hence the trim. A device without
// the line gives an error, not an empty name.
Result<std::string> NetworkHandler::getGeneralConnection(const std::string& name) {
  if (!ValidIfaceName(name)) return Err(fmt::format("invalid interface name: {}", name));
  auto out = nmcliOutput({"device", "show", name});
  if (!out) return Err(out.error());
  for (const auto& line : Lines(*out)) {
    if (!line.starts_with("GENERAL.CONNECTION")) continue;
    size_t p = line.find(':');
    if (p == std::string::npos) continue;
    return std::string(sutils::TrimSpace(std::string_view(line).substr(p + 1)));
  }
  return Err("未获取到");
}

// The number follows ipv4.method: 2 for "auto", 3 for "manual", and 1 for another value or none.
// The status is an error only when one of the two queries failed, which also gives 1.
std::pair<osconst::IPMethod, Status> NetworkHandler::getIPConfigMode(const std::string& name) {
  auto conn = getGeneralConnection(name);
  if (!conn) return {1, Err(conn.error())};
  auto out = nmcliOutput({"connection", "show", *conn});
  if (!out) return {1, Err(out.error())};
  for (const auto& line : Lines(*out)) {
    if (!line.starts_with("ipv4.method")) continue;
    size_t p = line.find(':');
    if (p == std::string::npos) continue;
    std::string v = std::string(sutils::TrimSpace(std::string_view(line).substr(p + 1)));
    if (v == "auto") return {2, Ok()};
    if (v == "manual") return {3, Ok()};
    return {1, Ok()};
  }
  return {1, Ok()};
}

// A line "bond.options:mode=active-backup,miimon=100" gives "active-backup". A failed query or a
// missing mode gives an empty string, which applyLocked sees as different from the mode it wants.
std::string NetworkHandler::currentBondMode(const std::string& name) {
  auto out = nmcliOutput({"-t", "-f", "bond.options", "connection", "show", name});
  if (!out) return {};
  for (const auto& line : Lines(*out)) {
    size_t p = line.find(':');
    if (p == std::string::npos) continue;
    for (const auto& kv : Split(std::string_view(line).substr(p + 1), ',')) {
      std::string t = std::string(sutils::TrimSpace(kv));
      if (t.starts_with("mode=")) return t.substr(5);
    }
  }
  return {};
}

Result<std::vector<std::string>> NetworkHandler::listAllConnections() {
  auto out = nmcliOutput({"-t", "-f", "NAME", "connection", "show"});
  if (!out) return Err(out.error());
  std::string t = std::string(sutils::TrimSpace(*out));
  if (t.empty()) return std::vector<std::string>{};
  return Lines(t);
}

Result<std::string> NetworkHandler::getDeviceState(const std::string& name) {
  auto out = nmcliOutput({"-t", "-f", "DEVICE,STATE", "device"});
  if (!out) return Err(out.error());
  for (const auto& line : Lines(*out)) {
    auto parts = Split(line, ':');
    if (parts.size() == 2 && parts[0] == name) return parts[1];
  }
  return Err(fmt::format("device {} not found", name));
}

// Asks the kernel and not NetworkManager, so an address counts however it was set.
Result<bool> NetworkHandler::deviceHasIP(const std::string& name) {
  auto l = kernel_->LinkByName(name);
  if (!l) return Err(l.error());
  auto a = kernel_->Addrs(l->index, AF_INET);
  if (!a) return Err(a.error());
  return !a->empty();
}

// ---------------------------------------------------------------- validation

bool NetworkHandler::hasCircularDependency(const NetworkConfig& cfg) {
  std::unordered_map<std::string, const NetInterface*> by;
  for (const auto& i : cfg.Interfaces) by[i.Name] = &i;
  // path holds the names on the present chain of ports, visited the names entered so far. A port
  // reached over two different chains is no cycle; a name met again on its own chain is.
  std::unordered_set<std::string> visited, path;
  std::function<bool(const std::string&)> dfs = [&](const std::string& n) -> bool {
    // Tested before visited, because a name on the path is in visited too and would otherwise pass
    // as finished. If bond0 holds bridge0 and bridge0 holds bond0, the walk bond0, bridge0, bond0
    // ends here.
    if (path.count(n)) return true;
    if (visited.count(n)) return false;
    visited.insert(n);
    path.insert(n);
    auto it = by.find(n);
    if (it != by.end() && IsMaster(*it->second)) {
      for (const auto& s : it->second->Slaves) {
        if (dfs(s)) return true;
      }
    }
    path.erase(n);
    return false;
  };
  for (const auto& i : cfg.Interfaces) {
    if (dfs(i.Name)) return true;
  }
  return false;
}

// Later steps lean on these checks: applyLocked, applyEthernet and applyMaster dereference IP
// without a test, and applyMaster takes the front of Slaves, so an interface without an ip config,
// or a bond or bridge without ports, must not get past here.
Status NetworkHandler::validateNetworkConfig(const NetworkConfig* cfg) {
  if (cfg == nullptr || cfg->Interfaces.empty()) return Err("network config is empty");
  std::unordered_set<std::string> seen;
  for (const auto& i : cfg->Interfaces) {
    if (!seen.insert(i.Name).second) return Err(fmt::format("duplicate interface name: {}", i.Name));
  }
  // Names go to nmcli, ip and lease-file matches: refuse anything else first.
  for (const auto& i : cfg->Interfaces) {
    if (!ValidIfaceName(i.Name)) return Err(fmt::format("invalid interface name: {}", i.Name));
    for (const auto& s : i.Slaves) {
      if (!ValidIfaceName(s)) return Err(fmt::format("invalid interface name: {}", s));
    }
  }
  // A copy, because BuildInterfaceOrder changes the configuration and the caller's is const.
  NetworkConfig ordered = *cfg;
  if (auto st = ordered.BuildInterfaceOrder(); !st) return st;
  for (const auto& i : ordered.Interfaces) {
    const std::string& t = i.Type.value;
    if (t != osentity::kIfaceEthernet && t != osentity::kIfaceBond && t != osentity::kIfaceBridge) {
      return Err(fmt::format("invalid interface type for {}: {}", i.Name, t));
    }
    if (!i.IP) return Err(fmt::format("interface {} has no ip config", i.Name));
    if (!i.IP->DNS.empty()) {
      // The parts are taken as they stand, so a trailing comma or a blank after a comma makes the
      // list invalid.
      for (const auto& d : Split(i.IP->DNS, ',')) {
        if (!IsIP(d)) return Err(fmt::format("invalid dns: {}", d));
      }
    }
    if (IsMaster(i)) {
      if (i.Slaves.empty()) return Err(fmt::format("interface {} ({}) must have slave interfaces", i.Name, t));
      for (const auto& s : i.Slaves) {
        if (s == i.Name) return Err(fmt::format("interface {} cannot enslave itself", i.Name));
      }
    }
  }
  if (hasCircularDependency(ordered)) return Err("circular dependency detected in interface slaves");
  return Ok();
}

// ---------------------------------------------------------------- applying

Status NetworkHandler::ApplyNetInterface(const NetInterface& iface) {
  if (iface.Name.empty()) return Err("invalid interface input");
  // The whole present set is passed on with this one interface replaced or added. Applying the
  // interface alone would remove the others, because applyLocked removes what the wanted set does
  // not name.
  auto cur = GetNetInterfaces();
  if (!cur) return Err(fmt::format("failed to get current interfaces: {}", cur.error().msg));
  auto it = std::find_if(cur->Interfaces.begin(), cur->Interfaces.end(),
                         [&](const NetInterface& i) { return i.Name == iface.Name; });
  if (it != cur->Interfaces.end()) {
    *it = iface;
  } else {
    cur->Interfaces.push_back(iface);
  }
  return ApplyNetInterfaces(*cur);
}

Status NetworkHandler::ApplyNetInterfaces(const NetworkConfig& wanted) {
  std::lock_guard lock(apply_mu_);
  applying = true;
  // Clears the flag on each way out. It is declared after the lock and so destroyed before it: the
  // flag falls before the next apply can enter and raise it again.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{applying};
  return applyLocked(wanted);
}

Status NetworkHandler::applyLocked(const NetworkConfig& wanted_in) {
  // One deadline for the activations of this apply, set before the first nmcli call, so queries
  // and edits use up the same time.
  const TimePoint budget_end = clock_() + kApplyUpBudget;
  auto cur = GetNetInterfaces();
  if (!cur) return Err(fmt::format("failed to get current interfaces: {}", cur.error().msg));
  // Up to here nothing has been changed. An error further down returns with the steps already done
  // left in place.
  if (auto st = validateNetworkConfig(&wanted_in); !st) {
    return Err(Wrap(st.error(), "invalid network config"));
  }
  NetworkConfig wanted = wanted_in;
  (void)wanted.BuildInterfaceOrder();  // members first; validated above

  // These maps and the three lists below hold pointers into cur and wanted, so neither may grow or
  // be reordered from here on.
  std::unordered_map<std::string, const NetInterface*> now, want;
  for (const auto& i : cur->Interfaces) now[i.Name] = &i;
  for (const auto& i : wanted.Interfaces) want[i.Name] = &i;

  // Done first, so that ports held by a dropped bond or bridge are released before another
  // interface claims them.
  for (const auto& i : cur->Interfaces) {
    if (!want.count(i.Name)) removeInterface(i);
  }

  std::vector<const NetInterface*> bonds, bridges, ethernets;
  // Building waits until the loop over the wanted interfaces has ended, so that the kinds can be
  // built in a fixed order.
  auto set_aside = [&](const NetInterface& w) {
    if (w.Type.value == osentity::kIfaceBond) {
      bonds.push_back(&w);
    } else if (w.Type.value == osentity::kIfaceBridge) {
      bridges.push_back(&w);
    } else {
      ethernets.push_back(&w);
    }
  };
  for (const auto& w : wanted.Interfaces) {
    auto it = now.find(w.Name);
    if (it == now.end()) {
      TVL_LOGD("网卡[{}]不存在,按类型细分", w.Name);
      set_aside(w);
      continue;
    }
    const NetInterface& c = *it->second;
    // A bond or bridge whose ports or bond mode changed is built again as a whole.
    if (IsMaster(w)) {
      // Compared as sets, so the order in which ports are listed does not cause a rebuild.
      std::set<std::string> a(w.Slaves.begin(), w.Slaves.end()), b(c.Slaves.begin(), c.Slaves.end());
      bool rebuild = a != b || c.Type.value != w.Type.value;
      // Finding the mode costs another nmcli call, so it is asked only when nothing else has
      // decided. An empty wanted mode leaves the bond's mode as it is.
      if (!rebuild && w.Type.value == osentity::kIfaceBond && !w.Mode.empty()) {
        rebuild = BondModeName(currentBondMode(w.Name)) != BondModeName(w.Mode);
      }
      if (rebuild) {
        TVL_LOGD("网卡[{}]成员或模式改变，重新创建", w.Name);
        set_aside(w);
        continue;
      }
    }
    const osentity::IPConfig empty_ip;
    const osentity::IPConfig& cw = *w.IP;
    const osentity::IPConfig& cc = c.IP ? *c.IP : empty_ip;
    // GetNetInterface puts the interface's own name into its IP config, so the wanted IP config
    // has to repeat that name or the apply stops here.
    if (cw.Name != cc.Name) {
      TVL_LOGD("网卡[{}]判断失败", w.Name);
      return Err("name not equal");
    }
    bool changed = cw.DNS != cc.DNS || cw.UseDHCP != cc.UseDHCP || cw.IPAddress != cc.IPAddress ||
                   cw.Gateway != cc.Gateway;
    if (!changed) {
      TVL_LOGD("网卡[{}]配置未改变，跳过", w.Name);
      continue;
    }
    TVL_LOGD("网卡[{}]配置改变，执行修改", w.Name);
    (void)CleanNMConfigByIface(w.Name);
    (void)flushIP(w.Name);
    // The flush before this matters for a change to DHCP: applyIPConfig returns early while the
    // device still has an address, and the method would stay manual.
    if (auto st = applyIPConfig(w.Name, cw); !st) {
      TVL_LOGD("网卡[{}]配置IP失败: {}", w.Name, st.error().msg);
      return st;
    }
    (void)connectionUp(w.Name, budget_end);
  }

  // Bonds come before bridges because a bridge can have a bond as a port, and applyMaster looks
  // its first port up in the kernel.
  for (const auto* b : bonds) {
    if (auto st = applyMaster(*b, budget_end); !st) {
      return Err(Wrap(st.error(), fmt::format("failed to apply bond {}", b->Name)));
    }
  }
  for (const auto* b : bridges) {
    if (auto st = applyMaster(*b, budget_end); !st) {
      return Err(Wrap(st.error(), fmt::format("failed to apply bridge {}", b->Name)));
    }
  }
  for (const auto* e : ethernets) {
    if (auto st = applyEthernet(*e, budget_end); !st) {
      return Err(Wrap(st.error(), fmt::format("failed to apply ethernet {}", e->Name)));
    }
  }
  return Ok();
}

// The result is dropped because the connection may not exist: callers use this to clear a name
// before building and to undo a build that failed halfway.
void NetworkHandler::deleteConnection(const std::string& name) { (void)nmcli({"connection", "delete", name}); }

void NetworkHandler::removeInterface(const NetInterface& iface) {
  // Its own connection and the port connections it holds, each by its exact name;
  // then the port connection it has itself when it is a port of a bond or bridge.
  std::set<std::string> done{iface.Name};
  deleteConnection(iface.Name);
  if (IsMaster(iface)) {
    for (const auto& s : iface.Slaves) {
      std::string sc = SlaveConnectionName(iface.Type.value, s);
      if (done.insert(sc).second) deleteConnection(sc);
    }
  }
  // The list limits the deletes below to names that exist. If it cannot be read, port connections
  // of this interface stay, while the deletes above are already done.
  auto all = listAllConnections();
  if (!all) return;
  for (const auto& want : {SlaveConnectionName(osentity::kIfaceBond, iface.Name),
                           SlaveConnectionName(osentity::kIfaceBridge, iface.Name)}) {
    if (done.count(want)) continue;
    if (std::find(all->begin(), all->end(), want) != all->end()) {
      done.insert(want);
      deleteConnection(want);
    }
  }
}

// The time left is worked out anew for each call: with 18 seconds to go, nmcli gets 18000 ms. With
// less than one whole millisecond left the cast gives 0, and nmcli is not started at all.
Status NetworkHandler::connectionUp(const std::string& name, TimePoint budget_end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - clock_());
  if (left.count() <= 0) {
    return Err(fmt::format("nmcli connection up {}: the 30-second limit of this apply has run out", name));
  }
  return runner_->Run(network::Call{"nmcli", {"connection", "up", name}, left});
}

// Clears old connections and keyfiles of this name before adding the new one. A failure to add or
// configure the connection deletes it again, while a failed activation is not reported, unlike in
// applyMaster.
Status NetworkHandler::applyEthernet(const NetInterface& iface, TimePoint budget_end) {
  removeInterface(iface);
  (void)CleanNMConfigByIface(iface.Name);
  if (auto st = nmcli({"connection", "add", "type", "ethernet", "con-name", iface.Name, "ifname", iface.Name});
      !st) {
    deleteConnection(iface.Name);
    return Err(Wrap(st.error(), "failed to add ethernet"));
  }
  if (auto st = applyIPConfig(iface.Name, *iface.IP); !st) {
    deleteConnection(iface.Name);
    return st;
  }
  (void)connectionUp(iface.Name, budget_end);
  return Ok();
}

// Clears the name, frees the ports, adds the bond or bridge, adds a port connection for each
// member, sets the address, then activates the ports and last the bond or bridge. A failed
// activation is an error here and deletes the new connection.
Status NetworkHandler::applyMaster(const NetInterface& iface, TimePoint budget_end) {
  const bool bond = iface.Type.value == osentity::kIfaceBond;
  const std::string kind = bond ? "bond" : "bridge";
  const std::string& name = iface.Name;
  removeInterface(iface);
  (void)CleanNMConfigByIface(name);
  if (auto st = disconnectInterfaces(iface.Slaves); !st) {
    // Ports ahead of the one that failed are already disconnected, so the whole list is tried
    // again; connectInterfaces skips those still connected.
    connectInterfaces(iface.Slaves);
    return st;
  }
  // The bond or bridge takes over the hardware address of its first port, so the order of Slaves
  // decides which one. front() is valid because validation refuses an empty list.
  auto first = kernel_->LinkByName(iface.Slaves.front());
  if (!first) {
    deleteConnection(name);
    return Err(first.error());
  }
  std::vector<std::string> add = {"connection", "add", "type", kind, "con-name", name, "ifname", name,
                                  "802-3-ethernet.cloned-mac-address", first->HardwareAddrText()};
  if (bond) {
    add.push_back("mode");
    add.push_back(iface.Mode);
  }
  if (auto st = nmcli(add); !st) {
    deleteConnection(name);
    return Err(Wrap(st.error(), fmt::format("failed to add {}", kind)));
  }
  for (const auto& s : iface.Slaves) {
    (void)disableDHCP(s);
    if (auto st = nmcli({"connection", "add", "type", kind + "-slave", "con-name", SlaveConnectionName(kind, s),
                         "ifname", s, "master", name});
        !st) {
      deleteConnection(name);
      // Goes over the whole list, including ports not added yet, since deleting a missing
      // connection has no effect. This comes before the reconnect, so that nmcli cannot pick one
      // of these port connections for the device.
      for (const auto& s2 : iface.Slaves) deleteConnection(SlaveConnectionName(kind, s2));
      connectInterfaces(iface.Slaves);
      return Err(Wrap(st.error(), fmt::format("failed to add {} slave {}", kind, s)));
    }
  }
  if (auto st = applyIPConfig(name, *iface.IP); !st) {
    deleteConnection(name);
    return st;
  }
  for (const auto& s : iface.Slaves) {
    // The ports and the bond or bridge draw on the same deadline, so a slow port leaves less time
    // for those after it.
    if (auto st = connectionUp(SlaveConnectionName(kind, s), budget_end); !st) {
      deleteConnection(name);
      return st;
    }
  }
  if (auto st = connectionUp(name, budget_end); !st) {
    deleteConnection(name);
    return st;
  }
  return Ok();
}

Status NetworkHandler::applyIPConfig(const std::string& conn, const osentity::IPConfig& ip) {
  if (ip.UseDHCP) {
    // Under DHCP a device that already has an IPv4 address is left as it is, with no flush and no
    // modify. A failed lookup counts as no address.
    auto has = deviceHasIP(conn);
    if (has && *has) return Ok();
  }
  if (auto st = flushIP(conn); !st) return Err(Wrap(st.error(), "failed to flush IP"));
  // The settings are gathered into one nmcli call, because a manual method sent ahead of its
  // address would be refused.
  std::vector<std::string> args = {"connection", "modify", conn};
  if (ip.UseDHCP) {
    args.insert(args.end(), {"ipv4.method", "auto"});
  } else {
    args.insert(args.end(), {"ipv4.method", "manual"});
    // The empty argument clears a gateway set earlier; leaving the argument out would keep it. A
    // gateway made of blanks counts as empty.
    args.insert(args.end(), {"ipv4.gateway", sutils::TrimSpace(ip.Gateway).empty() ? std::string() : ip.Gateway});
    if (!ip.IPAddress.empty()) args.insert(args.end(), {"ipv4.addresses", ip.IPAddress});
  }
  if (!ip.DNS.empty()) args.insert(args.end(), {"ipv4.dns", ip.DNS});
  return nmcli(std::move(args));
}

Status NetworkHandler::flushIP(const std::string& name) {
  // Checked here as well, because the name goes into a command and into the match of files to
  // delete.
  if (!ValidIfaceName(name)) return Err(fmt::format("invalid interface name: {}", name));
  if (auto st = runner_->Run(network::Call{"ip", {"addr", "flush", "dev", name}, std::nullopt}); !st) return st;
  // The leases of this device: "<name>.lease" or "…-<name>.lease" in the lease folder;
  // "veth1" or "eth10" leases belong to other devices.
  std::error_code ec;
  fs::directory_iterator it(sutils::RootPath(kNMLeaseDir), ec);
  if (ec) {
    // No lease folder means there are no leases to remove.
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Err(fmt::format("failed to match lease files: {}", ec.message()));
  }
  const std::string own = name + ".lease";
  const std::string tail = "-" + own;
  for (const auto& e : it) {
    std::string f = e.path().filename().string();
    if (f == own || f.ends_with(tail)) {
      std::error_code ec2;
      // A lease that cannot be removed is passed over; ec2 is there to keep remove from throwing.
      fs::remove(e.path(), ec2);
    }
  }
  return Ok();
}

Status NetworkHandler::disableDHCP(const std::string& name) {
  (void)flushIP(name);
  return nmcli({"connection", "modify", name, "ipv4.method", "disable"});
}

Status NetworkHandler::disconnectInterfaces(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (auto st = nmcli({"device", "disconnect", n}); !st) {
      TVL_LOGE("关闭网卡[{}]失败: {}", n, st.error().msg);
      return st;
    }
    // With a name and no ports, removeInterface deletes the interface's own connection and any
    // port connection left from an earlier bond or bridge.
    NetInterface plain;
    plain.Name = n;
    removeInterface(plain);
    TVL_LOGD("关闭网卡[{}]", n);
  }
  return Ok();
}

// Best effort: an unreadable state still leads to a connect attempt, and failures are just logged,
// since applyMaster calls this on its way out with another error.
void NetworkHandler::connectInterfaces(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto state = getDeviceState(n);
    if (!state) {
      TVL_LOGE("获取网卡[{}]状态失败: {}", n, state.error().msg);
    } else if (*state == "connected") {
      TVL_LOGD("网卡[{}]已连接，跳过", n);
      continue;
    }
    // nmcli makes a new connection when none fits the device, which is the case after
    // disconnectInterfaces has deleted them.
    if (auto st = nmcli({"device", "connect", n}); !st) {
      TVL_LOGE("开启网卡[{}]失败: {}", n, st.error().msg);
    } else {
      TVL_LOGD("开启网卡[{}]", n);
    }
  }
}

// Puts the wired devices under NetworkManager, with a connection named after each interface. The
// two names deleted first are those NetworkManager gives the wired connections it makes itself
// under a Chinese locale.
void NetworkHandler::ensureManagerAll() {
  deleteConnection("有线连接 1");
  deleteConnection("有线连接 2");
  (void)CleanNMConfigByIface("thunderbolt0");
  // Listed after the deletes, so that a connection just removed does not count as present.
  auto all = listAllConnections();
  std::vector<std::string> names = all ? *all : std::vector<std::string>{};
  for (const auto& l : GetWireNetworkInterfaces(*kernel_, true)) {
    if (!ValidIfaceName(l.name)) continue;
    (void)nmcli({"device", "set", l.name, "managed", "yes"});
    // A connection counts as present only under the interface's own name, the name applyEthernet
    // gives it too.
    if (std::find(names.begin(), names.end(), l.name) != names.end()) continue;
    // Link-local addressing needs no DHCP server at the other end of the cable.
    if (l.name.starts_with("thunderbolt")) {
      (void)nmcli({"con", "add", "type", "ethernet", "ifname", l.name, "con-name", l.name, "ipv4.method",
                   "link-local", "autoconnect", "yes"});
    } else {
      (void)nmcli({"con", "add", "type", "ethernet", "ifname", l.name, "con-name", l.name, "autoconnect", "yes"});
    }
  }
}

// Deletes the connections NetworkManager lists, whoever made them, not just those built here.
void NetworkHandler::cleanConnections() {
  TVL_LOGD("清理所有链接");
  // Asks for UUIDs because names can repeat or hold blanks, while a UUID stands for one
  // connection.
  auto out = nmcliOutput({"-f", "UUID", "-t", "connection", "show"});
  if (!out || out->empty()) return;
  for (const auto& line : Lines(*out)) {
    TVL_LOGD("清理网卡{}", line);
    std::string uuid = std::string(sutils::TrimSpace(line));
    if (uuid.empty()) continue;
    deleteConnection(uuid);
  }
}

}  // namespace tvl::osservice
