#include "common/sutils/device_token.h"

#include <openssl/sha.h>

#include "common/sutils/crypto.h"
#include "common/sutils/registry_file.h"
#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Result<std::string> GenerateEncryptSN(std::string_view id) {
  if (id.empty()) return Err(std::string(kErrDeviceInfo));
  auto content = ReadWholeFile(RootPath(kDeviceSNFile));
  if (!content) return Err(std::string(kErrGetKey));
  std::string serial(Trim(*content));

  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  auto sealed = AESEncrypt(serial, std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  if (!sealed) return Err(sealed.error());
  return HexEncode(*sealed);
}

}  // namespace tvl::sutils
