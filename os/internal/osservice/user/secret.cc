/*
 * Makes login tokens and their stored form by one route: 16 random bytes or a 32-byte SHA-256
 * digest go through a shared hex helper. No state is kept between calls.
 */
#include "os/internal/osservice/user/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tvl::osservice::secret {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string HashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string NewToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // No safe token can be made: a crash of the request, answered by its guard.
    throw std::runtime_error("random source failed");
  }
  // The high half of byte 6 becomes 4, so 0xab turns into 0x4b and the third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so 0xff turns into 0xbf and the fourth group starts with 8, 9, a
  // or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b, sizeof b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

}  // namespace tvl::osservice::secret
