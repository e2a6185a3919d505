// Credentials in mount configurations: sealed under the device key before they are
// written, opened again when a stored configuration is assembled.
//
//   // Assemble: a login hands the token clear, a stored configuration sealed.
//   auto token = fs::ReadSecret(config, "access_token", "access_token_sealed");
//   // StoredConfig: only the sealed form reaches the file.
//   fs::SealMember(out, "access_token", "access_token_sealed", token_);
//
// The sealed form is the hex text of AES-256-GCM under the device key
// (common/appcred DeviceKey, common/sutils AESEncrypt). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::stratafs::fs {

// `clear` sealed: hex text. Errors: the device key cannot be had or used.
Result<std::string> Seal(std::string_view clear);
// The clear text of a sealed hex text. Errors: no hex, the device key, a text sealed
// under another key or altered.
Result<std::string> Unseal(std::string_view sealed_hex);

// The secret of a configuration: the clear text member `clear_key` when it holds a
// text that is not empty (a login), else the opened `sealed_key` member (a stored
// configuration), else "". Errors: a member that is no text, a sealed member that does
// not open.
Result<std::string> ReadSecret(const nlohmann::json& config, std::string_view clear_key, std::string_view sealed_key);

// Writes `secret` into `out` sealed under `sealed_key` and removes `clear_key`. An
// empty secret writes neither. When sealing fails the secret is left out (never written
// clear) and the error returned.
Status SealMember(nlohmann::json& out, std::string_view clear_key, std::string_view sealed_key,
                  std::string_view secret);

}  // namespace tvl::stratafs::fs
