/*
 * Reads small files whole and replaces them by writing a temporary file, syncing it and renaming
 * it over the target; a failed step removes the temporary file and leaves the old content in
 * place.
 */
#include "common/sutils/registry_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tvl::sutils {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  // rename works only within one filesystem, hence a temporary name beside the target.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto fail = [&](std::string_view what) {
    // Saved first, as close and unlink may change errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(fmt::format("{} {}: {}", what, path, std::strerror(e)));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // mkostemp creates the file as 0600; fchmod sets the exact mode, untouched by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  // Linux frees the descriptor even when close fails, so fail, which closes it again, is not used
  // here.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(fmt::format("close {}: {}", path, std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
  return Ok();
}

}  // namespace tvl::sutils
