// The relay's pure parts: address rule, public URL, configuration text and its safe
// write, and the registry calls for nodes and ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/escape.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/network/relay.h"

namespace tvl::osservice {

namespace fs = std::filesystem;
using osentity::DeviceClusterInfoDetail;
using osentity::DeviceClusterInfoList;

namespace {

// INET6_ADDRSTRLEN counts the closing NUL, so 45 characters is the longest text let through. The
// copy supplies the terminator that inet_pton needs and a string_view does not promise; the parsed
// bytes are discarded.
bool IsIPv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(s);
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// The empty case matters to ValidNodeAddress: it is what refuses "a..b", ".a" and "a.".
bool ValidLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value goes in exactly as given, so strings must already have been through TomlString, while
// numbers are passed as bare digits.
std::string Line(std::string_view key, std::string_view value) { return fmt::format("{} = {}\n", key, value); }

}  // namespace

bool ValidNodeAddress(std::string_view a) {
  if (a.empty() || a.size() > 253) return false;
  if (IsIPv6(a)) return true;
  size_t start = 0;
  while (true) {
    size_t dot = a.find('.', start);
    // For "a.b" the first round takes "a" and sets start to 2, then the second finds no dot and
    // takes the rest. After a trailing dot start equals the size, which substr still accepts,
    // giving an empty label that is refused.
    std::string_view label = a.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!ValidLabel(label)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::string FrpPublicURL(const DeviceClusterInfoList& node, std::string_view uuid) {
  // Without the brackets the colons of an IPv6 address would run into the one before the port.
  std::string host = IsIPv6(node.Address) ? "[" + node.Address + "]" : node.Address;
  if (node.WebPort == 0 || node.WebPort == 80 || node.WebPort == 443) {
    return fmt::format("https://{}/{}/tvl", host, uuid);
  }
  return fmt::format("https://{}:{}/{}/tvl", host, node.WebPort, uuid);
}

std::string FrpSpeedText(int64_t speed_limit) { return fmt::format("{}MB", speed_limit == 0 ? 2 : speed_limit); }

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The address becomes part of a file name unescaped, so it must have passed ValidNodeAddress
// first; a "/" in it would lead to another folder.
std::string FrpConfPath(std::string_view address) {
  return fmt::format("{}/frpc-{}.toml", kFrpConfDir, address);
}

int FrpCorePort() {
  const char* v = std::getenv(std::string(kEnvCoreRelayListen).c_str());
  if (v == nullptr) return kFrpCoreRelayPortDefault;
  std::string_view text(v);
  // Searching from the right finds the port even when the host has colons, as in "[::1]:40101".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return kFrpCoreRelayPortDefault;
  std::string_view digits = text.substr(colon + 1);
  // At most five digits reach std::stoi, so it can neither throw nor overflow. The range check
  // below then sends a value such as "70000" back to the default.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return kFrpCoreRelayPortDefault;
  }
  const int port = std::stoi(std::string(digits));
  return port >= 1 && port <= 65535 ? port : kFrpCoreRelayPortDefault;
}

std::string FrpConfText(const DeviceClusterInfoDetail& node, const osentity::WithSubConf& opts,
                        const FrpConfExtras& extras) {
  const std::string speed = FrpSpeedText(node.SpeedLimit);
  std::string t;
  // These keys must come before the first "[[proxies]]" line: in TOML a key that follows a table
  // header belongs to that table.
  t += Line("serverAddr", TomlString(node.Address));
  t += Line("serverPort", std::to_string(node.Port));
  t += Line("auth.token", TomlString(node.Token));
  t += Line("transport.protocol", TomlString("tcp"));
  t += Line("transport.poolCount", "50");
  t += "\n";

  t += "[[proxies]]\n";
  t += Line("name", TomlString(extras.uuid));
  t += Line("type", TomlString("http"));
  t += Line("localPort", std::to_string(FrpCorePort()));
  t += Line("subdomain", TomlString(extras.uuid));
  // A BandWidthLimit given in the options replaces the node's speed for this proxy alone. With
  // "256KB" and a SpeedLimit of 0, this section gets "256KB" while an RTSP section would get
  // "2MB".
  t += Line("transport.bandwidthLimit", TomlString(opts.BandWidthLimit.empty() ? speed : opts.BandWidthLimit));
  t += "\n";

  if (opts.RTSP && extras.rtsp_port != 0) {
    t += "[[proxies]]\n";
    // The suffix keeps the name apart from the core proxy's, which is the bare uuid; frp tells
    // proxies apart by name.
    t += Line("name", TomlString(extras.uuid + "-rtsp"));
    t += Line("type", TomlString("tcp"));
    t += Line("localIP", TomlString("127.0.0.1"));
    t += Line("localPort", std::to_string(kFrpRTSPPort));
    t += Line("remotePort", std::to_string(extras.rtsp_port));
    t += Line("transport.bandwidthLimit", TomlString(speed));
    t += "\n";
  }

  if (opts.OpenVPN && extras.openvpn_port != 0) {
    t += "[[proxies]]\n";
    t += Line("name", TomlString(extras.uuid + "-openvpn"));
    t += Line("type", TomlString("tcp"));
    // Unlike the RTSP section, which targets the loopback address, this one forwards to the
    // address the caller supplies.
    t += Line("localIP", TomlString(extras.openvpn_ip));
    t += Line("localPort", std::to_string(kOpenvpnLocalPort));
    t += Line("remotePort", std::to_string(extras.openvpn_port));
    t += Line("transport.bandwidthLimit", TomlString(speed));
    t += "\n";
  }

  if (opts.P2P) {
    for (const auto& p : extras.p2p_ports) {
      // only plain port numbers become proxies
      int port = 0;
      // Text that fails this test leaves port at 0, so the single range check below drops both
      // "8o80" and "70000". The length limit also keeps std::stoi from throwing.
      bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
      if (digits) port = std::stoi(p);
      if (port < 1 || port > 65535) {
        TVL_LOGW("点对点端口无效, 已忽略: {}", p);
        continue;
      }
      t += "[[proxies]]\n";
      t += Line("name", TomlString(fmt::format("{}-p2p-{}", extras.uuid, port)));
      t += Line("type", TomlString("http"));
      t += Line("localPort", std::to_string(port));
      t += Line("subdomain", TomlString(extras.uuid));
      t += Line("transport.bandwidthLimit", TomlString(speed));
      t += "\n";
    }
    // never a peer-to-peer entry that any visitor could open
    if (!extras.p2p_secret.empty()) {
      // This section does not depend on p2p_ports: one xtcp proxy is written even when the list is
      // empty, and it leads to the same local port as the core's HTTP proxy.
      t += "[[proxies]]\n";
      t += Line("name", TomlString(extras.uuid + "-p2p_tvl"));
      t += Line("type", TomlString("xtcp"));
      t += Line("secretKey", TomlString(extras.p2p_secret));
      t += Line("localIP", TomlString("127.0.0.1"));
      t += Line("localPort", std::to_string(FrpCorePort()));
      t += Line("transport.bandwidthLimit", TomlString(speed));
      t += "\n";
    }
  }
  return t;
}

Status WriteSecretFile(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::path p(path);
  // A bare file name has no parent and skips this step. A folder that already exists is not an
  // error for create_directories.
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Err(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  }
  // The temporary file sits in the target's folder because rename cannot cross file systems. One
  // left behind by an interrupted run is removed first, as O_EXCL would otherwise make the open
  // fail.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // The file is private from the moment it exists, so the token is never on disk under a wider
  // mode. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // the creation mask may not widen or narrow the owner's read and write
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  // write may take only part of the text, so off moves on by what was accepted. An interrupted
  // call is repeated, and a result of 0 counts as failure so the loop cannot spin. Empty text
  // skips the loop and gives an empty file.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is taken before close and unlink, either of which may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(fmt::format("write {}: {}", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(fmt::format("close {}: {}", tmp, e));
  }
  // Reached only after the data was flushed and the descriptor closed. The rename replaces the
  // target in one step, so a reader finds either the old configuration or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Err(fmt::format("rename {}: {}", path, e));
  }
  return Ok();
}

