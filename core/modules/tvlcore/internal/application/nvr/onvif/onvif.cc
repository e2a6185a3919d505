/*
 * Turns three ONVIF questions into SOAP posts and reads plain values out of the answers. Connect
 * pins the device address, asks there for the capabilities and pins the media address they name;
 * GetProfiles and GetStreamUri then post to that media URL. All three go through Call, which
 * builds and signs the envelope, posts it and hands back the parsed document once it holds no
 * fault. The login, the options, the HTTP client and the media URL are set in Connect before the
 * Device is handed out, and later calls rely on them.
 */
#include "core/modules/tvlcore/internal/application/nvr/onvif/onvif.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/curlhttp/client.h"
#include "common/sutils/netaddr.h"

namespace tvl::core::onvif {
namespace {

// These namespaces are written into requests; answers are matched by local name alone, through
// Local and Child.
constexpr std::string_view kNsEnvelope = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kNsSchema = "http://www.onvif.org/ver10/schema";
constexpr std::string_view kNsSecext = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kNsUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// A std::string and a string_view have no operator+ in common, and pugixml wants terminated text,
// so views are copied first.
std::string S(std::string_view v) { return std::string(v); }

// Base64 gives 4 characters for every 3 bytes begun: a 20-byte SHA-1 becomes 28, a 16-byte nonce
// 24. EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Lowers `s` but not `prefix`, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Devices choose their own prefixes: "trt:Profiles" and "ns1:Profiles" both give "Profiles". The
// view points into `name`, so it must not outlive the node's document.
std::string_view Local(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}
// The first element child whose name without its prefix is `local`.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && Local(c.name()) == local) return c;
  return {};
}
// Follows one child per step and ends with a null node at the first step that is missing. Text of
// a null node is "", so callers can read a whole path and test just the result.
pugi::xml_node Path(pugi::xml_node n, std::initializer_list<std::string_view> path) {
  for (auto p : path) {
    n = Child(n, p);
    if (!n) break;
  }
  return n;
}
// The element's character data, surrounding white space removed.
std::string Text(const pugi::xml_node& n) {
  // A value may be split into several text and CDATA pieces, which are joined before trimming.
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  const auto b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(" \t\r\n") - b + 1);
}

// pugixml may hand over the document in several chunks, so write appends.
struct Writer : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Gives text such as "2010-09-16T07:50:45Z", 20 characters and a zero, well within the buffer.
std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

bool RemoteOnly(const std::string& ip) {
  return sutils::OnApplianceNetwork() && !sutils::IsApplianceAddress(ip, sutils::LocalAddresses());
}

// The three parts are joined without separators and in this order, since the device repeats the
// same hash. The nonce goes in as its raw bytes, not as the Base64 text sent in the envelope.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string joined;
  joined.reserve(nonce.size() + created.size() + password.size());
  joined.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), md);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Cuts the address into host, port and tail, resolves the host, puts the addresses found to
// `allow` and rebuilds the URL around the first one.
Result<std::string> PinnedURL(std::string_view address, const AddressPolicy& allow) {
  if (!StartsWithNoCase(address, "http://")) return Err("not an http address: " + S(address));
  std::string_view rest = address.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string tail = end == std::string_view::npos ? "" : S(rest.substr(end));
  if (authority.find('@') != std::string_view::npos) return Err("address with user information");
  std::string host, port;
  bool v6 = false;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("bad host: " + S(authority));
    host = S(authority.substr(1, close - 1));
    v6 = true;
    // After the closing bracket there may be a port or nothing; "[::1]x" is an error.
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Err("bad host: " + S(authority));
      port = S(after.substr(1));
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets such as "::1" leaves an
    // empty host and is refused below.
    const auto colon = authority.find(':');
    host = S(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = S(authority.substr(colon + 1));
  }
  if (host.empty() || host.find_first_of("% \t\\") != std::string::npos) return Err("bad host: " + S(authority));
  // An empty port passes: "host:" is rebuilt without the colon.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return Err("bad port: " + port);

  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
    return Err("host does not resolve: " + host);
  std::string first;
  bool refused = false;
  for (addrinfo* r = res; r; r = r->ai_next) {
    const std::string ip = sutils::NumericAddress(r->ai_addr);
    if (ip.empty()) continue;
    if (!allow(ip)) refused = true;
    if (first.empty()) {
      first = ip;
      // Brackets follow the address found, not the way the host was written: a name may resolve to
      // IPv6, and an IPv6 entry whose text has no colon gets none.
      v6 = r->ai_family == AF_INET6 && ip.find(':') != std::string::npos;
    }
  }
  ::freeaddrinfo(res);
  if (refused || first.empty()) return Err("host is the appliance itself: " + host);
  // With the number in place of the name, the later connection has no name to look up again and
  // cannot end up at another address.
  return "http://" + (v6 ? "[" + first + "]" : first) + (port.empty() ? "" : ":" + port) + tail;
}

