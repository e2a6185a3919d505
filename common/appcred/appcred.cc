/*
 * Derives an app's credential from a key stored on the device and checks credentials sent back.
 * Credential and Verify both get the key from DeviceKey, which reads the file or creates it, and
 * both compute the MAC through Sign. No key is cached in memory, so each call goes back to the
 * file, and processes share state only through it.
 */
#include "common/appcred/appcred.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::appcred {
namespace {

std::string SysErr(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

Result<std::string> ReadKey(const std::string& path) {
  auto data = sutils::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  if (data->size() != kKeySize) return Err("app credential key " + path + ": wrong size");
  return *data;
}

// Writes a fresh key to a private temporary file and links it in place: link() fails
// when the key file already exists, so a key once stored is never replaced.
Result<std::string> MakeKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Err("app credential key: random source failed");
  }
  // The temporary file sits beside the key because link() cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err(SysErr("create", tmp));
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Synced before linking, so the key's name never refers to bytes still waiting to be written.
  ok = ok && ::fsync(fd) == 0;
  // The message is built here because close() and unlink() may change errno.
  std::string err = ok ? "" : SysErr("write", tmp);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Err(err);
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return key;
  if (link_errno == EEXIST) return ReadKey(path);  // another process stored one first
  // SysErr reads errno, which unlink() may have changed since link() failed.
  errno = link_errno;
  return Err(SysErr("link", path));
}

}  // namespace

std::string KeyPath() { return std::string(kSecretDir) + "/" + std::string(kKeyFile); }

Result<std::string> DeviceKey() {
  const std::string dir = sutils::RootPath(kSecretDir);
  const std::string path = sutils::RootPath(KeyPath());
  // Only a shortcut: if another process stores a key after this check, link() in MakeKey fails
  // with EEXIST and that key is read instead.
  if (::access(path.c_str(), F_OK) == 0) return ReadKey(path);
  if (auto st = sutils::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  return MakeKey(path);
}

std::string Sign(std::string_view key, std::string_view app_code) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(app_code.data()), app_code.size(), mac, &len);
  return sutils::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Result<std::string> Credential(std::string_view app_code) {
  if (app_code.empty()) return Err("app credential: empty app code");
  auto key = DeviceKey();
  if (!key) return std::unexpected(key.error());
  return Sign(*key, app_code);
}

bool VerifyWithKey(std::string_view key, std::string_view app_code, std::string_view credential) {
  // HMAC accepts an empty key and would yield a credential anyone can compute, so it is refused
  // before signing.
  if (key.empty() || app_code.empty() || credential.empty()) return false;
  return sutils::ConstantTimeEqual(Sign(key, app_code), credential);
}

// Like Credential, this can create the key on first use, so even a check may write to disk.
bool Verify(std::string_view app_code, std::string_view credential) {
  auto key = DeviceKey();
  return key && VerifyWithKey(*key, app_code, credential);
}

}  // namespace tvl::appcred
