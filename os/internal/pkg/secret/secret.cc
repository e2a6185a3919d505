/*
 * Keeps the device's identity: an RSA key pair, a uuid and encrypted records below one secret
 * directory, plus wrappers around cryptsetup for LUKS disks. EnsureSecretExist keeps a complete
 * store or wipes it and builds a new one. WriteFile encrypts with the public key file and ReadFile
 * decrypts with the private one, so the pair must exist before any record, and replacing it makes
 * older records unreadable. The same pair serves the "enc:" strings. The LUKS functions use none
 * of this state and take their keys from the caller.
 */
#include "os/internal/pkg/secret/secret.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/product/board_config.h"
#include "common/secretstore/secretstore.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"

namespace tvl::secret {
namespace {

namespace fs = std::filesystem;

// These deleters free the OpenSSL objects on every return path, including the early error returns.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = secretstore::RsaKey;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Marks a stored string as encrypted; DecryptWithDeviceKey returns strings without it unchanged.
constexpr std::string_view kEncPrefix = "enc:";

constexpr secretstore::KeyErrors kPrivateKeyErrors{
    .no_file = kErrNoFile, .no_pem = kErrCert, .bad_key = "parse PKCS#1 private key failed"};
constexpr secretstore::KeyErrors kPublicKeyErrors{
    .no_file = kErrNoFile, .no_pem = kErrCert, .bad_key = "parse PKCS#1 public key failed"};

std::string SecretDir() { return sutils::RootPath(kSecretDir); }
std::string SecretPath(std::string_view name) { return (fs::path(SecretDir()) / name).string(); }

bool FileExists(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Wraps DER bytes in PEM text, with type as the wording of the BEGIN and END lines. The memory
// belongs to the BIO, so it is copied into the result before the BIO is freed.
std::string Pem(std::string_view type, const unsigned char* der, int len) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", der, len);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// An absolute name is placed under the system root, any other under the encrypted-record folder.
// The parent folder is created for reads as well as writes.
Result<std::string> ResolveRecordPath(std::string_view name, bool absolute) {
  std::string path;
  if (absolute) {
    path = sutils::RootPath(name);
  } else {
    path = (fs::path(SecretPath(kEncryptDir)) / name).string();
  }
  auto dir = fs::path(path).parent_path().string();
  if (auto st = sutils::MkdirAll(dir, kDirMode); !st) return std::unexpected(st.error());
  return path;
}

// A placeholder such as "unknown007" for when the uuid cannot be read. Each call draws a new
// number, so two calls may differ and the value must not be kept as an identity. The generator is
// per thread and needs no lock.
std::string Fallback() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format("unknown{:03d}", std::uniform_int_distribution<int>(0, 999)(rng));
}

// The 16 digest bytes become 32 lower-case hex characters.
std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Removes keys, uuid, serial and records together; errors are ignored, and a missing directory is
// fine.
void CleanSecretDir() {
  TVL_LOGD("清理秘钥目录");
  std::error_code ec;
  fs::remove_all(SecretDir(), ec);
}

// A new appliance: no store yet, or folders without a file (reading a record makes
// its folder).
bool SecretStoreEmpty() {
  // A missing directory sets ec, the loop is skipped and the store counts as empty.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(SecretDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) return false;
  }
  return true;
}

// Ties the store to the device, in mode 2 only. A matching serial keeps everything; a missing,
// unreadable or different one clears the store, and EnsureSecretExist then builds a new one.
void CheckDeviceSerial(int mode, const std::string& serial) {
  if (mode != 2) return;
  const auto path = SecretPath(kSerialFile);
  if (!FileExists(path)) {
    // Keys and records without the serial they were made for are another device's.
    // A first start has none of them, and nothing is cleaned.
    const bool old_data = !SecretStoreEmpty();
    // old_data has to be worked out before this call, since afterwards the store always looks
    // empty.
    CleanSecretDir();
    if (old_data) TVL_LOGE("清理旧数据");
    return;
  }
  auto stored = sutils::ReadFile(path);
  // Trimmed, so a trailing newline in the file does not count as another device.
  if (stored && sutils::TrimSpace(*stored) == serial) return;
  CleanSecretDir();
}

// The uuid record stands for the whole store: if it can be read and is not empty, the store is
// complete. The emptiness check only selects the log message, as both remaining paths return
// false.
bool IsSecretComplete() {
  auto uuid = ReadSysEncFile<std::string>(kUUIDRecord);
  if (uuid && !uuid->empty()) return true;
  if (SecretStoreEmpty()) {
    // Nothing was made yet: the first start makes the key pair and the uuid now.
    TVL_LOGI("秘钥目录为空, 生成uuid与根秘钥对");
    return false;
  }
  TVL_LOGE("uuid、根秘钥对校验失败");
  return false;
}

// Hashes the serial followed by the time in milliseconds, so serial "A1" at 1700000000000 hashes
// "A11700000000000". The time makes a rebuilt store get a new uuid on the same device. Failed
// writes are only logged.
std::string GenerateUUID(const std::string& serial) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string uuid = Md5Hex(serial + std::to_string(ms));
  if (auto st = WriteSysEncFile(kUUIDRecord, uuid); !st) TVL_LOGE("写入uuid失败: {}", st.error().msg);
  if (auto st = sutils::WriteFileAtomic(SecretPath(kSerialFile), serial, kFileMode); !st) {
    TVL_LOGE("写入serial失败: {}", st.error().msg);
  }
  return uuid;
}

