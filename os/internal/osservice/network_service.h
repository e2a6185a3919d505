// The network handler: interfaces, DNS, host name, mDNS, firewall, relay and VPN.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/network.h"

namespace tvl::osservice {

class NetworkService : public OSService {
 public:
  // Announces a service on the local network.
  virtual Status AddMDNSService(const osentity::MDNSInfo& info) = 0;
};

}  // namespace tvl::osservice
