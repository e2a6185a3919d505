// The SSH server of the "sftp" share type: password logins only, one channel type
// ("session") and one request on it (the "sftp" subsystem); every other channel type,
// channel request (shell, exec, pty, env, ...) and global request (port forwarding) is
// refused. Each login is confined to the host folder its login check hands back.
//
//   SftpServer srv({.host = "127.0.0.1", .port = 0, .host_key = RootPath(kKeyFile),
//                   .check = [&](auto& user, auto& pw) { return table.Check(user, pw); }});
//   if (auto st = srv.Start(); !st) log::Errorf("{}", st.error().msg);
//   srv.Port();  // the port bound
//
// Transport: libssh (its server side and its SFTP server calls). The listener runs on
// a thread of its own; every connection on a thread of the server's own (never the web
// server's), at most `max_connections` at once: further connections are closed at once.
// After a failed accept the listener pauses (10 ms, doubling up to 1 s) before it
// accepts again, so a full descriptor table does not spin a core.
//
// Failed logins are limited per login name and source address (AttemptLimiter: five a
// round, then locked for a minute, each further lock five times longer, at most a
// day); a locked key is refused before the password is looked at, and a right password
// ends the round. The offered password appears in no error text and no log line.
//
// Start once; Stop ends the listener and every connection and waits for their threads.
// Thread-safe: Port and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/pkg/stratafs/share/attempts.h"

namespace tvl::core::fsshare {

// What a successful login carries: the login name and the host folder it is confined to.
struct SftpPermissions {
  std::string user;
  std::string path;  // the host path of the login's folder (sandbox root included)
};

// Checks a login name and password; an error refuses the login.
using SftpLoginCheck = std::function<Result<SftpPermissions>(const std::string& user, const std::string& password)>;

struct SftpServerOptions {
  std::string host;  // "" = every interface
  int port = 2022;   // 0 = any free port (tests)
  std::string host_key;  // host path of the PEM private key
  SftpLoginCheck check;
  size_t max_connections = 64;
  // How long a client may take from connecting to having opened its SFTP session.
  std::chrono::seconds login_grace{60};
  // The clock of the attempt limits, in milliseconds. Unset: the steady clock.
  std::function<int64_t()> now_ms;
};

class SftpServer {
 public:
  explicit SftpServer(SftpServerOptions opts);
  ~SftpServer();
  SftpServer(const SftpServer&) = delete;
  SftpServer& operator=(const SftpServer&) = delete;

  // Loads the host key and binds the listener; then accepts on a thread of its own.
  // Errors: the key cannot be read or parsed, the address does not bind.
  Status Start();
  // Ends accepting and every open connection; waits for their threads.
  void Stop();
  int Port() const { return port_.load(); }

  // The login check with the attempt limits, as a connection from `source` runs it.
  Result<SftpPermissions> Login(const std::string& user, const std::string& password, const std::string& source);

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd, std::string source);

  SftpServerOptions opts_;
  std::unique_ptr<Impl> impl_;
  stratafs::sfsshare::AttemptLimiter limiter_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mu_;  // guards the connection set and counts
  std::set<int> conn_fds_;
  size_t running_ = 0;
  std::condition_variable_any idle_;
};

}  // namespace tvl::core::fsshare
