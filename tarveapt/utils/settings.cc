/*
 * Turns environment variables into addresses, host names and a file path. Nothing is cached: each
 * getter goes through Env and falls back to its built-in default, except CAFile, which passes the
 * empty string on.
 */
#include "tarveapt/utils/settings.h"

#include <charconv>
#include <cstdlib>

namespace tvl::kup::utils {

namespace {
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // getenv gives null for an unset variable; mapping it to "" makes unset and empty the same to
  // the callers.
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string HostPort::BaseURL() const {
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + std::to_string(port);
  return "http://" + host + ":" + std::to_string(port);
}

HostPort ParseHostPort(std::string_view text, const HostPort& def) {
  // The last colon separates the port, so "[::1]:5000" splits into "[::1]" and "5000".
  auto colon = text.rfind(':');
  if (text.empty() || colon == std::string_view::npos || colon == 0) return def;
  HostPort hp;
  hp.host = std::string(text.substr(0, colon));
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  std::string_view port = text.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  // Requiring p to reach the end refuses trailing characters: "12x" parses as 12 but stops at the
  // x.
  if (ec != std::errc() || p != port.data() + port.size() || hp.port <= 0 || hp.port > 65535 || hp.host.empty()) {
    return def;
  }
  return hp;
}

HostPort ListenAddress() {
  return ParseHostPort(Env(kListenSetting), HostPort{std::string(kDefaultListenHost), kDefaultListenPort});
}

HostPort OsServiceAddress() {
  return ParseHostPort(Env(kOsAddrSetting), HostPort{std::string(kDefaultOsHost), kDefaultOsPort});
}

std::string CAFile() { return Env(kCAFileSetting); }

std::string SupportRelayHost() {
  auto v = Env(kSupportRelayHostSetting);
  return v.empty() ? std::string(kDefaultSupportRelayHost) : v;
}

std::string SupportDomain() {
  auto v = Env(kSupportDomainSetting);
  return v.empty() ? std::string(kDefaultSupportDomain) : v;
}

}  // namespace tvl::kup::utils
