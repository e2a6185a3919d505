// The app credential: how a call from an installed app proves which app makes it.
//
// The device keeps one random 32-byte key, "app-credential.key" in the 0700 secret
// folder "/userdata/tarvelle/.secret", mode 0600, made at first use. An app's
// credential is the lower-case hex HMAC-SHA256 of its app code under that key. The
// app launcher hands it to each app in the environment variable "APPCREDENTIAL",
// beside "APPCODE"; the app sends it back on every app call in the header
// "x-app-credential" together with its code in "x-app-code", and the core server
// accepts the call only when Verify holds.
//
// Example:
//   auto cred = tvl::appcred::Credential("com.example.notes");   // launcher side
//   bool ok = tvl::appcred::Verify(code_header, cred_header);     // core side
//
// Paths go through RootPath. All functions are thread-safe and never throw; the key
// is never logged and never leaves the device.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::appcred {

inline constexpr std::string_view kSecretDir = "/userdata/tarvelle/.secret";
inline constexpr std::string_view kKeyFile = "app-credential.key";
// The environment variable the launcher sets beside "APPCODE".
inline constexpr std::string_view kEnvAppCode = "APPCODE";
inline constexpr std::string_view kEnvCredential = "APPCREDENTIAL";
// The request headers an app sends its code and credential in.
inline constexpr std::string_view kHeaderAppCode = "x-app-code";
inline constexpr std::string_view kHeaderCredential = "x-app-credential";
inline constexpr size_t kKeySize = 32;

// The appliance path of the key file.
std::string KeyPath();

// The device key: read from the key file, or made (random bytes from the system's
// cryptographic source) and stored 0600 when the file is missing. When several
// processes make it at once, all end up with the one that was stored first. Errors: the
// secret folder or the file cannot be made or read, or the stored file does not hold
// exactly 32 bytes (it is never overwritten then).
Result<std::string> DeviceKey();

// The credential of `app_code` under `key`: 64 lower-case hex characters.
std::string Sign(std::string_view key, std::string_view app_code);

// The credential of `app_code` under the device key. Errors: those of DeviceKey, and
// an empty app code.
Result<std::string> Credential(std::string_view app_code);

// Whether `credential` is the credential of `app_code` under `key`; compared in
// constant time. An empty app code or credential never matches.
bool VerifyWithKey(std::string_view key, std::string_view app_code, std::string_view credential);

// VerifyWithKey under the device key; false when the key cannot be had.
bool Verify(std::string_view app_code, std::string_view credential);

}  // namespace tvl::appcred
