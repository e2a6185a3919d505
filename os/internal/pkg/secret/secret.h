// The appliance's identity and the LUKS helpers of the storage pools.
//
// The secret folder "/userdata/tarvelle/.secret" (0700) holds the device's RSA key
// pair ("key.pem", "public.pem"), the hardware serial the identity was made from
// ("serial") and the encrypted records under "encrypt/". A record is its JSON form cut
// into pieces of k-11 bytes (k: the modulus length), each encrypted with RSA PKCS#1
// v1.5 under "public.pem" to k bytes, the pieces concatenated. The record "UUID" holds
// the device uuid: 32 lower-case hex characters, the MD5 of the serial followed by the
// creation time in milliseconds.
//
// Every file here is written 0600 through a temporary file and a rename; nothing is
// kept in memory, every call reads the files again. Paths go through RootPath.
//
// The LUKS helpers run `cryptsetup`; keys reach it on standard input only and are
// never logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secretstore/secretstore.h"
#include "common/tvlerrors/error.h"

namespace tvl::secret {

inline constexpr std::string_view kSecretDir = secretstore::kSecretDir;
inline constexpr std::string_view kKeyFile = secretstore::kKeyFile;
inline constexpr std::string_view kPublicKeyFile = secretstore::kPublicKeyFile;
inline constexpr std::string_view kSerialFile = "serial";
inline constexpr std::string_view kEncryptDir = secretstore::kEncryptDir;
inline constexpr std::string_view kUUIDRecord = secretstore::kUUIDRecord;
inline constexpr int kKeyBits = 2048;

inline constexpr std::string_view kErrNoFile = "file does not exist";
inline constexpr std::string_view kErrCert = "cert err";

// What the identity step needs from outside: the hardware serial, the board name and
// the host-name setter (the defaults read the probes and the board configuration;
// the host name has no default and is skipped when unset).
struct IdentityEnv {
  std::function<std::string()> device_serial;
  std::function<std::string()> board_name;
  std::function<void(const std::string&)> set_hostname;
};

// Makes the store complete for a start in `mode` (not called in modes 1 and 12). In
// mode 2 a store made from another hardware serial is wiped first. A missing or
// unreadable store is rebuilt: new key pair, new uuid, serial file, host name. Error:
// the key pair could not be made (start-up must not go on).
Status EnsureSecretExist(int mode, const IdentityEnv& env = {});

// The device uuid; "unknown" and three random digits when the record cannot be read.
std::string GetUUID();
// Its last 5 characters (the fallback unshortened).
std::string GetShortUUID();
// Its last 4 characters in upper case (the fallback unshortened).
std::string GetShortUUIDUpper();

// The host name for a board name and uuid: the name without blanks, "-", the short
// upper uuid; the short upper uuid alone for an empty name.
std::string HostnameFor(std::string_view board_name, std::string_view short_upper);

// A record's plain bytes: `name` under "encrypt/" of the secret folder, or with
// `absolute` an appliance path of its own (its folder made when missing).
Result<std::string> ReadFile(std::string_view name, bool absolute = false);
Status WriteFile(std::string_view name, std::string_view data, bool absolute = false);

template <class T>
Result<T> ReadSysEncFile(std::string_view name, bool absolute = false) {
  return secretstore::DecodeRecord<T>(name, ReadFile(name, absolute));
}

template <class T>
Status WriteSysEncFile(std::string_view name, const T& value, bool absolute = false) {
  std::string plain;
  try {
    plain = nlohmann::json(value).dump();
  } catch (const std::exception& e) {
    return Err(std::string("encode ") + std::string(name) + ": " + e.what());
  }
  return WriteFile(name, plain, absolute);
}

// A new RSA key pair of `bits` written as PKCS#1 DER in one PEM block each (host
// paths), both 0600.
Status GenerateRSAPair(int bits, const std::string& private_path, const std::string& public_path);

// Encrypts in pieces of k-11 bytes with the PKCS#1 public key at `key_path` (host
// path); empty data gives an empty result.
Result<std::string> RsaEncryptBlock(std::string_view data, const std::string& key_path);
// Decrypts k-byte pieces with the PKCS#1 private key at `key_path`; a length that is
// not a multiple of k is an error.
Result<std::string> RsaDecryptBlock(std::string_view data, const std::string& key_path);

// Encrypts a short secret (a pool key) with the device key for storage: base64 of the
// record pieces, with the prefix "enc:". DecryptWithDeviceKey reverses it; a text
// without the prefix is taken as a plain value of an older store and returned as it is.
Result<std::string> EncryptWithDeviceKey(std::string_view plain);
Result<std::string> DecryptWithDeviceKey(std::string_view stored);
bool IsEncryptedWithDeviceKey(std::string_view stored);

// ---------------------------------------------------------------- LUKS

// `cryptsetup luksFormat` of "/dev/<disk>" with the given uuid and label.
Status LUKSFormat(std::string_view disk, std::string_view uuid, std::string_view label, std::string_view key);
// Waits up to 1 s for "/dev/disk/by-uuid/<uuid>", then `cryptsetup luksOpen` as `mapper`.
Status LUKSOpen(std::string_view uuid, std::string_view mapper, std::string_view key);
// `cryptsetup luksClose <mapper> <extra...>` with a 10-second limit.
Status LUKSClose(std::string_view mapper, const std::vector<std::string>& extra = {});
// `cryptsetup luksChangeKey`; when it fails but the new key already opens the volume
// (a repeated re-key), it counts as done.
Status LUKSChangeKey(std::string_view uuid, std::string_view old_key, std::string_view new_key);
// Adds `new_key` in a free slot, unlocking with `key`.
Status LUKSAddKey(std::string_view uuid, std::string_view key, std::string_view new_key);
// Removes the slot that `key` opens (`luksRemoveKey`); the volume must keep another key.
Status LUKSRemoveKey(std::string_view uuid, std::string_view key);
// Whether `key` opens the volume (`luksOpen --test-passphrase`).
bool LUKSTestKey(std::string_view uuid, std::string_view key);

}  // namespace tvl::secret
