// The caller's address: who sent a request, and whether it comes from the
// appliance's own networks.
//
// Only a loopback peer (the embedded server's own proxies, the relay client) may name
// the original caller in "X-Real-IP" or "X-Forward-For"; any other peer is taken as it
// is. A request that arrived over the relay, the tunnel or the websocket bridge is
// marked by its listener (web::Context::IsTunnelled) and never counts as local,
// whatever its addresses say.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/headers.h"

namespace tvl::web {
class Context;
}

namespace tvl::core::tarvehttp {

inline constexpr std::string_view kHeaderRealIP = "X-Real-IP";
inline constexpr std::string_view kHeaderForwardFor = "X-Forward-For";
inline constexpr std::string_view kErrNoValidIP = "no valid ip found";
// The request value the network check stores for every request it passes.
inline constexpr std::string_view kCtxIsLocal = "isLocal";

// The bytes of an address in text form: 4 for dotted-decimal IPv4 (no leading zeros,
// no shortened forms), 16 for IPv6 in any of its text forms without a zone. Nothing
// for anything else (blanks around the address included).
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text);

// The client address of a request from peer `remote_addr` ("ip:port" or
// "[v6]:port") with request headers `headers`: from a loopback peer the first value of
// "X-Real-IP" when it parses, else the first piece of the first "X-Forward-For" value
// (split at ",", not trimmed) that parses; otherwise the peer's own host when it
// parses. The address is returned as written. Errors: the remote address cannot be
// split into host and port (that error's text), or "no valid ip found".
Result<std::string> GetIPFrom(std::string_view remote_addr, const web::Headers& headers);
Result<std::string> GetIP(const web::Context& ctx);
// Whether the client address GetIP finds is local (IsLocalIP), without its text;
// GetIP's errors.
Result<bool> CallerIsLocal(const web::Context& ctx);

// True for loopback (127.0.0.0/8, ::1), 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16,
// IPv4 given as 4 bytes or IPv4-mapped in 16. False for every other address (link
// local and unique-local IPv6 included) and for a length other than 4 or 16.
bool IsLocalIP(std::span<const uint8_t> ip);

// The value stored under "isLocal"; true when none is stored. A marked (tunnelled)
// request is never local.
bool IsCtxLocal(const web::Context& ctx);

}  // namespace tvl::core::tarvehttp
