// The network handler: interfaces, DNS, host name, mDNS, firewall, relay and VPN.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class NetworkService : public OSService {
 public:
};

}  // namespace tvl::osservice
