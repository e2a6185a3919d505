#include "os/internal/osservice/user/secret.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/sutils/crypto.h"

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

// crypt_r over a heap buffer (crypt_data is large); empty on failure.
std::string Crypt(std::string_view secret, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(secret);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt marks a failure with a text starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view secret, int cost) {
  if (secret.size() > kBcryptMaxBytes) return Err(std::string(kErrTooLong));
  if (secret.find('\0') != std::string_view::npos) return Err("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return Err("bcrypt: cannot make a salt");
  }
  std::string h = Crypt(secret, setting);
  if (h.empty()) return Err("bcrypt: hashing failed");
  return h;
}

bool ComparePassword(std::string_view hash, std::string_view secret) {
  if (hash.empty() || secret.size() > kBcryptMaxBytes || secret.find('\0') != std::string_view::npos) return false;
  std::string stored(hash);
  std::string h = Crypt(secret, stored.c_str());
  return sutils::ConstantTimeEqual(h, stored);
}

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
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b, sizeof b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

}  // namespace tvl::osservice::secret
