/*
 * Runs a password-only SSH listener and carries each admitted socket to an SFTP session in one
 * folder. Start loads the host key, binds and launches AcceptLoop, which hands the sockets it
 * admits to Serve, one thread per connection. Serve does the key exchange and then polls libssh,
 * whose callbacks fill one Conn in a fixed order: password, session channel, subsystem. Only then
 * does ServeSftp take over. The threads share running_ and conn_fds_ under mu_; Stop uses both to
 * cut the sockets and wait for the last thread.
 */
#include "core/modules/tvlcore/internal/application/fs-share/sftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp_handler.h"

namespace tvl::core::fsshare {

namespace {

void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string PeerAddress(const sockaddr_storage& ss) {
  // Zeroed, so an address of another family gives an empty string. The port is left out, so
  // reconnecting from a new port keeps the same limiter key.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// One connection's state, reached by libssh's callbacks.
struct Conn {
  SftpServer* srv = nullptr;
  std::string source;
  // Empty until a password is accepted; OnOpenSession refuses channels while it is.
  std::optional<SftpPermissions> perms;
  ssh_channel channel = nullptr;
  bool sftp = false;
  ssh_channel_callbacks_struct ccb{};
};

int OnPassword(ssh_session, const char* user, const char* password, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  // After one success further attempts are denied, so the folder cannot change within a
  // connection.
  if (c->perms) return SSH_AUTH_DENIED;
  auto r = c->srv->Login(user ? user : "", password ? password : "", c->source);
  if (!r) {
    log::Debugf("SFTP 登录被拒绝 ({}): {}", c->source, r.error().msg);
    return SSH_AUTH_DENIED;
  }
  c->perms = std::move(*r);
  return SSH_AUTH_SUCCESS;
}

int OnSubsystem(ssh_session, ssh_channel ch, const char* name, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  // For libssh 1 refuses the request and 0 grants it; a second "sftp" request on the channel is
  // refused too.
  if (ch != c->channel || c->sftp || name == nullptr || std::string_view(name) != "sftp") return 1;
  c->sftp = true;
  return 0;
}

// Every other channel request: refused (those without a callback here, X11 and agent
// forwarding among them, get libssh's refusal).
int DenyPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 1; }
int DenyShell(ssh_session, ssh_channel, void*) { return 1; }
int DenyExec(ssh_session, ssh_channel, const char*, void*) { return 1; }
int DenyEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return 1; }

ssh_channel OnOpenSession(ssh_session session, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  // One session channel a connection, and only once logged in.
  if (!c->perms || c->channel != nullptr) return nullptr;
  c->channel = ssh_channel_new(session);
  if (c->channel == nullptr) {
    log::Debugf("could not accept channel: {}", ssh_get_error(session));
    return nullptr;
  }
  // Records the struct's size, by which libssh tells which callbacks exist. libssh keeps the
  // pointer and makes no copy, hence a member of Conn and not a local.
  ssh_callbacks_init(&c->ccb);
  c->ccb.userdata = c;
  c->ccb.channel_subsystem_request_function = OnSubsystem;
  c->ccb.channel_pty_request_function = DenyPty;
  c->ccb.channel_shell_request_function = DenyShell;
  c->ccb.channel_exec_request_function = DenyExec;
  c->ccb.channel_env_request_function = DenyEnv;
  ssh_set_channel_callbacks(c->channel, &c->ccb);
  return c->channel;
}

// Everything that no callback takes (other channel types, global requests such as
// port forwarding, other authentication methods): libssh's refusal.
int OnMessage(ssh_session, ssh_message, void*) { return 1; }

}  // namespace

struct SftpServer::Impl {
  ssh_bind bind = nullptr;
  // Runs after ~SftpServer has called Stop, when no connection thread still uses the bind object.
  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
  }
};

SftpServer::SftpServer(SftpServerOptions opts)
    : opts_(std::move(opts)),
      impl_(std::make_unique<Impl>()),
      limiter_(stratafs::sfsshare::AttemptLimiter::Policy{}, opts_.now_ms ? opts_.now_ms : SteadyMs) {}

SftpServer::~SftpServer() { Stop(); }

