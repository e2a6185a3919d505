/*
 * Decides whether an address may be fetched and opens folders and files below a pool root without
 * leaving it. CheckURI takes the host from SplitURI, resolves it and compares every result with
 * the appliance's addresses. MakeDirBeneath and ReadBeneath share OpenDirBeneath, which walks the
 * path one descriptor at a time so that a link in the path stops the walk. No state is kept
 * between calls.
 */
#include "core/modules/tvlcore/cmd/downloader/guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/sutils/owned_fd.h"

namespace tvl::core::downloader {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    // Empty components are dropped, so "/a//b/" gives "a" and "b", and "" gives none, which means
    // the root.
    if (j > i) out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using Fd = sutils::OwnedFd;

// The folder `rel` below root as an open descriptor (-1 and errno on failure); makes
// missing components when `make`.
int OpenDirBeneath(const std::string& root, const std::vector<std::string>& parts, bool make) {
  // The root itself may be reached through a link; the no-link rule starts with the first
  // component below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (const auto& p : parts) {
    // A ".." is a real directory entry and not a link, so O_NOFOLLOW would let it climb out of the
    // root.
    if (p == "." || p == "..") {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    // EEXIST is no failure yet: the entry may be the wanted folder. If it is a file or a link, the
    // openat below fails.
    if (make && ::mkdirat(fd, p.c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    // Opening relative to the parent's descriptor ties the step to the folder already checked,
    // even if its path is renamed or replaced meanwhile.
    int next = ::openat(fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  // The caller owns this descriptor and must close it; with no components it is the root.
  return fd;
}

}  // namespace

bool AllowedScheme(std::string_view scheme) {
  const std::string s = Lower(scheme);
  return s == "http" || s == "https" || s == "ftp" || s == "sftp" || s == "magnet";
}

Result<URIParts> SplitURI(std::string_view uri) {
  URIParts out;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err("uri without scheme");
  out.scheme = Lower(uri.substr(0, colon));
  for (char c : out.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Err("bad scheme");
  if (out.scheme == "magnet") return out;
  if (uri.substr(colon, 3) != "://") return Err("uri without authority");
  std::string_view rest = uri.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons, so it must be taken from its brackets before the port is cut
  // at a colon.
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Err("bad host");
    out.host = std::string(rest.substr(1, close - 1));
  } else {
    out.host = std::string(rest.substr(0, rest.find(':')));
  }
  // Percent-encoded or blank hosts are not names a resolver would take as given.
  if (out.host.empty() || out.host.find_first_of("% \t\\") != std::string::npos) return Err("bad host");
  return out;
}

Status CheckURI(std::string_view uri) {
  auto parts = SplitURI(uri);
  if (!parts) return std::unexpected(parts.error());
  if (!AllowedScheme(parts->scheme)) return Err("scheme not allowed: " + parts->scheme);
  if (parts->scheme == "magnet") return Ok();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(parts->host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr)
    return Err("host does not resolve: " + parts->host);
  const auto local = LocalAddresses();
  bool own = false;
  // One own address among several is enough to refuse the host.
  for (addrinfo* r = res; r && !own; r = r->ai_next) {
    own = IsApplianceAddress(sutils::NumericAddress(r->ai_addr), local);
  }
  ::freeaddrinfo(res);
  if (own) return Err("host is the appliance itself: " + parts->host);
  return Ok();
}

Status MakeDirBeneath(const std::string& root, const std::string& rel) {
  Fd fd(OpenDirBeneath(root, Components(rel), true));
  if (fd.fd < 0) return Err("folder " + rel + ": " + std::strerror(errno));
  return Ok();
}

BeneathRead ReadBeneath(const std::string& root, const std::string& rel, size_t limit) {
  BeneathRead out;
  auto parts = Components(rel);
  if (parts.empty()) {
    out.fail = BeneathRead::kOpen;
    return out;
  }
  const std::string name = parts.back();
  parts.pop_back();
  Fd dir(OpenDirBeneath(root, parts, false));
  // The last component was taken off before the walk, so its dots have to be tested here.
  if (dir.fd < 0 || name == "." || name == "..") {
    out.fail = BeneathRead::kOpen;
    return out;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test then
  // turns it away, as it does a folder.
  Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.fail = BeneathRead::kOpen;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      out.fail = BeneathRead::kRead;
      return out;
    }
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows meanwhile stays bounded. Exactly limit
    // bytes pass.
    if (out.data.size() + static_cast<size_t>(n) > limit) {
      out.fail = BeneathRead::kTooLarge;
      out.data.clear();
      return out;
    }
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tvl::core::downloader
