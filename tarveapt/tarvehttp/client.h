// The update tool's two HTTP clients, on the one libcurl client (common/curlhttp).
//
// The API client serves the registry calls and the calls to the OS service (30 s for
// one whole exchange); the download client fetches packages (30 min for the whole
// exchange, the body included). Both:
//  - send "x-kup-version: 1.0" with every request;
//  - verify TLS against the system trust store, or against the CA bundle of the
//    KUP_CA_FILE setting (instead of the store); verification is never switched off;
//  - send a request again up to twice when the answer has HTTP status 500, waiting
//    1 s before each new try (the 500 answer's body is dropped); a refused
//    connection, a time-out or any other status is returned at once;
//  - follow redirects (at most 10).
//
// Thread-safe: each exchange uses its own connection handle.
#pragma once

#include <string>
#include <string_view>

#include "common/curlhttp/client.h"

namespace tvl::kup::tarvehttp {

inline constexpr std::string_view kHeaderKupVersion = "x-kup-version";
inline constexpr std::string_view kKupVersion = "1.0";
// The error text of an exchange ended by its stop token.
inline constexpr std::string_view kErrCanceled = curlhttp::kErrCanceled;

using curlhttp::Client;
using curlhttp::ClientConfig;
using curlhttp::HeaderMap;
using curlhttp::Request;
using curlhttp::Response;
using curlhttp::StreamSink;

// Makes the process's two clients from the settings (CA bundle) with their time-outs.
// Call once at program start, before any call; later calls replace nothing.
void InitHttpClient();
// The process's clients (InitHttpClient first; made on first use otherwise).
const Client& ApiClient();
const Client& DownloadClient();

// Makes clients with other settings for the process (tests: short retry pauses).
void SetClientsForTesting(ClientConfig api, ClientConfig download);

// The configurations InitHttpClient uses.
ClientConfig DefaultApiConfig();
ClientConfig DefaultDownloadConfig();

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view s);

}  // namespace tvl::kup::tarvehttp
