/*
 * Answers existence questions with stat, which follows symbolic links, makes missing folders and
 * hashes bytes through OpenSSL's EVP interface.
 */
#include "tarveapt/utils/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <openssl/evp.h>

#include "common/sutils/crypto.h"

namespace tvl::kup::utils {

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PathExist(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a plain file stands where the path needs a folder, so nothing can exist below
  // it.
  return errno != ENOENT && errno != ENOTDIR;
}

void EnsureDirExist(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (PathExist(p)) continue;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);  // 0777 less the umask
    if (ec && ec != std::errc::file_exists) return;
  }
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  // The buffer has room for the largest digest; MD5 fills 16 bytes, so only those are encoded.
  return sutils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tvl::kup::utils