// ---------------------------------------------------------------- registry calls

namespace {

// The parameters travel in the query string even though the method is POST. Callers must encode
// the values beforehand, and registry must hold a callable, as calling an empty std::function
// throws.
restjson::Response<nlohmann::json> Call(const RegistryCall& registry, std::string_view path, std::string query) {
  tarvehttp::RegistryRequest r;
  r.Method = "POST";
  r.Path = std::string(path);
  r.Query = std::move(query);
  r.WithToken = true;
  return registry(r);
}

// The overloads without a registry argument pass this one on, so both forms share the same request
// and reply handling.
RegistryCall DefaultRegistry() {
  return [](tarvehttp::RegistryRequest& r) { return tarvehttp::RegistryForwardJSON(r); };
}

// A node record from a successful reply; the reply's msg otherwise.
Result<DeviceClusterInfoDetail> NodeReply(const restjson::Response<nlohmann::json>& res) {
  // Data is tested for presence before it is dereferenced. A success code with null data is also
  // an error; if Msg is empty, the text names the code instead.
  if (res.Code != codes::kSuccess || !res.Data || res.Data->is_null()) {
    return Err(res.Msg.empty() ? std::string("registry answered ") + res.Code : res.Msg);
  }
  auto node = jsonrec::Decode<DeviceClusterInfoDetail>(*res.Data);
  if (!node) return Err(node.error().msg);
  return *node;
}

}  // namespace

