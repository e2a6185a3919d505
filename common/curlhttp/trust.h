// The trust of the outbound clients, for a libcurl handle of its own that must trust
// what they trust (the log upload streams its archive through a handle of its own).
#pragma once

#include <string>

#include "common/curlhttp/client.h"

namespace tvl::curlhttp {

// The PEM text a handle of `cfg` trusts: the system store followed by `ca_file` (that
// bundle alone with `ca_only`); "\n" (nothing) when the bundle cannot be read; "" when
// `cfg` names no bundle, for libcurl's own defaults.
std::string TrustBlob(const ClientConfig& cfg);

}  // namespace tvl::curlhttp