std::string ByUUID(std::string_view uuid) { return "/dev/disk/by-uuid/" + std::string(uuid); }

}  // namespace

// Drops spaces and tabs: "My Box" with "21F4" gives "MyBox-21F4". Without a board name the result
// is "21F4", with no leading dash.
std::string HostnameFor(std::string_view board_name, std::string_view short_upper) {
  std::string name;
  for (char c : board_name) {
    if (c != ' ' && c != '\t') name += c;
  }
  if (name.empty()) return std::string(short_upper);
  return name + "-" + std::string(short_upper);
}

// The serial check comes first because it may clear the store, and the completeness test must see
// the result. A complete store returns early, leaving keys, uuid and hostname untouched.
Status EnsureSecretExist(int mode, const IdentityEnv& env) {
  const std::string serial = env.device_serial ? env.device_serial() : sutils::GetDeviceSerial();
  CheckDeviceSerial(mode, serial);
  if (IsSecretComplete()) {
    TVL_LOGI("秘钥、uuid文件校验通过");
    return Ok();
  }
  // Leftovers of an incomplete store go before new keys are made, as records under the old pair
  // could not be read with the new one.
  CleanSecretDir();
  // The chmod after this sets 0700 whatever mode the directory came out with.
  if (auto st = sutils::MkdirAll(SecretDir(), kDirMode); !st) return st;
  ::chmod(SecretDir().c_str(), kDirMode);
  if (auto st = GenerateRSAPair(kKeyBits, SecretPath(kKeyFile), SecretPath(kPublicKeyFile)); !st) return st;
  GenerateUUID(serial);

  std::string board;
  // The supplied hook takes precedence over the product configuration. If neither gives a name,
  // board stays empty and the hostname is the short uuid alone.
  if (env.board_name) {
    board = env.board_name();
  } else if (auto conf = product::LoadConfig(); conf && *conf) {
    board = (*conf)->Name;
  }
  // Must follow GenerateUUID, since the suffix is read back from the stored record; without it the
  // name would end in an "unknown" placeholder.
  if (env.set_hostname) env.set_hostname(HostnameFor(board, GetShortUUIDUpper()));
  return Ok();
}

std::string GetUUID() {
  auto uuid = ReadSysEncFile<std::string>(kUUIDRecord);
  if (!uuid) return Fallback();
  return *uuid;
}

// The last five characters: a uuid ending in "7c9e21f4" gives "e21f4".
std::string GetShortUUID() {
  auto uuid = ReadSysEncFile<std::string>(kUUIDRecord);
  if (!uuid) return Fallback();
  return uuid->size() <= 5 ? *uuid : uuid->substr(uuid->size() - 5);
}