Result<std::unique_ptr<Device>> Device::Connect(std::string_view url, std::string username, std::string password,
                                                Options opts) {
  std::string_view hostport = url;
  if (StartsWithNoCase(hostport, "http://")) hostport.remove_prefix(7);
  if (hostport.find("://") != std::string_view::npos) return Err("not an http address: " + S(url));
  hostport = hostport.substr(0, hostport.find_first_of("/?#"));
  if (hostport.empty()) return Err("empty device address");
  // The policy is used here before `opts` is moved into the Device below.
  auto device_url = PinnedURL("http://" + S(hostport) + S(kDeviceServicePath), opts.allow);
  if (!device_url) return std::unexpected(device_url.error());

  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Device> d(new Device);
  d->username_ = std::move(username);
  d->password_ = std::move(password);
  d->opts_ = std::move(opts);
  curlhttp::ClientConfig cfg;
  cfg.connect_timeout = d->opts_.connect_timeout;
  cfg.timeout = d->opts_.timeout;
  cfg.body_limit = kMaxAnswer;
  // A redirect would lead to a host that the address policy has not seen.
  cfg.follow_redirects = false;
  d->http_ = std::make_unique<curlhttp::Client>(cfg);

  auto doc = d->Call(*device_url, S(kNsDevice) + "/GetCapabilities", [](pugi::xml_node& body) {
    auto req = body.append_child("tds:GetCapabilities");
    req.append_attribute("xmlns:tds") = S(kNsDevice).c_str();
    req.append_child("tds:Category").text() = "Media";
  });
  if (!doc) return std::unexpected(doc.error());
  const std::string media =
      Text(Path(doc.value()->document_element(), {"Body", "GetCapabilitiesResponse", "Capabilities", "Media", "XAddr"}));
  if (media.empty()) return Err("the device names no media service");
  // This address is the device's own claim, so it passes the same policy as the one the caller
  // gave.
  auto media_url = PinnedURL(media, d->opts_.allow);
  if (!media_url) return std::unexpected(media_url.error());
  d->media_url_ = *media_url;
  return d;
}

// Defined here because the header just declares curlhttp::Client, and unique_ptr needs the
// complete type to delete it.
Device::~Device() = default;

