/*
 * Implements the helpers on POSIX calls and the standard library. The directory and file tests
 * report no reason for a failure, while the port helper returns the system's error text. The
 * buffer pool is the only state kept between calls, and a mutex guards it.
 */
#include "core/internal/utils/utils.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tvl::core::utils {

void RawEnsureDirExist(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  for (const auto& p : paths) {
    std::error_code ec;
    if (RawFileExists(p)) continue;
    // An existing directory gets here too and is left alone. Failures go to ec instead of being
    // thrown, so the remaining paths are still handled.
    fs::create_directories(p, ec);  // 0777 & ~umask: 0755 under the umask 022
  }
}

bool RawFileExists(const std::string& path) {
  struct stat st{};
  // Any failure of stat counts as absent, including a dangling link or a parent that cannot be
  // searched.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string MaskMobile(std::string_view s) {
  if (s.size() <= 4) return std::string(s);
  return std::string(s.size() - 4, '*') + std::string(s.substr(s.size() - 4));
}

std::string MaskEmail(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return std::string(s);
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  std::string masked;
  if (local.size() > 2) {
    // "long.name" has 9 bytes: the first, 7 stars and the last.
    masked = std::string(1, local.front()) + std::string(local.size() - 2, '*') + local.back();
  } else if (local.size() == 2) {
    masked = std::string(1, local.front()) + "*";
  } else {
    masked = std::string(local);
  }
  return masked + "@" + std::string(domain);
}

Result<int> GetFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // The text is built before close, which could overwrite errno.
    std::string e = std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno);
    ::close(fd);
    return Err(e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

CopyBufferPool& CopyBufferPool::Instance() {
  static CopyBufferPool pool;
  return pool;
}

CopyBufferPool::Buffer CopyBufferPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  // Allocated outside the lock. A new buffer is zeroed, but a reused one still holds its former
  // contents.
  return std::make_unique<std::vector<uint8_t>>(kCopyBufferSize);
}

void CopyBufferPool::Put(Buffer b) {
  if (!b || b->size() != kCopyBufferSize) return;
  std::lock_guard lk(mu_);
  // With 256 buffers idle, this one is freed on return.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
}

}  // namespace tvl::core::utils
