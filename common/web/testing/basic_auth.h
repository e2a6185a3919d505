// The client side of basic authentication for tests: standard Base64 and the
// Authorization value of a user name and password.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tvl::web::testing {

// Standard Base64 with "=" fill.
inline std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "Basic " and the Base64 of "user:password".
inline std::string BasicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

}  // namespace tvl::web::testing