Result<std::unique_ptr<pugi::xml_document>> Device::Call(const std::string& url, std::string_view action,
                                                         const std::function<void(pugi::xml_node&)>& fill) {
  pugi::xml_document req;
  auto decl = req.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto env = req.append_child("s:Envelope");
  env.append_attribute("xmlns:s") = S(kNsEnvelope).c_str();
  // Without a user name the envelope has no Header at all.
  if (!username_.empty()) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return Err("no random nonce");
    // The length is given because the random bytes may contain zeros.
    const std::string nonce(reinterpret_cast<const char*>(raw), sizeof raw);
    // Kept in a variable because the digest and the Created element must carry the same text; a
    // second reading of the clock could differ.
    const std::string created = UtcNow();
    auto sec = env.append_child("s:Header").append_child("wsse:Security");
    sec.append_attribute("s:mustUnderstand") = "1";
    sec.append_attribute("xmlns:wsse") = S(kNsSecext).c_str();
    sec.append_attribute("xmlns:wsu") = S(kNsUtility).c_str();
    auto token = sec.append_child("wsse:UsernameToken");
    token.append_child("wsse:Username").text() = username_.c_str();
    auto pw = token.append_child("wsse:Password");
    pw.append_attribute("Type") = S(kPasswordDigestType).c_str();
    pw.text() = PasswordDigest(nonce, created, password_).c_str();
    auto n = token.append_child("wsse:Nonce");
    n.append_attribute("EncodingType") = S(kBase64Binary).c_str();
    n.text() = Base64(nonce).c_str();
    token.append_child("wsu:Created").text() = created.c_str();
  }
  auto body = env.append_child("s:Body");
  fill(body);
  Writer w;
  req.save(w, "", pugi::format_raw, pugi::encoding_utf8);

  curlhttp::Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(w.out);
  // SOAP 1.2 carries the action as a parameter of the content type, not in a SOAPAction header.
  r.content_type = fmt::format("application/soap+xml; charset=utf-8; action=\"{}\"", action);
  auto res = http_->Do(r);
  if (!res) return std::unexpected(res.error());
  auto doc = std::make_unique<pugi::xml_document>();
  const auto parsed = doc->load_buffer(res->body.data(), res->body.size());
  // A failed parse gives a null node, and Child of a null node is null too, so the one test below
  // covers bad XML, a wrong root and a missing Body.
  auto answer = parsed ? Child(*doc, "Envelope") : pugi::xml_node();
  auto answer_body = Child(answer, "Body");
  if (!answer_body) return Err(fmt::format("{} answered HTTP {} without a SOAP envelope", action, res->status));
  // Looked at before the HTTP status, since faults usually come with 400 or 500 and their reason
  // tells more than the number.
  if (auto fault = Child(answer_body, "Fault")) {
    std::string reason = Text(Path(fault, {"Reason", "Text"}));
    if (reason.empty()) reason = Text(Path(fault, {"Code", "Subcode", "Value"}));
    // Shortens ".../media/wsdl/GetProfiles" to "GetProfiles" for the message.
    return Err(fmt::format("{} failed: {}", action.substr(action.rfind('/') + 1), reason.empty() ? "SOAP fault" : reason));
  }
  if (res->status != 200) return Err(fmt::format("{} answered HTTP {}", action, res->status));
  return doc;
}

Result<std::vector<Profile>> Device::GetProfiles() {
  auto doc = Call(media_url_, S(kNsMedia) + "/GetProfiles", [](pugi::xml_node& body) {
    body.append_child("trt:GetProfiles").append_attribute("xmlns:trt") = S(kNsMedia).c_str();
  });
  if (!doc) return std::unexpected(doc.error());
  std::vector<Profile> out;
  auto resp = Path(doc.value()->document_element(), {"Body", "GetProfilesResponse"});
  // A missing response element is a null node without children, so the result is then an empty
  // list, not an error.
  for (auto p : resp.children()) {
    if (p.type() != pugi::node_element || Local(p.name()) != "Profiles") continue;
    out.push_back({p.attribute("token").value(), Text(Child(p, "Name"))});
  }
  return out;
}

Result<std::string> Device::GetStreamUri(const std::string& profile_token, std::string_view stream,
                                         std::string_view protocol) {
  auto doc = Call(media_url_, S(kNsMedia) + "/GetStreamUri", [&](pugi::xml_node& body) {
    auto req = body.append_child("trt:GetStreamUri");
    req.append_attribute("xmlns:trt") = S(kNsMedia).c_str();
    req.append_attribute("xmlns:tt") = S(kNsSchema).c_str();
    auto setup = req.append_child("trt:StreamSetup");
    setup.append_child("tt:Stream").text() = S(stream).c_str();
    // The elements follow the order of the ONVIF schema: Stream before Transport, and StreamSetup
    // before ProfileToken.
    setup.append_child("tt:Transport").append_child("tt:Protocol").text() = S(protocol).c_str();
    req.append_child("trt:ProfileToken").text() = profile_token.c_str();
  });
  if (!doc) return std::unexpected(doc.error());
  // The parser has already turned "&amp;" back into "&", so the address can be used as it is.
  return Text(Path(doc.value()->document_element(), {"Body", "GetStreamUriResponse", "MediaUri", "Uri"}));
}

}  // namespace tvl::core::onvif
