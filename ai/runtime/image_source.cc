#include "ai/runtime/image_source.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "ai/runtime/log.h"
#include "ai/runtime/settings.h"

namespace tvl::ai {
namespace {

namespace fs = std::filesystem;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The part of path below root, or nullopt when path is not below root. Both are
// absolute and lexically normal.
std::optional<fs::path> Below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing slash of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return std::nullopt;  // the root itself is no image
  return rest;
}

}  // namespace

std::expected<cv::Mat, ImageReadError> ReadImage(const std::string& path) {
  using E = ImageReadError;
  const AiSettings& s = Settings();
  if (path.empty() || path[0] != '/') return std::unexpected(E{E::OutsidePools, "path is not absolute: " + path});
  if (path.find('\0') != std::string::npos) return std::unexpected(E{E::Unreadable, "path holds a NUL byte"});
  fs::path want = fs::path(path).lexically_normal();

  for (const std::string& root_text : s.pool_roots) {
    if (root_text.empty() || root_text[0] != '/') continue;
    fs::path root = fs::path(root_text).lexically_normal();
    auto rest = Below(want, root);
    if (!rest) continue;

    Fd dir;
    dir.fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return std::unexpected(E{E::Unreadable, fmt::format("pool root {}: {}", root_text, std::strerror(errno))});
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the call
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    Fd file;
    file.fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, rest->c_str(), &how, sizeof(how)));
    if (file.fd < 0) {
      if (errno == EXDEV) return std::unexpected(E{E::OutsidePools, "path leaves its pool: " + path});
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}", path, std::strerror(errno))});
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(E{E::Unreadable, path + ": not a regular file"});
    }
    if (st.st_size > s.max_image_bytes) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {} bytes, more than {}", path, st.st_size, s.max_image_bytes)});
    }
    std::vector<uchar> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty()) return std::unexpected(E{E::Unreadable, path + ": empty file"});
    cv::Mat img;
    try {
      img = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}", path, e.what())});
    }
    if (img.empty()) return std::unexpected(E{E::Unreadable, path + ": not a readable image"});
    if (static_cast<std::int64_t>(img.rows) * img.cols > s.max_image_pixels) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}x{} pixels, more than {}", path, img.cols, img.rows,
                                                          s.max_image_pixels)});
    }
    return img;
  }
  return std::unexpected(E{E::OutsidePools, "path is not below a pool root: " + path});
}

grpc::Status ImageReadStatus(const ImageReadError& error) {
  log(WARN, "image refused: %s", error.detail.c_str());
  if (error.kind == ImageReadError::OutsidePools) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kImageOutsidePools);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kImageReadError);
}

}  // namespace tvl::ai
