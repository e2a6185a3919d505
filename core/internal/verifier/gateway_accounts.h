// The verifier's view of the OS service through the typed gateway calls.
#pragma once

#include <memory>

#include "core/internal/verifier/verifier.h"

namespace tvl::core::verifier {

// An OSAccounts that asks the OS service over HTTP (the settings of tarvehttp).
std::shared_ptr<OSAccounts> NewGatewayAccounts();

// The process-wide verifier on the process cache and the gateway; made on first use.
Verifier& Default();

}  // namespace tvl::core::verifier
