/*
 * Reads and writes whole files with plain system calls, trims text and creates folder chains.
 * Failures come back as the path and the system's error text. The two writers share one loop and
 * differ in what a reader may see meanwhile: WriteFile empties the file and fills it in place,
 * WriteFileAtomic swaps in a finished one.
 */
#include "common/sutils/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tvl::sutils {
namespace {

Error SysErr(const std::string& path, int err) { return Error(fmt::format("{}: {}", path, std::strerror(err))); }

// write may take only part of the data, so the rest is offered again until none is left; an
// interrupted call is repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysErr(path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string_view TrimSpace(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  // A first kept character exists here, so the search from the end succeeds too: for "  ab " b is
  // 2, the last is 3 and the length 2.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysErr(path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(SysErr(path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(SysErr(path, errno));
  Status s = WriteAll(fd, data, path);
  // A close error is reported only when the writes succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && s) return std::unexpected(SysErr(path, errno));
  return s;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::string tmp = fmt::format("{}.tmp-{:016x}", path, rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SysErr(tmp, errno));
  Status s = WriteAll(fd, data, tmp);
  // fchmod sets the exact mode, which open would have reduced by the umask; until then only the
  // owner has access.
  if (s && ::fchmod(fd, mode) != 0) s = std::unexpected(SysErr(tmp, errno));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content. After a failure the remaining steps are skipped, except closing and
  // removing the temporary file.
  if (s && ::fsync(fd) != 0) s = std::unexpected(SysErr(tmp, errno));
  if (::close(fd) != 0 && s) s = std::unexpected(SysErr(tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = std::unexpected(SysErr(path, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

// Makes each prefix in turn: "/a/b" gives "" (skipped), "/a" and "/a/b". Folders that exist keep
// their mode.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(SysErr(cur, errno));
  }
  // EEXIST is also what mkdir reports for a plain file, so the last path is checked to be a
  // folder.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysErr(path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysErr(path, ENOTDIR));
  return Ok();
}

}  // namespace tvl::sutils