// The last four characters in upper case, "21F4" for the same uuid. The fallback is returned as it
// is, in lower case.
std::string GetShortUUIDUpper() {
  auto uuid = ReadSysEncFile<std::string>(kUUIDRecord);
  if (!uuid) return Fallback();
  std::string s = uuid->size() <= 4 ? *uuid : uuid->substr(uuid->size() - 4);
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Result<std::string> ReadFile(std::string_view name, bool absolute) {
  auto path = ResolveRecordPath(name, absolute);
  if (!path) return std::unexpected(path.error());
  if (!FileExists(*path)) return Err(std::string(kErrNoFile));
  auto data = sutils::ReadFile(*path);
  if (!data) return std::unexpected(data.error());
  return RsaDecryptBlock(*data, SecretPath(kKeyFile));
}

// Encryption comes before the write, so a missing or bad public key leaves an existing record as
// it was.
Status WriteFile(std::string_view name, std::string_view data, bool absolute) {
  auto path = ResolveRecordPath(name, absolute);
  if (!path) return std::unexpected(path.error());
  auto cipher = RsaEncryptBlock(data, SecretPath(kPublicKeyFile));
  if (!cipher) return std::unexpected(cipher.error());
  return sutils::WriteFileAtomic(*path, *cipher, kFileMode);
}

Status GenerateRSAPair(int bits, const std::string& private_path, const std::string& public_path) {
  Pkey key(EVP_RSA_gen(unsigned(bits)));
  if (!key) return Err("generate RSA key failed");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, and it has to be released with
  // OpenSSL's own functions.
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return Err("encode RSA private key failed");
  std::string priv = Pem("RSA Private Key", der, len);
  // Wiped as well as freed, because the buffer holds the private key.
  OPENSSL_clear_free(der, size_t(len));
  // The reset is required: with a non-null pointer i2d_PublicKey would write into the memory just
  // freed.
  der = nullptr;
  len = i2d_PublicKey(key.get(), &der);
  if (len <= 0) return Err("encode RSA public key failed");
  std::string pub = Pem("RSA Public Key", der, len);
  OPENSSL_free(der);
  if (auto st = sutils::WriteFileAtomic(private_path, priv, kFileMode); !st) return st;
  OPENSSL_cleanse(priv.data(), priv.size());
  return sutils::WriteFileAtomic(public_path, pub, kFileMode);
}

// Encrypts data of any length by cutting it into blocks and joining the results. Empty data gives
// an empty result, though the key must still load.
Result<std::string> RsaEncryptBlock(std::string_view data, const std::string& key_path) {
  auto key = secretstore::LoadRsaKey(key_path, secretstore::KeyKind::kPublic, kPublicKeyErrors);
  if (!key) return std::unexpected(key.error());
  const size_t k = secretstore::ModulusBytes(*key);
  // PKCS#1 v1.5 padding takes at least 11 bytes of each block. With a 2048-bit key, k is 256 and
  // step 245, so 300 bytes become blocks of 245 and 55, and 512 bytes of output.
  const size_t step = k - 11;
  std::string out;
  for (size_t off = 0; off < data.size(); off += step) {
    const size_t n = std::min(step, data.size() - off);
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      return Err("rsa encrypt init failed");
    }
    std::string block(k, '\0');
    size_t block_len = k;
    // Each block must be exactly k bytes, since the output carries no lengths by which to split it
    // again.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &block_len,
                         reinterpret_cast<const unsigned char*>(data.data() + off), n) <= 0 ||
        block_len != k) {
      return Err("rsa encrypt failed");
    }
    out += block;
  }
  return out;
}

Result<std::string> RsaDecryptBlock(std::string_view data, const std::string& key_path) {
  return secretstore::RsaDecryptBlock(data, key_path, kPrivateKeyErrors);
}

bool IsEncryptedWithDeviceKey(std::string_view stored) { return stored.starts_with(kEncPrefix); }

