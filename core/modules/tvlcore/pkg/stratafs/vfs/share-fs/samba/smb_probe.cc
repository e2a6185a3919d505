#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/smb_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libsmbclient.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tvl::stratafs::samba {
namespace {

struct Creds {
  std::string user, password;
};

void Auth(SMBCCTX* c, const char*, const char*, char*, int, char* un, int unlen, char* pw, int pwlen) {
  auto* cr = static_cast<const Creds*>(smbc_getOptionUserData(c));
  if (!cr) return;
  std::snprintf(un, static_cast<size_t>(unlen), "%s", cr->user.c_str());
  std::snprintf(pw, static_cast<size_t>(pwlen), "%s", cr->password.c_str());
}

bool ConnectOne(const addrinfo* ai, std::chrono::milliseconds limit) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::max<int64_t>(1, limit.count()));
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool ConnectsWithin(const std::string& host, int port, std::chrono::milliseconds limit) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (const addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = ConnectOne(ai, limit);
  ::freeaddrinfo(res);
  return ok;
}

bool ProbeSMB(const std::string& host, const std::string& user, const std::string& password,
              const std::string& share, std::chrono::milliseconds limit) {
  try {
    if (!ConnectsWithin(host, kSMBPort, limit)) return false;
    static std::mutex mu;
    std::lock_guard lk(mu);
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx) return false;
    Creds creds{user, password};
    smbc_setDebug(ctx, 0);
    smbc_setOptionUserData(ctx, &creds);
    smbc_setFunctionAuthDataWithContext(ctx, Auth);
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
    smbc_setTimeout(ctx, static_cast<int>(std::max<int64_t>(1, limit.count())));
    smbc_setPort(ctx, kSMBPort);
    if (!smbc_init_context(ctx)) {
      smbc_free_context(ctx, 1);
      return false;
    }
    const std::string url = "smb://" + host + "/" + share;
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
    const bool ok = dir != nullptr;
    if (dir) smbc_getFunctionClosedir(ctx)(ctx, dir);
    // Frees the context and logs off every connection it still holds.
    smbc_free_context(ctx, 1);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace tvl::stratafs::samba
