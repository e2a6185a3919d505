/*
 * Serves a stored picture for a user name, or a generated one when none can be read, and turns
 * uploads into that stored picture. An upload is decoded, checked by its extension, scaled and
 * encoded again before it replaces the file. Both directions go through AvatarPath, whose empty
 * result marks a refused name.
 */
#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"

#include <sys/stat.h>

#include <sstream>

#include "common/osentity/owner_triple.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "imaging/imaging.h"

namespace tvl::core::avatar {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0664;

// Puts the name into the path unchecked, so callers have to pass it through AvatarPath first.
std::string AvatarFolder(std::string_view username) {
  return sutils::RootPath(std::string(kAvatarDir) + "/user-" + std::string(username));
}

// The text after the last "." of the last path element; "" when there is none.
std::string_view Extension(std::string_view filename) {
  // Only the last path element counts: "a.b/c" has no extension, while "x/me.jpg" gives "jpg".
  const size_t slash = filename.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

std::unexpected<Error> Refuse(std::string_view text) { return Err(std::string(text)); }

Result<std::string> PNGOf(const imaging::Image& img) {
  std::ostringstream out;
  if (auto st = imaging::Encode(out, img, imaging::Format::PNG); !st) return std::unexpected(st.error());
  return std::move(out).str();
}

}  // namespace

std::string AvatarPath(std::string_view username) {
  if (!osentity::IsValidUserName(username)) return "";
  return AvatarFolder(username) + "/" + std::string(kAvatarFile);
}

Result<std::string> GetUserAvatar(std::string_view username) {
  const std::string path = AvatarPath(username);
  struct stat st{};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file that vanishes or cannot be read after the stat is no error; control falls through to
    // the identicon.
    if (auto stored = sutils::ReadFile(path)) return std::move(*stored);
  }
  return GetDefaultAvatar(username);
}

Status PostUserAvatar(std::string_view username, std::string_view data, std::string_view filename) {
  auto img = imaging::Decode(data);
  if (!img) return Refuse(kErrImageFormat);
  auto format = imaging::FormatFromExtension(Extension(filename));
  if (!format) return Refuse(kErrFormatUnsupported);
  // The extension decides here, not the content. Other formats go through PNG once, so the resize
  // works on pixels that PNG can hold.
  if (*format != imaging::Format::PNG) {
    auto png = PNGOf(*img);
    if (!png) return Refuse(kErrToPNG);
    img = imaging::Decode(*png);
    if (!img) return Refuse(kErrDecodePNG);
  }
  const std::string path = AvatarPath(username);
  // This check has to come before AvatarFolder, which would build a path from any name.
  if (path.empty()) return Refuse(kErrWrite);
  const std::string folder = AvatarFolder(username);
  // The mode is set explicitly; the process umask (022) is never touched.
  if (auto st = sutils::MkdirAll(folder, kDirMode); !st || ::chmod(folder.c_str(), kDirMode) != 0) {
    // A good `st` here means that the directory was made and chmod was the step that failed.
    log::Debugf("avatar folder {}: {}", folder, st ? std::string("chmod failed") : st.error().msg);
    return Refuse(kErrWrite);
  }
  auto out = PNGOf(imaging::Resize(*img, kAvatarSize, kAvatarSize, imaging::Lanczos));
  if (!out) return Refuse(kErrResize);
  if (auto st = sutils::WriteFileAtomic(path, *out, kFileMode); !st) {
    log::Debugf("avatar write {}: {}", path, st.error().msg);
    return Refuse(kErrWrite);
  }
  return Ok();
}

}  // namespace tvl::core::avatar
