/*
 * Reads the serial file, seals its trimmed text under a hash of the id and returns the result as
 * hex, using ReadFile, AESEncrypt and HexEncode in turn.
 */
#include "common/sutils/device_token.h"

#include <openssl/sha.h>

#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::sutils {

Result<std::string> GenerateEncryptSN(std::string_view id) {
  if (id.empty()) return Err(std::string(kErrDeviceInfo));
  auto content = ReadFile(RootPath(kDeviceSNFile));
  if (!content) return Err(std::string(kErrGetKey));
  std::string serial(TrimSpace(*content));

  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  // The digest goes in as 32 raw bytes, not as hex text; that length is what selects AES-256.
  auto sealed = AESEncrypt(serial, std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  if (!sealed) return Err(sealed.error());
  return HexEncode(*sealed);
}

}  // namespace tvl::sutils