Result<std::string> EncryptWithDeviceKey(std::string_view plain) {
  auto cipher = RsaEncryptBlock(plain, SecretPath(kPublicKeyFile));
  if (!cipher) return std::unexpected(cipher.error());
  // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 256 bytes
  // need 344 characters plus 1. The resize below drops the NUL.
  std::string b64(4 * ((cipher->size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(cipher->data()), int(cipher->size()));
  b64.resize(size_t(n));
  return std::string(kEncPrefix) + b64;
}

Result<std::string> DecryptWithDeviceKey(std::string_view stored) {
  // Values stored in plain text pass through unchanged, so callers need not check the prefix
  // first.
  if (!IsEncryptedWithDeviceKey(stored)) return std::string(stored);
  std::string_view b64 = stored.substr(kEncPrefix.size());
  if (b64.size() % 4 != 0) return Err("stored key is damaged");
  std::string raw(b64.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return Err("stored key is damaged");
  size_t len = size_t(n);
  // EVP_DecodeBlock counts padding as zero bytes. 344 characters decode to 258, and the two "="
  // signs bring that back to 256; without this the block length would not fit the key. The size
  // checks keep empty input from being indexed.
  if (b64.size() >= 1 && b64.back() == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  raw.resize(len);
  return RsaDecryptBlock(raw, SecretPath(kKeyFile));
}

// ---------------------------------------------------------------- LUKS

Status LUKSFormat(std::string_view disk, std::string_view uuid, std::string_view label, std::string_view key) {
  // The key goes in through standard input, so it does not show in the process list. Batch mode
  // asks for no confirmation, and whatever is on the disk is lost. The disk is a bare device name,
  // such as "sda1".
  auto c = sutils::Cmd("cryptsetup", {"luksFormat", "-c", "aes-xts-plain64", "-s", "256", "-h", "sha256",
                                      "--uuid=" + std::string(uuid), "--label=" + std::string(label),
                                      "--batch-mode", "/dev/" + std::string(disk)});
  return sutils::RunCmdWithStdin(std::move(c), key);
}

Status LUKSOpen(std::string_view uuid, std::string_view mapper, std::string_view key) {
  const std::string dev = ByUUID(uuid);
  // The by-uuid link may appear a moment after the disk does. The loop sleeps before each look, so
  // it takes 200 ms at best and about a second at worst; cryptsetup then runs even if the link is
  // still absent and reports the error.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code ec;
    if (fs::exists(sutils::RootPath(dev), ec)) break;
  }
  return sutils::RunCmdWithStdin(sutils::Cmd("cryptsetup", {"luksOpen", dev, std::string(mapper)}), key);
}

Status LUKSClose(std::string_view mapper, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"luksClose", std::string(mapper)};
  // Extra arguments go after the mapper name, and the command is limited to 10 seconds.
  args.insert(args.end(), extra.begin(), extra.end());
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("cryptsetup", std::move(args)), std::chrono::seconds(10)));
}

// Tries the key without creating a mapping. Any failure gives false, so a missing device looks the
// same as a wrong key.
bool LUKSTestKey(std::string_view uuid, std::string_view key) {
  return sutils::RunCmdWithStdin(
             sutils::Cmd("cryptsetup", {"luksOpen", "--tries=1", "--test-passphrase", ByUUID(uuid)}), key)
      .has_value();
}

Status LUKSChangeKey(std::string_view uuid, std::string_view old_key, std::string_view new_key) {
  // The old key comes first and the new one after a newline, so neither may contain a newline.
  std::string input = std::string(old_key) + "\n" + std::string(new_key);
  auto st = sutils::RunCmdWithStdin(
      sutils::Cmd("cryptsetup", {"luksChangeKey", "--tries=1", "--batch-mode", ByUUID(uuid)}), input);
  OPENSSL_cleanse(input.data(), input.size());
  if (st) return st;
  // The result on disk decides: if the command failed but the new key opens the volume, the change
  // counts as done. Repeating a change that already took effect therefore succeeds.
  if (LUKSTestKey(uuid, new_key)) return Ok();
  return st;
}

// An existing key authorises the new one, in that order on standard input, and stays valid. Unlike
// LUKSChangeKey, the command's own status is final.
Status LUKSAddKey(std::string_view uuid, std::string_view key, std::string_view new_key) {
  std::string input = std::string(key) + "\n" + std::string(new_key);
  auto st = sutils::RunCmdWithStdin(
      sutils::Cmd("cryptsetup", {"luksAddKey", "--tries=1", "--batch-mode", ByUUID(uuid)}), input);
  OPENSSL_cleanse(input.data(), input.size());
  return st;
}

// Removes the key slot that this key opens. Batch mode asks nothing, even for the last slot, so
// the caller must make sure another working key remains.
Status LUKSRemoveKey(std::string_view uuid, std::string_view key) {
  return sutils::RunCmdWithStdin(sutils::Cmd("cryptsetup", {"luksRemoveKey", "--batch-mode", ByUUID(uuid)}), key);
}

}  // namespace tvl::secret
