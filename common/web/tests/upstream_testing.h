// Upstreams for the proxy and client tests: a raw loopback listener that
// misbehaves on purpose, and a throw-away certificate authority for TLS upstreams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvl::web::testing {

// A loopback listener whose connections are served by `serve` on one thread each.
class RawUpstream {
 public:
  explicit RawUpstream(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(lfd_, 64);
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lk(mu_);
        if (stopping_) {
          close(fd);
          return;
        }
        ++accepted_;
        conns_.push_back(std::thread([this, fd] {
          serve_(fd);
          close(fd);
        }));
      }
    });
  }
  ~RawUpstream() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  int lfd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::atomic<int> accepted_{0};
  std::vector<std::thread> conns_;
};

// Reads a request head from fd (up to the blank line); "" when the peer closed first.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

// A certificate authority made for one test with the openssl program, in dir:
// "<name>-ca.pem" (and its key), and Issue()d server certificates with their keys.
struct TestCA {
  TestCA(std::string dir_in, std::string name_in) : dir(std::move(dir_in)), name(std::move(name_in)) {
    ok = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
             "-ca -keyout " + dir + "/" + name + "-ca.key -out " + CAFile());
  }
  std::string CAFile() const { return dir + "/" + name + "-ca.pem"; }
  // A server certificate for the subject-alternative names san ("DNS:localhost"),
  // signed by this CA; its files are "<leaf>.pem" and "<leaf>.key".
  bool Issue(const std::string& leaf, const std::string& san) const {
    std::string base = dir + "/" + leaf;
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + leaf +
               " -addext subjectAltName=" + san + " -keyout " + base + ".key -out " + base + ".csr") &&
           Run("openssl x509 -req -in " + base + ".csr -CA " + CAFile() + " -CAkey " + dir + "/" + name +
               "-ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + base + ".pem");
  }
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  std::string dir, name;
  bool ok = false;
};

}  // namespace tvl::web::testing
