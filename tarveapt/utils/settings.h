// The update tool's settings, read from its environment (the unit's environment file
// on the appliance). Every function may be called from any thread; each call reads
// the environment again, so tests may change a setting between calls.
#pragma once

#include <string>
#include <string_view>

namespace tvl::kup::utils {

// "host:port" of the tool's own service. Default "127.0.0.1:40110".
inline constexpr std::string_view kListenSetting = "KUP_LISTEN";
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
inline constexpr int kDefaultListenPort = 40110;
// "host:port" of the OS service (readiness probe and notices). Default "127.0.0.1:40000".
inline constexpr std::string_view kOsAddrSetting = "KUP_OS_ADDR";
inline constexpr std::string_view kDefaultOsHost = "127.0.0.1";
inline constexpr int kDefaultOsPort = 40000;
// A PEM bundle that the HTTPS clients trust instead of the system's store (a test CA
// or a private registry's CA). Unset: the system trust store. Verification is never
// switched off.
inline constexpr std::string_view kCAFileSetting = "KUP_CA_FILE";

// The makers' support relay for the remote-support tunnel: its host and the domain
// under which a support id is reached ("<id>.<domain>").
inline constexpr std::string_view kSupportRelayHostSetting = "KUP_SUPPORT_RELAY_HOST";
inline constexpr std::string_view kDefaultSupportRelayHost = "support-relay.tarvelle.net";
inline constexpr std::string_view kSupportDomainSetting = "KUP_SUPPORT_DOMAIN";
inline constexpr std::string_view kDefaultSupportDomain = "support.tarvelle.net";

struct HostPort {
  std::string host;
  int port = 0;
  // "http://host:port" (IPv6 hosts in brackets).
  std::string BaseURL() const;
};

// Parses "host:port" ("[::1]:40000" too); `def` when `text` is empty or malformed.
HostPort ParseHostPort(std::string_view text, const HostPort& def);

// The tool's listen address.
HostPort ListenAddress();
// The OS service's address.
HostPort OsServiceAddress();
// The CA bundle setting; "" for the system trust store.
std::string CAFile();
// The support relay's host and the support domain (defaults above when unset or empty).
std::string SupportRelayHost();
std::string SupportDomain();

}  // namespace tvl::kup::utils
