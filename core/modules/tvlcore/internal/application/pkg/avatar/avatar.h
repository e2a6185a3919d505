// User avatars: one stored picture per user name, a generated identicon until then.
//
//   auto png = avatar::GetUserAvatar("alice01");                  // Result<std::string>
//   if (auto st = avatar::PostUserAvatar("alice01", upload, "me.jpg"); !st) ...
//
// A stored avatar is "/tarvelle/system/avatar/user-<name>/default.png" under the
// sandbox root, always a 256 x 256 PNG: the folder is made 0755, the file written
// 0664 through a temporary file in the folder and renamed into place, so a failed
// upload leaves the previous avatar as it was. Only names that pass the owner-triple
// validator ever become a folder. The identicon is drawn on each request and never
// stored. Thread-safe; two uploads for one name at once leave one of them.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::core::avatar {

inline constexpr std::string_view kAvatarDir = "/tarvelle/system/avatar";
inline constexpr std::string_view kAvatarFile = "default.png";
inline constexpr int kAvatarSize = 256;

// The upload errors, plain texts (not translated).
inline constexpr std::string_view kErrImageFormat = "图片格式错误";        // the data is no image
inline constexpr std::string_view kErrFormatUnsupported = "图片格式不支持";  // extension not accepted
inline constexpr std::string_view kErrToPNG = "图片内容不正确";
inline constexpr std::string_view kErrDecodePNG = "图片内容转头像失败";
inline constexpr std::string_view kErrWrite = "图片内容转头像写入失败";
inline constexpr std::string_view kErrResize = "图片内容转头像调整失败";

// The host path of the user's stored avatar; "" for a name the validator refuses.
std::string AvatarPath(std::string_view username);

// The PNG bytes of the user's avatar: the stored file when it is a regular file that
// can be read, else GetDefaultAvatar. Fails only when the identicon cannot be drawn.
Result<std::string> GetUserAvatar(std::string_view username);

// The identicon of the name as PNG bytes: left-right symmetric blocks (7 a side) on
// a light grey ground, pattern and colour from SHA-256 over "tarvelle" and the name,
// kAvatarSize pixels a side. The same name gives the same bytes.
Result<std::string> GetDefaultAvatar(std::string_view username);

// Stores `data` as the user's avatar. The content decides the decoding (its header is
// checked against the image module's pixel bound first); the file name's extension
// (after the last "." of its last path element, any case) must be jpg, jpeg, png,
// gif, tif, tiff, bmp or webp. The picture is stretched to 256 x 256 (Lanczos) and
// stored as PNG. Errors carry the texts above; an unusable name is kErrWrite.
Status PostUserAvatar(std::string_view username, std::string_view data, std::string_view filename);

}  // namespace tvl::core::avatar
