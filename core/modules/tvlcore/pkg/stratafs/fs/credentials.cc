#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"

#include "common/appcred/appcred.h"
#include "common/sutils/crypto.h"

namespace tvl::stratafs::fs {

namespace {

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

Result<std::string> Seal(std::string_view clear) {
  auto key = appcred::DeviceKey();
  if (!key) return Err("device key: " + key.error().msg);
  auto sealed = sutils::AESEncrypt(clear, *key);
  if (!sealed) return Err("sealing: " + sealed.error().msg);
  return sutils::HexEncode(*sealed);
}

Result<std::string> Unseal(std::string_view sealed_hex) {
  auto bytes = HexDecode(sealed_hex);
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
  auto clear = text(clear_key);
  if (!clear) return clear;
  if (!clear->empty()) return clear;
  auto sealed = text(sealed_key);
  if (!sealed || sealed->empty()) return sealed;
  return Unseal(*sealed);
}

Status SealMember(nlohmann::json& out, std::string_view clear_key, std::string_view sealed_key,
                  std::string_view secret) {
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
