// The file identifier: "/ufi/<storage type>/<uuid>/<path>".
//
// Names a file on any storage of the system: the storage type selects the backend, the
// uuid the storage of that type, the path the file inside it (always absolute and
// cleaned). Plain values; all functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::ufi {

using StorageType = std::string;
using UFIProtocol = std::string;

inline constexpr std::string_view kProtocol = "ufi";

inline constexpr std::string_view kPoolMeta = "pool-meta";
inline constexpr std::string_view kPoolRaw = "pool-raw";
inline constexpr std::string_view kPoolTrash = "pool-trash";
inline constexpr std::string_view kPoolSandbox = "pool-sandbox";
inline constexpr std::string_view kPoolSnapshot = "pool-snapshot";
inline constexpr std::string_view kUSB = "usb";
inline constexpr std::string_view kRawDisk = "raw-disk";
inline constexpr std::string_view kSMBClient = "smb-client";
inline constexpr std::string_view kAlipan = "alipan";
inline constexpr std::string_view kBaiduyun = "baiduyun";
inline constexpr std::string_view kGoogleDrive = "google-drive";
inline constexpr std::string_view kFTP = "ftp";
inline constexpr std::string_view kWebDAV = "webdav";
inline constexpr std::string_view kOSS = "oss";
inline constexpr std::string_view kAliyunOSS = "aliyun-oss";
inline constexpr std::string_view kTencentOSS = "tencent-oss";

inline constexpr std::string_view kErrFormat = "ufi format error";
inline constexpr std::string_view kErrValidate = "ufi validate error";
inline constexpr std::string_view kKeyCoverPath = "error.fs.cover_path";

// The error of a selection in which one item contains another ("A00500").
const Error& ErrCoverPath();

struct UFI {
  ufi::UFIProtocol protocol;  // "ufi" in a valid identifier; not serialised
  ufi::StorageType StorageType;
  std::string UUID;
  std::string FullPath;  // absolute, cleaned; "/" for the storage's root

  // "/ufi/<type>/<uuid><path>" as one cleaned path (empty parts drop out).
  std::string Serialize() const;
  // The protocol is exactly "ufi".
  bool Validate() const { return protocol == kProtocol; }
  bool operator==(const UFI&) const = default;
};

// Parses the text form. Errors: "ufi format error" (fewer than three parts), "ufi
// validate error" (first part not "ufi"). Type and uuid are taken as they stand.
Result<UFI> NewUFIFromSerialize(std::string_view text);
// Protocol "ufi", type and uuid unchanged, path joined to "/" and cleaned.
UFI NewUFI(std::string_view storage_type, std::string_view uuid, std::string_view path);
// The parent folder ("/" stays "/").
UFI DirFromUFI(const UFI& u);
// Error ErrCoverPath() when two items on the same storage contain one another.
Status ValidateUFIsCover(const std::vector<UFI>& ufis);

// "usb" and "raw-disk": visible to every user and space.
bool IsShared(std::string_view type);
// Kinds whose mount configuration is stored and mounted again at start.
bool NeedPersist(std::string_view type);
// Every pool kind (the text begins with "pool").
bool IsTarvelleStorage(std::string_view type);

// JSON: {"storageType", "uuid", "fullPath"}; the protocol is set to "ufi" on reading.
void to_json(nlohmann::json& j, const UFI& u);
void from_json(const nlohmann::json& j, UFI& u);

}  // namespace tvl::ufi
