// The device identity store: its layout and the RSA key handling shared by the OS
// service, which writes the store, and the update tool, which only reads it.
//
// The folder "/userdata/tarvelle/.secret" (0700) holds the device's RSA key pair
// ("key.pem", "public.pem": PKCS#1 DER in the first PEM block of each file) and the
// records under "encrypt/". A record is a run of RSA PKCS#1 v1.5 cipher pieces as long
// as the key's modulus; their plaintexts joined in order form the record's JSON value
// (the record "UUID" holds a JSON string).
//
// Each program words the failures of its own reader (see KeyErrors). Nothing here logs
// a key or a plaintext. Thread-safe; paths are host paths (pass them through RootPath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include "common/tvlerrors/error.h"

namespace tvl::secretstore {

inline constexpr std::string_view kSecretDir = "/userdata/tarvelle/.secret";
inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kPublicKeyFile = "public.pem";
inline constexpr std::string_view kEncryptDir = "encrypt";
inline constexpr std::string_view kUUIDRecord = "UUID";
// The same as appliance paths.
inline constexpr std::string_view kKeyPath = "/userdata/tarvelle/.secret/key.pem";
inline constexpr std::string_view kEncryptPath = "/userdata/tarvelle/.secret/encrypt";

// The error of a piece that does not decrypt (wrong key, damaged or truncated record).
inline constexpr std::string_view kErrDecrypt = "crypto/rsa: decryption error";

// The texts of the key failures, as the calling program gives them.
struct KeyErrors {
  std::string_view no_file;  // no regular file at the key path
  std::string_view no_pem;   // the file holds no PEM block
  std::string_view bad_key;  // the first block is no PKCS#1 RSA key of the asked kind
  bool with_reason = false;  // bad_key followed by ": " and the crypto library's reason
};

enum class KeyKind { kPrivate, kPublic };

struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using RsaKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// The key in the first PEM block of the file at `key_path`, whatever the block's type
// line. Errors: the texts of `errs`, or the file's read error.
Result<RsaKey> LoadRsaKey(const std::string& key_path, KeyKind kind, const KeyErrors& errs);

// The modulus length of `key` in bytes (256 for 2048 bits).
size_t ModulusBytes(const RsaKey& key);

// Decrypts `cipher` piece by piece with the private key at `key_path` and joins the
// plaintexts; empty cipher gives empty plaintext. Errors: those of LoadRsaKey, and
// kErrDecrypt for a length that is no whole number of pieces or a piece that does not
// decrypt (no implicit rejection: a wrong key never yields noise).
Result<std::string> RsaDecryptBlock(std::string_view cipher, const std::string& key_path, const KeyErrors& errs);

// The JSON value of a record's plaintext as T; the read error passes through, a decode
// error reads "decode <name>: <reason>".
template <class T>
Result<T> DecodeRecord(std::string_view name, const Result<std::string>& plain) {
  if (!plain) return std::unexpected(plain.error());
  try {
    return nlohmann::json::parse(*plain).get<T>();
  } catch (const std::exception& e) {
    return Err(std::string("decode ") + std::string(name) + ": " + e.what());
  }
}

}  // namespace tvl::secretstore
