/*
 * Turns storage identifiers into text or JSON and back, and classifies storage types by name. Text
 * parsing and NewUFI both clean the path behind a leading slash, so either route yields an
 * absolute path. Failures come back as error values, and no state is shared except one error
 * object built on first use.
 */
#include "common/ufi/ufi.h"

#include "common/sutils/fileio.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"

namespace tvl::ufi {

const Error& ErrCoverPath() {
  static const Error e = I18nError(codes::kFail, std::string(kKeyCoverPath));
  return e;
}

std::string UFI::Serialize() const {
  // Writes the constant rather than the protocol member, so the text starts with "/ufi" whatever
  // that member holds.
  return sutils::JoinPath({"/", kProtocol, StorageType, UUID, FullPath});
}

Result<UFI> NewUFIFromSerialize(std::string_view text) {
  std::string_view t = text;
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  t = sutils::TrimSpace(t);
  std::vector<std::string_view> parts;
  // Stops after three cuts so that the remainder keeps its slashes: "ufi/usb/u1/a/b" gives "ufi",
  // "usb", "u1" and "a/b".
  while (parts.size() < 3) {
    size_t slash = t.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(t.substr(0, slash));
    t.remove_prefix(slash + 1);
  }
  parts.push_back(t);
  if (parts.size() < 3) return Err(std::string(kErrFormat));
  std::string protocol;
  for (char c : parts[0]) {
    if (c != '/') protocol += c;
  }
  UFI u;
  u.protocol = protocol;
  u.StorageType = std::string(parts[1]);
  u.UUID = std::string(parts[2]);
  // Three parts mean the text ended at the uuid, as in "/ufi/usb/u1/" once its outer slashes are
  // gone.
  u.FullPath = parts.size() == 4 ? sutils::CleanPath("/" + std::string(parts[3])) : "/";
  if (!u.Validate()) return Err(std::string(kErrValidate));
  return u;
}

UFI NewUFI(std::string_view storage_type, std::string_view uuid, std::string_view path) {
  return UFI{std::string(kProtocol), std::string(storage_type), std::string(uuid),
             sutils::CleanPath("/" + std::string(path))};
}

UFI DirFromUFI(const UFI& u) {
  std::string p = sutils::CleanPath("/" + u.FullPath);
  size_t slash = p.rfind('/');
  // For "/a" the last slash is at 0 and cutting there would leave an empty string; "/a/b" cuts at
  // 2, giving "/a".
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  return UFI{std::string(kProtocol), u.StorageType, u.UUID, parent};
}

Status ValidateUFIsCover(const std::vector<UFI>& ufis) {
  for (size_t i = 0; i < ufis.size(); ++i) {
    // Tries each pair in both orders, so a folder is caught whether it comes before or after its
    // content.
    for (size_t j = 0; j < ufis.size(); ++j) {
      if (i == j) continue;
      const UFI& a = ufis[i];
      const UFI& b = ufis[j];
      if (a.StorageType == b.StorageType && a.UUID == b.UUID && sutils::IsSubDir(a.FullPath, b.FullPath)) {
        return std::unexpected(ErrCoverPath());
      }
    }
  }
  return Ok();
}

bool IsShared(std::string_view t) { return t == kUSB || t == kRawDisk; }

bool NeedPersist(std::string_view t) {
  for (std::string_view p : {kSMBClient, kAlipan, kBaiduyun, kGoogleDrive, kFTP, kWebDAV, kOSS, kAliyunOSS, kTencentOSS}) {
    if (t == p) return true;
  }
  return false;
}

bool IsTarvelleStorage(std::string_view t) { return t.starts_with("pool"); }

void to_json(nlohmann::json& j, const UFI& u) {
  j = {{"storageType", u.StorageType}, {"uuid", u.UUID}, {"fullPath", u.FullPath}};
}

void from_json(const nlohmann::json& j, UFI& u) {
  // The JSON carries no protocol, and without this Validate would reject the result.
  u.protocol = std::string(kProtocol);
  u.StorageType = j.value("storageType", "");
  u.UUID = j.value("uuid", "");
  u.FullPath = j.value("fullPath", "");
}

}  // namespace tvl::ufi
