// Container networks: nerdctl keeps them as CNI network configuration lists in
// "/etc/cni/net.d"; the handler reads those files itself and has nerdctl create and
// remove them.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/log/log.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::osservice::docker {

namespace {

namespace fs = std::filesystem;

// Text on stderr wins over everything else as the error message, with surrounding whitespace
// trimmed off.
Error StderrError(const NerdctlResult& r) {
  if (!r.err.empty()) return Error(std::string(sutils::TrimSpace(r.err)));
  return r.ok() ? Error("nerdctl failed") : r.status.error();
}

// One address, IPv4 or IPv6.
bool IsAddress(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  // inet_pton returns 1 only for a complete textual address, so a host name, an empty string or an
  // address with a prefix gives false. The buffer has the size of an IPv6 address and so holds
  // either family; its contents are not used.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// "address/prefix" with a prefix length that fits the address family.
bool IsCIDR(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos || slash + 1 >= s.size() || s.size() - slash - 1 > 3) return false;
  const std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  // Digits only: std::stoi would otherwise take a sign or leading spaces, and would throw on text
  // with no number.
  if (!std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(bits);
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

// Network names as nerdctl accepts them; a name can never be read as an option.
bool IsNetworkName(const std::string& s) {
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9_.-]*$");
  // regex_match must cover the whole string, and the first character must be a letter or digit, so
  // empty names and names with a leading "-" fail.
  return s.size() <= 128 && std::regex_match(s, re);
}

// The file kinds the CNI library reads from a configuration folder.
bool IsConfFile(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".conf" || ext == ".conflist" || ext == ".json";
}

}  // namespace

// Builds one entry per CNI file, in path order, and adds "host" at the end. A single unreadable or
// malformed file fails the whole call rather than being left out.
Result<std::vector<NetworkInfo>> ContainerdHandler::GetNetworkList() {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  const std::string dir = sutils::RootPath(kCNIConfDir);
  // nerdctl makes the folder with its first network; a fresh appliance has none yet
  osutils::EnsureDirExist(dir, 0755);
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && IsConfFile(it->path())) files.push_back(it->path());
  }
  // A failed open or increment ends the loop with `ec` set, so this check after the loop catches
  // both and a partial list is not returned.
  if (ec) return Err(fmt::format("read {}: {}", dir, ec.message()));
  // Directory iteration has no defined order; sorting keeps the result stable between calls.
  std::sort(files.begin(), files.end());

  std::vector<NetworkInfo> out;
  for (const auto& f : files) {
    auto text = sutils::ReadFile(f.string());
    if (!text) return Err(text.error());
    // With exceptions turned off, bad JSON yields a discarded value, which is_object() rejects
    // together with arrays and scalars.
    auto conf = nlohmann::json::parse(*text, nullptr, false);
    if (!conf.is_object()) return Err(fmt::format("error parsing configuration list: {}: not a JSON object", f.string()));
    NetworkInfo n;
    if (conf.contains("name") && conf["name"].is_string()) n.Name = conf["name"].get<std::string>();
    // a single configuration (".conf", ".json") is a list of its one plugin
    nlohmann::json plugins = nlohmann::json::array();
    if (conf.contains("plugins")) {
      if (!conf["plugins"].is_array()) {
        return Err(fmt::format("error parsing configuration list: {}: \"plugins\" is not a list", f.string()));
      }
      plugins = conf["plugins"];
    } else if (f.extension() != ".conflist") {
      // The whole document stands in as the plugin, since its "type" sits at the top level. A
      // ".conflist" without "plugins" keeps an empty list and gives an entry with a name only.
      plugins.push_back(conf);
    }
    for (const auto& p : plugins) {
      // Entries without a string "type" are skipped, not treated as errors. When two plugins fall
      // in the same group below, the later one overwrites the earlier.
      if (!p.is_object() || !p.contains("type") || !p["type"].is_string()) continue;
      const auto type = p["type"].get<std::string>();
      if (type == "bridge" || type == "macvlan" || type == "ipvlan" || type == "nat") {
        n.DriverConfig = p;
      } else if (type == "portmap") {
        n.PortMapConfig = p;
      } else if (type == "firewall") {
        n.FirewallConfig = p;
      } else if (type == "tuning") {
        n.TuningConfig = p;
      }
    }
    out.push_back(std::move(n));
  }
  // The host network is added by hand because the entries above come from configuration files
  // alone.
  out.push_back(NetworkInfo{.Name = "host"});
  return out;
}

std::vector<std::string> NetworkCreateArgs(const NetworkParams& p) {
  std::vector<std::string> args = {"network", "create", p.Name,
                                   "--driver=" + (p.Driver.empty() ? std::string("bridge") : p.Driver)};
  if (!p.Subnet.empty()) args.push_back("--subnet=" + p.Subnet);
  if (!p.Gateway.empty()) args.push_back("--gateway=" + p.Gateway);
  if (!p.IPRange.empty()) args.push_back("--ip-range=" + p.IPRange);
  return args;
}

// The name is required, because an empty one fails IsNetworkName; the other fields may be empty
// and are then skipped. Each field is judged alone, with no comparison between gateway, range and
// subnet. The first bad field decides the error.
Status CheckNetworkParams(const NetworkParams& p) {
  if (!IsNetworkName(p.Name)) return Err(fmt::format("invalid network name: {:?}", p.Name));
  if (!p.Driver.empty() && !IsNetworkName(p.Driver)) return Err(fmt::format("invalid network driver: {:?}", p.Driver));
  if (!p.Subnet.empty() && !IsCIDR(p.Subnet)) return Err(fmt::format("invalid subnet: {:?}", p.Subnet));
  if (!p.Gateway.empty() && !IsAddress(p.Gateway)) return Err(fmt::format("invalid gateway: {:?}", p.Gateway));
  if (!p.IPRange.empty() && !IsCIDR(p.IPRange)) return Err(fmt::format("invalid ip range: {:?}", p.IPRange));
  return Ok();
}

Status ContainerdHandler::CreateNetwork(const NetworkParams& p) {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  // Must come before the arguments are built, since NetworkCreateArgs copies the fields in
  // unchecked.
  if (auto st = CheckNetworkParams(p); !st) return st;
  auto r = callNerdctlCmd(OpContext{}, NetworkCreateArgs(p));
  if (!r.ok()) return Err(StderrError(r));
  return Ok();
}

Status ContainerdHandler::RemoveNetwork(const std::string& name) {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  // The name becomes a bare positional argument, so it has to pass the name rule before the
  // command line is made.
  if (!IsNetworkName(name)) return Err(fmt::format("invalid network name: {:?}", name));
  auto r = callNerdctlCmd(OpContext{}, {"network", "rm", name});
  if (!r.ok()) {
    TVL_LOGE("RemoveNetwork [{}] error: {}", name, sutils::TrimSpace(r.err));
    // Stderr is used only when the status holds a value; a status that holds an error is passed on
    // as it is.
    return r.status.has_value() ? Err(StderrError(r)) : Err(r.status.error());
  }
  return Ok();
}

}  // namespace tvl::osservice::docker
