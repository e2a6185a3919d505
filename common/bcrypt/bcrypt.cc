/*
 * Hashes and checks passwords through one crypt_r helper: hashing gives it a fresh salt setting,
 * comparing gives it the stored hash, which itself begins with the method, cost and salt to
 * repeat.
 */
#include "common/bcrypt/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "common/sutils/crypto.h"

namespace tvl::bcrypt {

namespace {

// crypt_r over a heap buffer (crypt_data is large); empty on failure.
std::string Crypt(std::string_view secret, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(secret);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt marks a failure with a text starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  // out points into data, so the text is copied into the returned string before data is freed.
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view secret, int cost) {
  if (secret.size() > kBcryptMaxBytes) return Err(std::string(kErrTooLong));
  // crypt_r reads a C string and would ignore everything after the NUL.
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
  // For a malformed hash Crypt returns an empty string, which cannot equal stored, known to be
  // non-empty here.
  return sutils::ConstantTimeEqual(h, stored);
}

}  // namespace tvl::bcrypt
