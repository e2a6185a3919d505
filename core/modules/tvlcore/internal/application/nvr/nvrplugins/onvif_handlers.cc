/*
 * Serves two web requests: finding ONVIF devices on the local network and listing the RTSP streams
 * of one device. Discovery sends a probe, and ParseProbeReplies reduces each XML reply to a host
 * and a name. Detection connects to the device, reads its profiles and asks for a stream address
 * per profile. When the device fails, its own message goes to the log and the client gets a fixed
 * text. Both handlers send errors through Fail and results through reply::OkData.
 */
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/onvif_handlers.h"

#include <pugixml.hpp>

#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/internal/application/nvr/onvif-discovery/discovery.h"

namespace tvl::core::nvrplugins {
namespace {

constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";

// Senders choose their own XML prefixes, so "d:Body" and "SOAP-ENV:Body" must both compare as
// "Body". The result points into the name passed in and is valid only as long as the document is.
std::string_view Local(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Every element at the path below `n`, names compared without their prefixes.
void Collect(const pugi::xml_node& n, const std::vector<std::string_view>& path, size_t depth,
             std::vector<pugi::xml_node>& out) {
  // The whole path has matched, so n itself is the result; matches are gathered in document order.
  if (depth == path.size()) {
    out.push_back(n);
    return;
  }
  for (auto c : n.children())
    if (c.type() == pugi::node_element && Local(c.name()) == path[depth]) Collect(c, path, depth + 1, out);
}

// Character data of the element itself (comments and child elements skipped).
std::string CharData(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The host and port of the first address, or "" when it has no third "/" part.
std::string HostOfFirstAddress(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // The text may list several addresses separated by whitespace; only the first is used. When no
  // whitespace follows, the length is huge and substr stops at the end of the text.
  const std::string first = text.substr(b, text.find_first_of(" \t\r\n", b) - b);
  size_t start = 0;
  for (int part = 0; part < 2; ++part) {
    const auto slash = first.find('/', start);
    if (slash == std::string::npos) return "";
    start = slash + 1;
  }
  return first.substr(start, first.find('/', start) - start);
}

// The cast is needed because isalnum is undefined for negative char values, which UTF-8 bytes can
// be. Any other character ends a name, so "Front%20Door" is cut to "Front".
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// The name of the first ONVIF name scope in the text, or "".
std::string NameOfScopes(const std::string& text) {
  // A name scope with nothing usable after the prefix is passed over and the search goes on to the
  // next one.
  for (size_t at = text.find(kNameScope); at != std::string::npos; at = text.find(kNameScope, at + 1)) {
    size_t end = at + kNameScope.size();
    while (end < text.size() && NameChar(text[end])) ++end;
    if (end > at + kNameScope.size()) return text.substr(at + kNameScope.size(), end - at - kNameScope.size());
  }
  return "";
}

// The device named for logs: never the user information of an address.
std::string DeviceForLog(const std::string& url) {
  const auto at = url.rfind('@');
  return at == std::string::npos ? url : "***" + url.substr(at);
}

void Fail(web::Context& ctx, std::string_view msg) { reply::Send(ctx, restjson::ErrorResJson(codes::kFail, msg)); }

}  // namespace

void to_json(nlohmann::json& j, const OnvifHost& h) { j = {{"url", h.URL}, {"name", h.Name}}; }
void to_json(nlohmann::json& j, const OnvifDeviceStream& s) {
  j = {{"profileToken", s.ProfileToken}, {"rtspUrl", s.RtspUrl}};
}

Result<std::vector<OnvifHost>> ParseProbeReplies(const std::vector<std::string>& replies) {
  std::vector<OnvifHost> hosts;
  for (const auto& reply : replies) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(reply.data(), reply.size());
    // One reply that is not well-formed XML fails the whole call, and hosts already gathered are
    // dropped.
    if (!parsed) return Err(parsed.description());
    const auto root = doc.document_element();
    std::vector<pugi::xml_node> addrs, scopes;
    Collect(root, {"Body", "ProbeMatches", "ProbeMatch", "XAddrs"}, 0, addrs);
    Collect(root, {"Body", "ProbeMatches", "ProbeMatch", "Scopes"}, 0, scopes);
    OnvifHost h;
    for (const auto& a : addrs) h.URL = HostOfFirstAddress(CharData(a));
    for (const auto& s : scopes) h.Name = NameOfScopes(CharData(s));
    // A reply lacking either a host or a name is left out without an error, so the result may be
    // an empty list.
    if (!h.URL.empty() && !h.Name.empty()) hosts.push_back(std::move(h));
  }
  return hosts;
}

Result<std::vector<OnvifDeviceStream>> DetectStreams(const std::string& url, const std::string& username,
                                                     const std::string& password, onvif::Options opts) {
  if (url.empty()) return Err(std::string(kErrOnvifURLEmpty));
  auto dev = onvif::Device::Connect(url, username, password, std::move(opts));
  if (!dev) {
    log::Errorf("ONVIF设备{}连接失败: {}", DeviceForLog(url), dev.error().msg);
    return Err(std::string(kErrOnvifConnect));
  }
  auto profiles = (*dev)->GetProfiles();
  // A device that answers with no profiles is treated like one that fails to answer.
  if (!profiles || profiles->empty()) {
    log::Errorf("ONVIF设备{}读取profile失败: {}", DeviceForLog(url), profiles ? "没有profile" : profiles.error().msg);
    return Err(std::string(kErrOnvifProfiles));
  }
  std::vector<OnvifDeviceStream> out;
  for (const auto& p : *profiles) {
    auto uri = (*dev)->GetStreamUri(p.token);
    if (!uri) {
      log::Errorf("ONVIF设备{}读取RTSP流失败: {}", DeviceForLog(url), uri.error().msg);
      // One profile's failure ends the whole detection; streams found before it are not returned.
      return Err(std::string(kErrOnvifStream));
    }
    // An empty address is not a failure: the profile is just left out.
    if (!uri->empty()) out.push_back({p.token, *uri});
  }
  return out;
}

void DiscoverOnvifDevice(web::Context& ctx) {
  auto ifaces = gateway::GetNetworkInfo();
  // The empty check also protects front() below, which picks the first reported interface as the
  // one to probe.
  if (!ifaces || ifaces->empty()) return Fail(ctx, kErrNetworkInfo);
  auto replies = onvifdiscovery::SendProbe(ifaces->front().Name, {}, {std::string(kProbeType)},
                                           {{"dn", std::string(onvifdiscovery::kNsOnvifNetwork)}});
  if (!replies) return Fail(ctx, replies.error().msg);
  auto hosts = ParseProbeReplies(*replies);
  if (!hosts) return Fail(ctx, hosts.error().msg);
  reply::OkData(ctx, nlohmann::json(*hosts));
}

void DetectOnvifDeviceStreaming(web::Context& ctx) {
  auto streams = DetectStreams(ctx.Query("url"), ctx.Query("username"), ctx.Query("password"));
  if (!streams) return Fail(ctx, streams.error().msg);
  reply::OkData(ctx, nlohmann::json(*streams));
}

}  // namespace tvl::core::nvrplugins
