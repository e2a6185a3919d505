// Finding devices on the local network with WS-Discovery (the April 2005 version over
// SOAP 1.2, WS-Addressing of August 2004): one multicast probe on one interface and
// every reply that arrives within one second.
//
//   auto replies = onvifdiscovery::SendProbe("eth0", {}, {"dn:NetworkVideoTransmitter"},
//                                            {{"dn", onvifdiscovery::kNsOnvifNetwork}});
//
// The probe goes out from the discovery port, where the devices' unicast replies are
// read (the one port of them the appliance's packet filter lets in). Probes of this
// process take turns on the port, so discoveries at once all answer, each after the
// windows of those before it. Thread-safe; each call blocks its caller for about a
// second, more while others hold the port.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::core::onvifdiscovery {

inline constexpr std::string_view kNsSoapEnvelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kNsSoapEncoding = "http://www.w3.org/2003/05/soap-encoding";
inline constexpr std::string_view kNsAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kNsDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kActionProbe = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
inline constexpr std::string_view kAddressAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr std::string_view kToDiscovery = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr std::string_view kNsOnvifNetwork = "http://www.onvif.org/ver10/network/wsdl";

inline constexpr std::string_view kMulticastGroup = "239.255.255.250";
inline constexpr int kDiscoveryPort = 3702;
// Largest reply datagram read; longer ones are cut there.
inline constexpr size_t kMaxDatagram = 8192;
// Replies of one probe beyond this many are not read.
inline constexpr size_t kMaxReplies = 256;
inline constexpr std::chrono::milliseconds kReplyWindow{1000};

// Prefix and namespace URI, declared on "d:Types" in this order.
using NamespaceTable = std::vector<std::pair<std::string, std::string>>;

// The probe for `types` and `scopes` with a fresh version-4 message id, sent on the
// interface; the reply texts in arrival order. Errors as sendUDPMulticast gives them.
Result<std::vector<std::string>> SendProbe(const std::string& interface_name, const std::vector<std::string>& scopes,
                                           const std::vector<std::string>& types, const NamespaceTable& namespaces);

// The probe envelope as compact XML: "uuid:" + `uuid` as its message id, "d:Types"
// only when types are given, "d:Scopes" only when scopes are given.
std::string buildProbeMessage(const std::string& uuid, const std::vector<std::string>& scopes,
                              const std::vector<std::string>& types, const NamespaceTable& namespaces);

// Sends `probe` once from `port` to the discovery group on the interface (TTL 2) and
// reads the datagrams sent to that port (up to kMaxDatagram bytes each, at most
// kMaxReplies) until the reply window has passed. Nothing is sent off the appliance's
// own network (sutils::OnApplianceNetwork). Errors: that, the socket or its bind (the
// port taken by another program), an unknown interface, the multicast settings, the
// send, a read failure other than the window's end; the socket is closed on every way
// out.
Result<std::vector<std::string>> sendUDPMulticast(const std::string& probe, const std::string& interface_name,
                                                  std::chrono::milliseconds window = kReplyWindow,
                                                  int port = kDiscoveryPort);

}  // namespace tvl::core::onvifdiscovery