Result<int64_t> BindTarveExportServerPort(const RegistryCall& registry, std::string_view service,
                                          std::string_view address) {
  auto res = Call(registry, kFrpRouteBind,
                  "domain=" + sutils::QueryEscape(service) + "&address=" + sutils::QueryEscape(address));
  if (res.Code != codes::kSuccess || !res.Data || res.Data->is_null()) return Err(res.Msg);
  auto port = jsonrec::Decode<osentity::RegistryPort>(*res.Data);
  // When the reply cannot be decoded, the registry's own message is preferred and the decoder's
  // text is used only if that is empty.
  if (!port) return Err(res.Msg.empty() ? port.error().msg : res.Msg);
  // The port is handed on without a range check. If a 0 ends up in FrpConfExtras::rtsp_port,
  // FrpConfText leaves the RTSP section out.
  return port->AssignPort;
}

Result<int64_t> BindTarveExportServerPort(std::string_view service, std::string_view address) {
  return BindTarveExportServerPort(DefaultRegistry(), service, address);
}

Status UnbindTarveExportServerPort(const RegistryCall& registry, std::string_view service) {
  auto res = Call(registry, kFrpRouteUnbind, "domain=" + sutils::QueryEscape(service));
  // The code alone decides; unlike the bind call, a reply without data is accepted.
  if (res.Code != codes::kSuccess) return Err(res.Msg);
  return Ok();
}

Status UnbindTarveExportServerPort(std::string_view service) {
  return UnbindTarveExportServerPort(DefaultRegistry(), service);
}

Result<DeviceClusterInfoDetail> getOptimalFrpNodeInfo(const RegistryCall& registry, std::string_view channel,
                                                      int64_t kind, const std::vector<std::string>& excludes) {
  std::string ex;
  // The list {"a", "b"} becomes "a,b" and is then escaped as one value. An empty list still sends
  // the parameter, with nothing after the "=".
  for (const auto& e : excludes) ex += (ex.empty() ? "" : ",") + e;
  return NodeReply(Call(registry, kFrpRouteOptimal,
                        "channel=" + sutils::QueryEscape(channel) + "&type=" + std::to_string(kind) +
                            "&excludes=" + sutils::QueryEscape(ex)));
}

Result<DeviceClusterInfoDetail> getFrpNodeInfoByAddress(const RegistryCall& registry, std::string_view channel,
                                                        std::string_view address) {
  return NodeReply(Call(registry, kFrpRouteParticular,
                        "address=" + sutils::QueryEscape(address) + "&channel=" + sutils::QueryEscape(channel)));
}

// Callers cannot tell a failed call from a registry without nodes, since both give an empty list.
std::vector<DeviceClusterInfoList> ListFrpNodes(const RegistryCall& registry, std::string_view channel) {
  auto res = Call(registry, kFrpRouteList, "channel=" + sutils::QueryEscape(channel) + "&type=1");
  if (res.Code != codes::kSuccess || !res.Data || !res.Data->is_array()) return {};
  auto list = jsonrec::Decode<std::vector<DeviceClusterInfoList>>(*res.Data);
  if (!list) return {};
  return *list;
}

// ---------------------------------------------------------------- URL map

void FrpURLMap::Set(const std::string& address, const std::string& url) {
  std::lock_guard l(mu_);
  // Setting an address again replaces its URL.
  m_[address] = url;
}
void FrpURLMap::Clear() {
  std::lock_guard l(mu_);
  m_.clear();
}
// The lock covers this one call, so another task may change the map before the caller acts on the
// answer. First copes with that by returning "" for an empty map.
bool FrpURLMap::Empty() const {
  std::lock_guard l(mu_);
  return m_.empty();
}
// The copy is in sorted address order, the same order Values uses, so the two lists match by index
// if the map did not change between the calls.
std::vector<std::string> FrpURLMap::Keys() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : m_) out.push_back(k);
  return out;
}
std::vector<std::string> FrpURLMap::Values() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [_, v] : m_) out.push_back(v);
  return out;
}
std::string FrpURLMap::First() const {
  std::lock_guard l(mu_);
  // "First" means the lowest address in string order, not the earliest one set: after "b.example"
  // and then "a.example", the URL of "a.example" is returned.
  return m_.empty() ? std::string() : m_.begin()->second;
}

}  // namespace tvl::osservice
