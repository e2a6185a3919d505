/*
 * Matches setting text against fixed spellings, case-sensitively, and hashes text to hex with
 * OpenSSL's one-shot digest.
 */
#include "sdk/utils/utils.h"

#include <openssl/evp.h>

#include <array>
#include <string_view>

#include "common/sutils/crypto.h"

namespace tvl::sdk::utils {

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue)
    if (text == t) return true;
  for (auto f : kFalse)
    if (text == f) return false;
  return std::nullopt;
}

std::string MD5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  // md holds raw bytes with no terminator, so the view needs the length n: 16 bytes for MD5, which
  // become 32 hex digits.
  return sutils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace tvl::sdk::utils
