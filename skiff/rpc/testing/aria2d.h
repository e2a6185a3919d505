// Test fixtures of the download client: the real aria2 daemon on a free loopback port
// with a secret, and a small loopback HTTP file server to download from.
//
//   auto d = Aria2Daemon::Start(dir, "0123456789abcdef0123");   // nullptr: not installed
//   FileServer files;                                              // 127.0.0.1:<files.port()>
//   files.Put("/a.bin", std::string(100000, 'x'));
//   files.SetDelay(std::chrono::milliseconds(50));                 // per 16 KiB: slow mode
//
// The daemon runs with DHT, local peer discovery, peer exchange and listening for
// peers off, so nothing of it reaches beyond loopback; it is ended by its pid (SIGTERM,
// then SIGKILL) when the fixture goes. The child gets no descriptor of the test but its
// log file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sutils/testing/ports.h"

namespace tvl::skiff::rpc::testing {

inline bool Aria2Installed() { return ::access("/usr/bin/aria2c", X_OK) == 0; }

// The flags that keep a daemon of the tests to loopback.
inline std::vector<std::string> QuietFlags() {
  return {"--interface=127.0.0.1", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
          "--enable-peer-exchange=false", "--bt-tracker-connect-timeout=1"};
}

class Aria2Daemon {
 public:
  // Starts aria2c with its session and log in `dir`; nullptr when it is not installed
  // or did not listen within 10 s. `port` 0 picks a free one.
  static std::unique_ptr<Aria2Daemon> Start(const std::string& dir, const std::string& secret, int port = 0,
                                            std::vector<std::string> extra = {}) {
    if (!Aria2Installed()) return nullptr;
    std::unique_ptr<Aria2Daemon> d(new Aria2Daemon);
    d->dir_ = dir;
    d->secret_ = secret;
    d->port_ = port ? port : sutils::testing::FreeServerPort();
    d->extra_ = std::move(extra);
    if (!d->Spawn()) return nullptr;
    return d;
  }
  ~Aria2Daemon() { Stop(); }

  int port() const { return port_; }
  const std::string& secret() const { return secret_; }
  std::string WsURL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/jsonrpc"; }
  std::string HttpURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jsonrpc"; }
  pid_t pid() const { return pid_; }

  // Ends the daemon (SIGTERM, SIGKILL after 5 s) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Stops and starts it again on the same port with the same session.
  bool Restart() {
    Stop();
    return Spawn();
  }

 private:
  Aria2Daemon() = default;

  bool Spawn() {
    std::filesystem::create_directories(dir_);
    const std::string session = dir_ + "/aria2.session";
    if (!std::filesystem::exists(session)) ::close(::open(session.c_str(), O_WRONLY | O_CREAT, 0600));
    std::vector<std::string> args = {"aria2c",
                                     "--no-conf=true",
                                     "--enable-rpc=true",
                                     "--rpc-listen-all=false",
                                     "--rpc-listen-port=" + std::to_string(port_),
                                     "--rpc-secret=" + secret_,
                                     "--dir=" + dir_ + "/downloads",
                                     "--input-file=" + session,
                                     "--save-session=" + session,
                                     "--save-session-interval=1",
                                     "--max-download-result=5000",
                                     "--daemon=false",
                                     "--console-log-level=warn"};
    for (auto& f : QuietFlags()) args.push_back(f);
    for (auto& f : extra_) args.push_back(f);
    const std::string log = dir_ + "/aria2.log";
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::close_range(3, ~0u, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/aria2c", argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      if (!sutils::testing::PortFree(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }

  std::string dir_, secret_;
  int port_ = 0;
  std::vector<std::string> extra_;
  pid_t pid_ = 0;
};

// A loopback HTTP/1.1 server of fixed files (GET and HEAD, "Range: bytes=N-" and
// "bytes=N-M"), one thread per connection, each answer on a connection of its own.
class FileServer {
 public:
  explicit FileServer(const std::string& address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    host_ = address;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FileServer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) ::close(fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  void Put(const std::string& path, std::string body, std::string type = "application/octet-stream") {
    std::lock_guard lk(mu_);
    files_[path] = {std::move(body), std::move(type)};
  }
  // The pause after each 16 KiB of a body (0: none).
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  int Requests() const { return requests_; }

 private:
  struct File {
    std::string body, type;
  };

  void Accept() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    ++requests_;
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string method = sp1 == std::string::npos ? "" : head.substr(0, sp1);
    std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    File f;
    bool found = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = files_.find(path); it != files_.end()) {
        f = it->second;
        found = true;
      }
    }
    std::string out;
    if (!found) {
      out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      WriteAll(c, out.data(), out.size());
      ::close(c);
      return;
    }
    size_t from = 0, to = f.body.empty() ? 0 : f.body.size() - 1;
    bool ranged = false;
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto r = lower.find("\r\nrange: bytes="); r != std::string::npos) {
      size_t p = r + 15;
      from = std::strtoull(head.c_str() + p, nullptr, 10);
      auto dash = head.find('-', p);
      if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(head[dash + 1])))
        to = std::min<size_t>(to, std::strtoull(head.c_str() + dash + 1, nullptr, 10));
      ranged = true;
    }
    if (ranged && from >= f.body.size()) {
      out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      WriteAll(c, out.data(), out.size());
      ::close(c);
      return;
    }
    size_t len = f.body.empty() ? 0 : to - from + 1;
    out = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: " + f.type + "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(len) + "\r\n";
    if (ranged)
      out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
             std::to_string(f.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!WriteAll(c, out.data(), out.size()) || method == "HEAD") {
      ::close(c);
      return;
    }
    for (size_t off = 0; off < len && !stop_;) {
      size_t n = std::min<size_t>(16384, len - off);
      if (!WriteAll(c, f.body.data() + from + off, n)) break;
      off += n;
      if (int d = delay_ms_; d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace tvl::skiff::rpc::testing
