// The process-wide pair of clients for calls that leave the appliance (the cloud
// registry, the geo-IP look-ups and the like), made from the settings:
//
//  - "TVL_REGISTRY_CA_FILE": a PEM bundle trusted besides the system store (the test
//    CA of the stand-ins); unset = the system store alone;
//  - "TVL_HTTP_CONNECT_TIMEOUT_MS" (default 10 s) and "TVL_HTTP_TIMEOUT_MS" (default
//    60 s for the default client; the short client allows 5 s for a whole exchange).
//
// Thread-safe; the clients live until the process ends.
#pragma once

#include <chrono>
#include <string_view>

#include "common/curlhttp/client.h"

namespace tvl::curlhttp {

inline constexpr std::string_view kCAFileSetting = "TVL_REGISTRY_CA_FILE";
inline constexpr std::string_view kConnectTimeoutSetting = "TVL_HTTP_CONNECT_TIMEOUT_MS";
inline constexpr std::string_view kTimeoutSetting = "TVL_HTTP_TIMEOUT_MS";
// The longest pause of a streamed transfer before it fails (default 30 s).
inline constexpr std::string_view kStallTimeoutSetting = "TVL_HTTP_STALL_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};
inline constexpr std::chrono::milliseconds kShortTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultStall{30000};

// The CA bundle of the setting ("" when unset).
std::string CAFileSetting();
// A duration setting in milliseconds; `fallback` when unset, not a number or not > 0.
std::chrono::milliseconds MillisSetting(std::string_view name, std::chrono::milliseconds fallback);

// The configurations made from the settings.
ClientConfig DefaultClientConfig();
ClientConfig ShortClientConfig();

// Builds the two clients from the settings. Call once at start, before any other
// use; later calls change nothing.
void InitHttpClient();
// The default and the short client (made on first use when InitHttpClient was not
// called).
const Client& DefaultClient();
const Client& ShortClient();
// One HEAD request for `url` through the short client: the reply's status, or the
// error below HTTP.
Result<int> HeadStatus(const std::string& url);
// Replaces the clients (tests).
void SetClientsForTesting(ClientConfig def, ClientConfig short_cfg);

}  // namespace tvl::curlhttp
