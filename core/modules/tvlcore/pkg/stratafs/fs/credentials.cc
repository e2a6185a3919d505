/*
 * Turns secrets into hex text sealed under the device key and back. ReadSecret picks the member to
 * use and calls Unseal when just the sealed one is filled; SealMember is the writing side and
 * calls Seal.
 */
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"

#include "common/appcred/appcred.h"
#include "common/sutils/crypto.h"

namespace tvl::stratafs::fs {

Result<std::string> Seal(std::string_view clear) {
  auto key = appcred::DeviceKey();
  if (!key) return Err("device key: " + key.error().msg);
  auto sealed = sutils::AESEncrypt(clear, *key);
  if (!sealed) return Err("sealing: " + sealed.error().msg);
  // JSON strings must be valid UTF-8, which raw cipher bytes need not be, hence the hex text.
  return sutils::HexEncode(*sealed);
}

Result<std::string> Unseal(std::string_view sealed_hex) {
  auto bytes = sutils::HexDecode(sealed_hex);
  if (!bytes) return Err("sealed text is no hex text");
  auto key = appcred::DeviceKey();
  if (!key) return Err("device key: " + key.error().msg);
  auto opened = sutils::AESDecrypt(*bytes, *key);
  if (!opened) return Err("the sealed text does not open with the device key");
  return opened;
}

Result<std::string> ReadSecret(const nlohmann::json& config, std::string_view clear_key, std::string_view sealed_key) {
  if (!config.is_object()) return std::string();
  auto text = [&](std::string_view key) -> Result<std::string> {
    auto it = config.find(std::string(key));
    if (it == config.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Err(std::string(key) + ": not a text");
    return it->get<std::string>();
  };
  // A clear text wins outright: the sealed member is then not even looked at, so a damaged one
  // causes no error.
  auto clear = text(clear_key);
  if (!clear) return clear;
  if (!clear->empty()) return clear;
  auto sealed = text(sealed_key);
  if (!sealed || sealed->empty()) return sealed;
  return Unseal(*sealed);
}

Status SealMember(nlohmann::json& out, std::string_view clear_key, std::string_view sealed_key,
                  std::string_view secret) {
  // Both members go first, so an empty secret or a failed sealing cannot leave an old value
  // behind. Erasing by key throws on a non-object, hence the test.
  if (out.is_object()) {
    out.erase(std::string(clear_key));
    out.erase(std::string(sealed_key));
  }
  if (secret.empty()) return Ok();
  auto sealed = Seal(secret);
  if (!sealed) return std::unexpected(sealed.error());
  out[std::string(sealed_key)] = *sealed;
  return Ok();
}

}  // namespace tvl::stratafs::fs
