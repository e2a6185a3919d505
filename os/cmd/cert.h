// The device's key files and the local TLS certificate.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::cmd {

inline constexpr std::string_view kSecretDir = "/userdata/tarvelle/.secret";
inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kPublicKeyFile = "public.pem";
inline constexpr std::string_view kCertFile = "tvl.cert";

// Normalises the PEM block types of "key.pem" and "public.pem" to capitals and
// creates "tvl.cert" (self-signed with the device key, mode 0644) when it is missing;
// an existing one is given mode 0644. Does
// nothing unless both key files exist. Any failure ends the process (fatal log).
void FixCert();

// The steps of FixCert on an explicit folder, returning the error instead of ending
// the process (tests).
Status FixCertIn(const std::string& dir);

}  // namespace tvl::cmd
