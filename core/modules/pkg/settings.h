// The core server's settings: listen addresses (one default each, one parser) and
// the per-device request-encryption key.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "core/modules/pkg/route.h"

namespace tvl::core::pkg {

// Environment names of the settings.
inline constexpr std::string_view kEnvHttpListen = "TVL_CORE_HTTP_LISTEN";    // default ":40100"
inline constexpr std::string_view kEnvHttpsListen = "TVL_CORE_HTTPS_LISTEN";  // default ":40443"
// The host of both client-facing listeners ("/tvl" on 40100 and 40443) where their own
// settings above are unset: unset or empty, every interface (the appliance faces its
// network there); "127.0.0.1" keeps a developer's appliance on loopback. The port
// parts stay the defaults.
inline constexpr std::string_view kEnvListenHost = "TVL_CORE_LISTEN_HOST";
inline constexpr std::string_view kEnvAdminListen = "TVL_CORE_ADMIN_LISTEN";  // default "127.0.0.1:2019"
// The loopback listener the relay client and the tunnels connect to; its requests are
// marked relayed and never count as local. The OS service's relay configuration reads
// the same setting for the port it points the relay at.
inline constexpr std::string_view kEnvRelayListen = "TVL_CORE_RELAY_LISTEN";  // default "127.0.0.1:40101"
// The OS service's base URL as the core's client reaches it.
inline constexpr std::string_view kEnvOSURL = "TVL_CORE_OS_URL";  // default "http://127.0.0.1:40000"
// The SFTP server of the LAN shares, a file service of the local network: unset, the
// listen host above (every interface when that is unset too) with port 2022.
inline constexpr std::string_view kEnvSftpListen = "TVL_CORE_SFTP_LISTEN";  // default ":2022"
// The 32-byte AES key in Base64, generated at first start, stored 0600.
inline constexpr std::string_view kAesKeyFile = "/userdata/tarvelle/.secret/tvl-aes-key";

// Defaults overridden by the environment (a listener's own setting before the listen
// host); the key read from (or generated into) its file. A setting that does not parse
// and a key that cannot be stored are errors.
Result<HostSettings> LoadHostSettings();

// The SFTP listen address as {host ("0.0.0.0" = every interface), port}; a setting that
// does not parse is an error naming it.
Result<std::pair<std::string, int>> LoadSftpListen();

// "host:port", "[v6]:port" or ":port" -> {host ("" = every interface), port}, through
// the web layer's one listen parser. Errors name the text.
Result<std::pair<std::string, int>> ParseListen(std::string_view addr);

// The key file's Base64 key, generating 32 random bytes when it is missing or empty.
Result<std::string> LoadOrCreateAesKey();

}  // namespace tvl::core::pkg
