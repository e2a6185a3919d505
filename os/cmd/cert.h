// The device's key files and the local TLS certificate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::cmd {

inline constexpr std::string_view kSecretDir = "/userdata/tarvelle/.secret";
inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kPublicKeyFile = "public.pem";
inline constexpr std::string_view kCertFile = "tvl.cert";

// The names a client may reach the device by, beyond the loopback addresses
// 127.0.0.1 and ::1 and the name "localhost" that every certificate carries.
struct CertNames {
  std::string host;                    // the host name; empty: none known
  std::vector<std::string> addresses;  // IPv4 and IPv6 addresses of the interfaces
};

// The device's names now: the host name from NetworkManager and the addresses of the
// interfaces that are up (loopback and IPv6 link-local addresses left out).
CertNames CurrentCertNames();

// True when the PEM certificate serves the names: it parses, holds IP entries for
// 127.0.0.1 and ::1, DNS entries for "localhost" and the host name, and does not
// claim certificate signing without being a certificate authority. The interface
// addresses are not asked for: they change with every lease, and a certificate
// clients already trust is not replaced for that.
bool CertServesNames(const std::string& pem, const CertNames& names);

// Normalises the PEM block types of "key.pem" and "public.pem" to capitals and
// creates "tvl.cert" (self-signed with the device key, mode 0644) when it is missing
// or does not serve the device's names; a good one is kept as it is, with mode 0644.
// Does nothing unless both key files exist. Any failure ends the process (fatal log).
void FixCert();

// The steps of FixCert on an explicit folder and names, returning the error instead
// of ending the process (tests).
Status FixCertIn(const std::string& dir, const CertNames& names = {});

}  // namespace tvl::cmd
