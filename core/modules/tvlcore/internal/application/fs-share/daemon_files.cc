/*
 * Stateless helpers between share records and the files of outside daemons: they filter storage
 * types, resolve a UFI to a host path, check values and write the finished text. WriteDaemonFile
 * does not look at the content, so a caller has to check its values before composing the text.
 */
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"

#include <filesystem>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::core::fsshare {

Error ErrUnsupportedStorage() { return I18nError(std::string(codes::kFail), std::string(kKeyUnsupportedStorage)); }

bool AcceptedShareStorage(std::string_view t) {
  return ufi::IsTarvelleStorage(t) || t == ufi::kUSB || t == ufi::kSMBClient || t == ufi::kRawDisk || t == ufi::kFTP;
}

Result<std::string> ShareHostFolder(const UGN& ugn, const ufi::UFI& u) {
  auto host = stratafs::mountedfs::RealPath(ugn, u.StorageType, u.UUID, u.FullPath);
  if (!host) return std::unexpected(host.error());
  return sutils::RootPath(*host);
}

Status WriteDaemonFile(std::string_view appliance_path, std::string_view text, mode_t mode) {
  // The root is applied here, so callers pass the plain appliance path.
  const std::string path = sutils::RootPath(appliance_path);
  if (auto st = sutils::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !st) return st;
  return sutils::WriteFileAtomic(path, text, mode);
}

bool IsOneLineValue(std::string_view v) {
  // As unsigned char, UTF-8 bytes from 0x80 up are not taken for negative numbers below 0x20, so a
  // folder name in Chinese passes. A tab (0x09) fails; an empty value passes.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool IsQuotableValue(std::string_view v) {
  return IsOneLineValue(v) && v.find('\'') == std::string_view::npos && v.find('"') == std::string_view::npos;
}

}  // namespace tvl::core::fsshare
