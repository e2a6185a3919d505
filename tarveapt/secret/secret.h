// Reader of the device identity store, written by the OS service.
//
// Folder "/userdata/tarvelle/.secret" (0700): "key.pem", the device's RSA private key
// (PEM, PKCS#1 in the first block), and the folder "encrypt" with one file an entry.
// An entry is a run of RSA PKCS#1 v1.5 cipher blocks as long as the key's modulus; their
// plaintexts joined in order form a JSON value (the entry "UUID" holds a JSON string).
//
// The reader only decrypts: it never writes the store, and creates no more than a
// missing "encrypt" folder (0700, as the store's folders are). Decrypted values are
// never logged. Every path goes through the sandbox root. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/secretstore/secretstore.h"
#include "common/tvlerrors/error.h"

namespace tvl::kup::secret {

inline constexpr std::string_view kSecretDir = secretstore::kSecretDir;
inline constexpr std::string_view kEncryptDir = secretstore::kEncryptPath;
inline constexpr std::string_view kKeyFile = secretstore::kKeyPath;
inline constexpr std::string_view kUUIDEntry = secretstore::kUUIDRecord;

inline constexpr std::string_view kErrNoFile = "文件不存在";
inline constexpr std::string_view kErrBadKey = "证书异常";

// The plaintext of an entry: `name` inside the "encrypt" folder, or, with `absolute`,
// an appliance path of its own. Errors: "文件不存在" (no regular file at the path or
// no key), "证书异常" (no PEM block in the key), the key's parse error, read errors, the
// first block that does not decrypt.
Result<std::string> ReadFile(std::string_view name, bool absolute = false);

// Decrypts `cipher` piece by piece (pieces as long as the modulus) with the PKCS#1 RSA
// key at `key_path` (a host path), and joins the plaintexts. Errors as ReadFile; a
// length that is no whole number of pieces does not decrypt.
Result<std::string> RsaDecryptBlock(std::string_view cipher, const std::string& key_path);

// The entry decoded as JSON into T. A decode error is an error.
template <class T>
Result<T> ReadSysEncFile(std::string_view name, bool absolute = false) {
  return secretstore::DecodeRecord<T>(name, ReadFile(name, absolute));
}

// True when the entry file exists (a regular file) in the "encrypt" folder.
bool EntryExists(std::string_view name);

// The device UUID from the entry "UUID"; "" on any error.
std::string GetUUID();

}  // namespace tvl::kup::secret
