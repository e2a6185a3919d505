// Whether a network address is the appliance's own, for routes that make the appliance
// fetch from an address a user gives (downloads, cameras): such a route must not reach
// the appliance's local-only services through it.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace tvl::sutils {

// The numeric text of an IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address in
// its IPv4 form; "" for other families.
std::string NumericAddress(const sockaddr* sa);

// The addresses of this host's interfaces (numeric texts, as NumericAddress writes
// them); empty when they cannot be read.
std::vector<std::string> LocalAddresses();

// True when the address text (IPv4 or IPv6) is one of the appliance's own: loopback,
// link-local, the any-address, or one of `local` (as LocalAddresses gives them). A text
// that is no numeric address counts as the appliance's own.
bool IsApplianceAddress(const std::string& ip, const std::vector<std::string>& local);

// Whether what the process sends to a network (probes, pings, requests to addresses a
// user gives) leaves from the appliance's own network: always on the appliance; in a
// sandbox root only inside the namespace that TARVELLE_NETNS names, so this machine's
// own network is never reached.
bool OnApplianceNetwork();

}  // namespace tvl::sutils