Result<SftpPermissions> SftpServer::Login(const std::string& user, const std::string& password,
                                          const std::string& source) {
  // Failures count against the pair, so a lock earned from one source leaves the same name usable
  // from another.
  const std::string key = user + "\n" + source;
  if (int64_t ms = limiter_.LockedFor(key); ms > 0) {
    // Rounds up, so a short rest never shows as 0: 1 ms gives 1 s, 1000 ms gives 1 s, 1001 ms
    // gives 2 s.
    return Err(fmt::format("too many failed logins for {:?}: locked for {} s", user, (ms + 999) / 1000));
  }
  // With no check set every login fails, and still counts as a failed attempt.
  auto r = opts_.check ? opts_.check(user, password) : Result<SftpPermissions>(Err("no login check"));
  if (r) {
    limiter_.Succeed(key);
  } else {
    limiter_.Fail(key);
  }
  return r;
}

Status SftpServer::Start() {
  InitLibssh();
  ssh_key key = nullptr;
  // Tested first because the import below reports only failure, while errno tells a missing file
  // from a forbidden one.
  if (::access(opts_.host_key.c_str(), R_OK) != 0) {
    return Err(fmt::format("host key {}: {}", opts_.host_key, std::strerror(errno)));
  }
  if (ssh_pki_import_privkey_file(opts_.host_key.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return Err(fmt::format("host key {}: not a private key", opts_.host_key));
  }
  impl_->bind = ssh_bind_new();
  if (impl_->bind == nullptr) {
    ssh_key_free(key);
    return Err("ssh_bind_new failed");
  }
  bool no = false;
  ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  // On success the bind object owns the key and ssh_bind_free releases it; on failure it is still
  // ours to free.
  if (ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return Err(fmt::format("host key {}: {}", opts_.host_key, ssh_get_error(impl_->bind)));
  }

  // The listener: our own socket, so that it never crosses an exec.
  addrinfo hints{};
  // An empty host listens on the IPv4 wildcard only; otherwise the family follows the literal.
  // AI_NUMERICHOST rules out name lookups, so a host name fails here.
  hints.ai_family = opts_.host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  std::string host = opts_.host;
  // An IPv6 literal may come in brackets, which getaddrinfo does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opts_.port);
  if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); e != 0) {
    return Err(fmt::format("listen {}:{}: {}", opts_.host, opts_.port, ::gai_strerror(e)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Err(fmt::format("listen: {}", std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since the two clean-up calls may overwrite errno.
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return Err(fmt::format("listen {}:{}: {}", opts_.host, opts_.port, std::strerror(e)));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket because with port 0 the kernel picks the number.
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Err(fmt::format("pipe: {}", std::strerror(errno)));
  }
  listen_fd_ = fd;
  // Started last: the loop reads listen_fd_ and wake_ without a lock, so both must be set before
  // the thread exists.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

void SftpServer::Stop() {
  // Only the first call tears down, so the destructor does nothing more after an explicit Stop.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  // Joined before the set is walked, so no new connection can be added behind the shutdown below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lk(mu_);
    // Shutdown wakes threads blocked on the socket but leaves the descriptor open, as its session
    // still owns and closes it.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // The wait releases mu_, which finishing connections need to leave the set and lower running_.
    idle_.wait(lk, [this] { return running_ == 0; });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
}

void SftpServer::AcceptLoop() {
  using namespace std::chrono_literals;
  auto pause = 10ms;
  while (!stopping_) {
    // The wake byte is never read, so the pipe stays readable and a later poll on it returns at
    // once too.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_ || (fds[1].revents & POLLIN)) break;
    // Also covers a poll cut short by a signal: revents is then still zero and the loop polls
    // again.
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait (growing) before accepting again.
      log::Debugf("SFTP accept: {}", std::strerror(errno));
      // Sleeps on the wake pipe so that Stop ends the pause early. The pauses run 10, 20, 40 ms
      // and so on to 640, then stay at 1000.
      pollfd w{wake_[0], POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(pause.count()));
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = 10ms;
    // Replies are small and many: they leave at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string source = PeerAddress(ss);
    {
      std::lock_guard lk(mu_);
      if (running_ >= opts_.max_connections) {
        log::Debugf("SFTP: too many connections, {} refused", source);
        ::close(fd);
        continue;
      }
      // Counted and registered before the thread starts, so Stop cannot miss a connection that was
      // accepted but has not run yet.
      ++running_;
      conn_fds_.insert(fd);
    }
    concurrent::SafeGo([this, fd, source = std::move(source)] {
      struct Done {
        SftpServer* s;
        // Runs on every way out of Serve. Notifying under mu_ keeps Stop from returning, and the
        // server from being destroyed, while idle_ is still in use here.
        ~Done() {
          std::lock_guard lk(s->mu_);
          --s->running_;
          s->idle_.notify_all();
        }
      } done{this};
      Serve(fd, source);
    });
  }
}

void SftpServer::Serve(int fd, std::string source) {
  ssh_session session = ssh_new();
  // Must run before the descriptor is closed: the kernel may reuse the number at once, and Stop
  // would then shut down an unrelated file.
  auto forget = [&] {
    std::lock_guard lk(mu_);
    conn_fds_.erase(fd);
  };
  if (session == nullptr) {
    forget();
    ::close(fd);
    return;
  }
  // The descriptor belongs to the session from here on; ssh_free closes it.
  struct Free {
    ssh_session s;
    std::function<void()> forget;
    ~Free() {
      forget();
      ssh_disconnect(s);
      ssh_free(s);
    }
  } guard{session, forget};
  bool no = false;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  long timeout = static_cast<long>(opts_.login_grace.count());
  // Bounds libssh's blocking calls, the key exchange among them, so a silent client cannot hold
  // the thread there for good.
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_bind_accept_fd(impl_->bind, session, fd) != SSH_OK) {
    log::Debugf("failed to handshake: {}", ssh_get_error(impl_->bind));
    return;
  }
  Conn conn;
  conn.srv = this;
  conn.source = source;
  ssh_server_callbacks_struct cb{};
  ssh_callbacks_init(&cb);
  cb.userdata = &conn;
  cb.auth_password_function = OnPassword;
  cb.channel_open_request_session_function = OnOpenSession;
  ssh_set_server_callbacks(session, &cb);
  ssh_set_message_callback(session, OnMessage, &conn);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    log::Debugf("failed to handshake: {}", ssh_get_error(session));
    return;
  }
  const char* banner = ssh_get_clientbanner(session);
  log::Debugf("new SSH connection from {} ({})", source, banner ? banner : "");

  // Log in and open the SFTP session within the grace time.
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session);
  const auto deadline = std::chrono::steady_clock::now() + opts_.login_grace;
  while (!conn.sftp && !stopping_ && std::chrono::steady_clock::now() < deadline) {
    // The callbacks run inside this call, on this thread, so Conn needs no lock. The 200 ms slice
    // bounds how late a stop or the deadline is noticed.
    if (ssh_event_dopoll(ev, 200) == SSH_ERROR) break;
    if (!ssh_is_connected(session)) break;
  }
  ssh_event_remove_session(ev, session);
  ssh_event_free(ev);
  // The loop also ends on timeout, error, disconnect and stop, so its end alone does not prove a
  // login.
  if (!conn.sftp || conn.channel == nullptr || !conn.perms) return;

  // The SFTP session.
  const std::string& user = conn.perms->user;
  if (conn.perms->path.empty()) {
    log::Errorf("no root directory found for user '{}'", user);
    ssh_channel_close(conn.channel);
    return;
  }
  struct stat st {};
  // stat follows links, so a link to a folder passes. The check uses the path mapped by RootPath,
  // while the handler gets it as stored.
  if (::stat(sutils::RootPath(conn.perms->path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log::Errorf("root directory '{}' does not exist", conn.perms->path);
    ssh_channel_close(conn.channel);
    return;
  }
  RootHandler handler(conn.perms->path);
  std::string err;
  // Blocks until the session ends; a Stop reaches it through the shut-down socket.
  switch (ServeSftp(session, conn.channel, handler, err)) {
    case SftpEnd::kClean: log::Errorf("SFTP server exited cleanly for user '{}'", user); break;
    case SftpEnd::kDisconnected: log::Errorf("SFTP client disconnected for user '{}'", user); break;
    case SftpEnd::kError: log::Errorf("SFTP server completed with error: {}", err); break;
  }
  // Close our side and let the client end the connection itself (a disconnect of
  // ours before its close reads as a lost connection there), for at most two seconds.
  if (!ssh_channel_is_closed(conn.channel)) {
    ssh_channel_send_eof(conn.channel);
    ssh_channel_close(conn.channel);
  }
  ssh_event close_ev = ssh_event_new();
  ssh_event_add_session(close_ev, session);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       !stopping_ && ssh_is_connected(session) && std::chrono::steady_clock::now() < end;) {
    if (ssh_event_dopoll(close_ev, 100) == SSH_ERROR) break;
  }
  ssh_event_remove_session(close_ev, session);
  ssh_event_free(close_ev);
}

}  // namespace tvl::core::fsshare
