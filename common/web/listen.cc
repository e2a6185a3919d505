/*
 * Converts listen addresses between text and a checked host and port; the environment lookup only
 * chooses which text goes to the parser.
 */
#include "common/web/listen.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace tvl::web {

std::string ListenAddress::String() const {
  // Puts back the brackets the parser strips, so "::1" with port 80 gives "[::1]:80", which parses
  // again.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ListenAddress> ParseListenAddress(std::string_view value) {
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return Err(fmt::format("\"{}\" is not host:port", value));
  ListenAddress a;
  std::string_view host = value.substr(0, colon);
  // The split was at the last colon, so a bare "::1" arrives here as host ":" and port "1", and
  // its leftover colon rejects it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return Err(fmt::format("\"{}\": an IPv6 host goes in brackets ([::1]:port)", value));
  a.host = host.empty() ? "0.0.0.0" : std::string(host);
  std::string_view port = value.substr(colon + 1);
  long p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by the end check;
  // overflow is caught by ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size())
    return Err(fmt::format("\"{}\": the port is not a number", value));
  if (p < 1 || p > 65535) return Err(fmt::format("\"{}\": port {} is out of range (1-65535)", value, port));
  a.port = int(p);
  return a;
}

Result<ListenAddress> ListenAddressFromSetting(std::string_view setting, std::string_view def) {
  const char* v = std::getenv(std::string(setting).c_str());
  if (v == nullptr || *v == '\0') return ParseListenAddress(def);
  auto a = ParseListenAddress(v);
  // Only a value from the environment gets the setting's name in its error; a bad default returns
  // the parser's message unchanged.
  if (!a) return Err(fmt::format("{}: {}", setting, a.error().msg));
  return a;
}

}  // namespace tvl::web
