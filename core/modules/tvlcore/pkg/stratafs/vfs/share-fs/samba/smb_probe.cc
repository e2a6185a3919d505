#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/smb_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libsmbclient.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tvl::stratafs::samba {
namespace {

struct Creds {
  std::string user, password;
};

// libsmbclient calls this when it needs a login; the Creds are the user data that NewContext set.
// snprintf cuts a value too long for its buffer and still ends it with a null.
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
    // At least 1 ms, since a negative timeout would make poll wait without end.
    int ms = static_cast<int>(std::max<int64_t>(1, limit.count()));
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    // n is 0 when the limit ran out. A refused connect wakes poll too, so SO_ERROR decides:
    // ECONNREFUSED there leaves ok false.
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
  // Tries the addresses in the resolver's order, IPv4 and IPv6 alike, and stops at the first that
  // connects.
  for (const addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = ConnectOne(ai, limit);
  ::freeaddrinfo(res);
  return ok;
}

namespace {

// libsmbclient's set-up is not re-entrant: one session at a time in the process.
std::mutex& SessionMu() {
  static auto* mu = new std::mutex();  // kept until exit
  return *mu;
}

// A client context for one account (its credentials must outlive it), or null.
SMBCCTX* NewContext(const Creds& creds, std::chrono::milliseconds limit) {
  SMBCCTX* ctx = smbc_new_context();
  if (!ctx) return nullptr;
  smbc_setDebug(ctx, 0);
  smbc_setOptionUserData(ctx, const_cast<Creds*>(&creds));
  smbc_setFunctionAuthDataWithContext(ctx, Auth);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 1);
  // Otherwise a refused account could be let in as anonymous, and a wrong password would read as a
  // good login.
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  smbc_setOptionUseCCache(ctx, 0);
  // The lower end keeps SMB1 out of the negotiation.
  smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
  smbc_setTimeout(ctx, static_cast<int>(std::max<int64_t>(1, limit.count())));
  smbc_setPort(ctx, kSMBPort);
  if (!smbc_init_context(ctx)) {
    smbc_free_context(ctx, 1);
    return nullptr;
  }
  return ctx;
}

}  // namespace

bool ProbeSMB(const std::string& host, const std::string& user, const std::string& password,
              const std::string& share, std::chrono::milliseconds limit) {
  try {
    if (!ConnectsWithin(host, kSMBPort, limit)) return false;
    std::lock_guard lk(SessionMu());
    // The context keeps a pointer to this, so it has to stay in scope until smbc_free_context has
    // run.
    Creds creds{user, password};
    SMBCCTX* ctx = NewContext(creds, limit);
    if (!ctx) return false;
    const std::string url = "smb://" + host + "/" + share;
    // Opening the share's root takes a connection, a login and an existing share, so one non-null
    // handle answers for all three.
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

Result<std::vector<std::string>> ListShares(const std::string& host, const std::string& user,
                                            const std::string& password, std::chrono::milliseconds limit) {
  if (!ConnectsWithin(host, kSMBPort, limit)) return Err("connect " + host + ":" + std::to_string(kSMBPort) + ": no answer");
  std::lock_guard lk(SessionMu());
  Creds creds{user, password};
  SMBCCTX* ctx = NewContext(creds, limit);
  if (!ctx) return Err("smb share list failed: client set-up");
  const std::string url = "smb://" + host + "/";
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (!dir) {
    // Saved first, because freeing the context may overwrite errno.
    const int e = errno;
    smbc_free_context(ctx, 1);
    if (e == EACCES || e == EPERM) return Err("smb logon failed: " + std::string(std::strerror(e)));
    return Err("smb share list failed: " + std::string(std::strerror(e)));
  }
  std::vector<std::string> names;
  while (const smbc_dirent* d = smbc_getFunctionReaddir(ctx)(ctx, dir)) {
    std::string name(d->name);
    if (name.find("IPC") == std::string::npos) names.push_back(std::move(name));
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  smbc_free_context(ctx, 1);
  return names;
}

}  // namespace tvl::stratafs::samba
