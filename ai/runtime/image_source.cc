#include "ai/runtime/image_source.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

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

// The size a file's header states, for the formats whose header is read here.
struct HeaderSize {
  enum Format { Other, Jpeg, Png } format = Other;
  int width = 0, height = 0;
  bool known() const { return format != Other && width > 0 && height > 0; }
};

bool ReadAt(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got, n -= static_cast<std::size_t>(got), offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

unsigned Be16(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }
std::uint32_t Be32(const unsigned char* p) { return (std::uint32_t{Be16(p)} << 16) | Be16(p + 2); }

HeaderSize ReadHeaderSize(int fd) {
  HeaderSize h;
  unsigned char b[24];
  if (!ReadAt(fd, 0, b, 2)) return h;
  if (b[0] == 0xFF && b[1] == 0xD8) {
    // JPEG: walk the segments up to the first frame header (SOF0..SOF15 but DHT,
    // JPG and DAC), which holds the height and the width.
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
      if (!ReadAt(fd, at, b, 2)) return h;
      if (b[0] != 0xFF) return h;
      const unsigned marker = b[1];
      if (marker == 0xFF) {  // fill byte
        ++at;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
        at += 2;
        continue;
      }
      if (marker == 0xD9 || marker == 0xDA) return h;  // end, or scan data before a frame
      if (!ReadAt(fd, at + 2, b, 2)) return h;
      const unsigned length = Be16(b);
      if (length < 2) return h;
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        if (!ReadAt(fd, at + 4, b, 5)) return h;
        h.format = HeaderSize::Jpeg;
        h.height = static_cast<int>(Be16(b + 1));
        h.width = static_cast<int>(Be16(b + 3));
        return h;
      }
      at += 2 + length;
    }
    return h;
  }
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (ReadAt(fd, 0, b, 24) && std::memcmp(b, kPng, 8) == 0 && std::memcmp(b + 12, "IHDR", 4) == 0) {
    const std::uint32_t w = Be32(b + 16), ht = Be32(b + 20);
    if (w > 0 && ht > 0 && w <= 0x7FFFFFFF && ht <= 0x7FFFFFFF) {
      h.format = HeaderSize::Png;
      h.width = static_cast<int>(w);
      h.height = static_cast<int>(ht);
    }
  }
  return h;
}

}  // namespace

std::expected<cv::Mat, ImageReadError> ReadImage(const std::string& path) {
  auto decoded = ReadImage(path, ReadSize{INT_MAX, INT_MAX});  // never reduced
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->image);
}

int JpegReduction(int width, int height, const ReadSize& need) {
  const int short_side = std::min(width, height), long_side = std::max(width, height);
  for (int r : {8, 4, 2}) {
    // libjpeg rounds a scaled side up.
    if ((short_side + r - 1) / r >= need.min_short_side && (long_side + r - 1) / r >= need.min_long_side) return r;
  }
  return 1;
}

std::expected<DecodedImage, ImageReadError> ReadImage(const std::string& path, const ReadSize& need) {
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
    if (st.st_size == 0) return std::unexpected(E{E::Unreadable, path + ": empty file"});

    // Refuse an image beyond the pixel limit before anything is allocated for it.
    const HeaderSize header = ReadHeaderSize(file.fd);
    if (header.known() && static_cast<std::int64_t>(header.width) * header.height > s.max_image_pixels) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}x{} pixels, more than {}", path, header.width,
                                                          header.height, s.max_image_pixels)});
    }
    int reduction = header.format == HeaderSize::Jpeg && header.known()
                        ? JpegReduction(header.width, header.height, need)
                        : 1;
    // The decoder reads the file it was given as the opened descriptor: it streams
    // the file instead of holding a copy of its bytes beside the pixels.
    const std::string source = fmt::format("/proc/self/fd/{}", file.fd);
    const int flags = reduction == 8   ? cv::IMREAD_REDUCED_COLOR_8
                      : reduction == 4 ? cv::IMREAD_REDUCED_COLOR_4
                      : reduction == 2 ? cv::IMREAD_REDUCED_COLOR_2
                                       : cv::IMREAD_COLOR;
    DecodedImage out;
    try {
      out.image = cv::imread(source, flags);
    } catch (const cv::Exception& e) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}", path, e.what())});
    }
    if (out.image.empty()) return std::unexpected(E{E::Unreadable, path + ": not a readable image"});
    out.full = out.image.size();
    if (reduction > 1) {
      // The file's orientation may have turned the picture: the full size is the
      // header's size in the turn that matches the decoded image.
      auto fits = [&](int w, int h) {
        return std::abs((w + reduction - 1) / reduction - out.image.cols) <= 1 &&
               std::abs((h + reduction - 1) / reduction - out.image.rows) <= 1;
      };
      out.full = fits(header.width, header.height) || !fits(header.height, header.width)
                     ? cv::Size(header.width, header.height)
                     : cv::Size(header.height, header.width);
    }
    if (static_cast<std::int64_t>(out.full.width) * out.full.height > s.max_image_pixels) {
      return std::unexpected(E{E::Unreadable, fmt::format("{}: {}x{} pixels, more than {}", path, out.full.width,
                                                          out.full.height, s.max_image_pixels)});
    }
    return out;
  }
  return std::unexpected(E{E::OutsidePools, "path is not below a pool root: " + path});
}

grpc::Status ImageReadStatus(const ImageReadError& error) {
  log(WARN, "image refused: %s", error.detail.c_str());
  if (error.kind == ImageReadError::OutsidePools) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kImageOutsidePools);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kImageReadError);
}

}  // namespace tvl::ai
