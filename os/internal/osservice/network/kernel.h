// The kernel's view of the links as the network handler's code names it: the types
// and queries of the shared kernel probe (netkernel) in this package's namespace.
#pragma once

#include "os/internal/pkg/netkernel/kernel.h"

namespace tvl::osservice::network {
using namespace ::tvl::netkernel;
}  // namespace tvl::osservice::network
