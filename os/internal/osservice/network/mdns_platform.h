// The DNS-SD platform below the network handler's mDNS records: a responder that
// announces service records and a browser that finds them. The process's own is
// AvahiPlatform (avahi-daemon through its client library on the D-Bus system bus,
// the system bus under the root, or the one DBUS_SYSTEM_BUS_ADDRESS names); tests may
// plug in their own.
//
//   auto p = NewAvahiPlatform();
//   auto r = p->NewResponder();                     // error when the daemon is away
//   auto svc = MakeMDNSService("box", "_tarvelle._tcp", "", "", {{"k", "v"}}, 40100);
//   auto h = (*r)->Add(*svc);                        // announced until removed
//   (*r)->Run(stop);                                 // until stop: then all withdrawn
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/network.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::network {

// One service record to announce. Empty domain, host and interfaces leave the
// platform's defaults: "local", the system host name, every interface and its
// addresses.
struct MDNSService {
  std::string instance;
  std::string type;
  std::string domain;
  std::string host;
  std::map<std::string, std::string> text;
  std::vector<std::string> addrs;
  int port = 0;
  std::vector<std::string> ifaces;
};

// The description check that runs before the platform is asked: an empty instance
// name or type, or port 0, give "invalid name \"%s\"", "invalid type \"%s\"" or
// "invalid port \"%d\"".
Result<MDNSService> MakeMDNSService(const std::string& instance, const std::string& type,
                                    const std::string& domain, const std::string& host,
                                    const std::map<std::string, std::string>& text, int port);

// What a registered record announces.
class MDNSHandle {
 public:
  virtual ~MDNSHandle() = default;
  virtual const MDNSService& Service() const = 0;
};

class MDNSResponder {
 public:
  virtual ~MDNSResponder() = default;
  virtual Result<std::shared_ptr<MDNSHandle>> Add(const MDNSService& svc) = 0;
  virtual void Remove(const std::shared_ptr<MDNSHandle>& h) = 0;
  // Answers and announces until `stop` is requested; then withdraws everything.
  virtual void Run(std::stop_token stop) = 0;
};

// One record found by a browse.
struct MDNSEntry {
  std::string instance;
  std::string type;
  std::string domain;
  std::string host;
  std::string iface;
  int port = 0;
  std::vector<std::string> addrs4;  // dotted IPv4 addresses (mapped IPv6 ones included)
  std::map<std::string, std::string> text;
};

class MDNSPlatform {
 public:
  virtual ~MDNSPlatform() = default;
  virtual Result<std::shared_ptr<MDNSResponder>> NewResponder() = 0;
  // Browses "<type>.<domain>" (the domain ends with ".") until `stop`, reporting each
  // resolved entry to `found` (called from one thread at a time).
  virtual Status Browse(const std::string& type, const std::string& domain, std::stop_token stop,
                        const std::function<void(const MDNSEntry&)>& found) = 0;
};

// The avahi client on the appliance's system bus (osutils::SetSystemBusAddressEarly,
// which a program calls on its main thread before its threads start; this calls it
// too).
std::shared_ptr<MDNSPlatform> NewAvahiPlatform();

}  // namespace tvl::osservice::network
