#include "tarveapt/secret/secret.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::secret {

namespace {

constexpr secretstore::KeyErrors kKeyErrors{
    .no_file = kErrNoFile, .no_pem = kErrBadKey, .bad_key = "x509: failed to parse private key", .with_reason = true};

void EnsureDir(const std::string& path) {
  if (utils::PathExist(path)) return;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) ::chmod(path.c_str(), 0700);
}

}  // namespace

Result<std::string> RsaDecryptBlock(std::string_view cipher, const std::string& key_path) {
  return secretstore::RsaDecryptBlock(cipher, key_path, kKeyErrors);
}

Result<std::string> ReadFile(std::string_view name, bool absolute) {
  std::string path;
  if (absolute) {
    path = sutils::RootPath(name);
    EnsureDir(std::filesystem::path(path).parent_path().string());
  } else {
    EnsureDir(sutils::RootPath(kEncryptDir));
    path = sutils::RootPath(kEncryptDir) + "/" + std::string(name);
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(std::string(kErrNoFile));
  auto data = sutils::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return RsaDecryptBlock(*data, sutils::RootPath(kKeyFile));
}

bool EntryExists(std::string_view name) {
  struct stat st{};
  std::string path = sutils::RootPath(kEncryptDir) + "/" + std::string(name);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string GetUUID() {
  auto v = ReadSysEncFile<std::string>(kUUIDEntry);
  return v ? *v : std::string();
}

}  // namespace tvl::kup::secret
