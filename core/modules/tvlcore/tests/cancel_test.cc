// A client that goes away while its request waits on the OS service ends the OS call:
// a forward closes its upstream connection, and a typed call made by a handler under
// the core's crash recovery fails at once, long before the OS deadline; so do the
// typed calls that take the caller's request (the pool creation, the transcoded file).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/server.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/forward.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/modules/tvlcore/cmd/codec/codec.h"
#include "core/modules/tvlcore/cmd/disk/disk.h"
#include "core/modules/tvlcore/middleware.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;

// An OS service that takes each request and never answers it; it counts the
// request heads it got and the connections its peer closed.
class HoldingUpstream {
 public:
  HoldingUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HoldingUpstream() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, buf] : conns_) ::close(fd);
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }
  int Closed() const { return closed_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (auto& [fd, buf] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_[c];
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        auto& have = conns_[fds[i].fd];
        if (n > 0) {
          bool had_head = have.find("\r\n\r\n") != std::string::npos;
          have.append(buf, static_cast<size_t>(n));
          if (!had_head && have.find("\r\n\r\n") != std::string::npos) ++requests_;
          continue;
        }
        ++closed_;
        ::close(fds[i].fd);
        conns_.erase(fds[i].fd);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> conns_;  // used by the loop's thread only
  std::atomic<int> requests_{0}, closed_{0};
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ClientGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A deadline far beyond the test's waits: only the client's leaving can end a call.
    settings_.emplace(os_.Base(), std::chrono::milliseconds(300000));
    app_ = std::make_shared<web::App>();
    app_->Handle("GET", "/fwd", {TarveRecover(), tarvehttp::Forward("/os/slow")});
    app_->Handle("POST", "/fwd-body", {TarveRecover(), tarvehttp::Forward("/os/slow")});
    // The pool creation and the transcoded file bind their OS call to the request
    // themselves (no crash recovery around them here).
    app_->Handle("POST", "/tvl/disk/pool/create", {disk::CreateStoragePool});
    app_->Handle("GET", "/tvl/fs/vod/trans/file", {codec::GetTranscodingFile});
    app_->Handle("GET", "/call", {TarveRecover(), [this](web::Context& c) {
                                    tarvehttp::OSInvokeArgs a{.path = "/os/slow", .method = "POST"};
                                    a.body = nlohmann::json{{"k", 1}};
                                    auto r = tarvehttp::OSInvoke(a);
                                    {
                                      std::lock_guard lk(mu_);
                                      codes_.push_back(r.code);
                                    }
                                    c.JSON(200, nlohmann::json{{"code", r.code}});
                                  }});
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server_.emplace(app_, opts);
    port_ = server_->Port();
  }
  void TearDown() override {
    server_.reset();
    settings_.reset();
  }
  std::vector<std::string> Codes() {
    std::lock_guard lk(mu_);
    return codes_;
  }

  HoldingUpstream os_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::shared_ptr<web::App> app_;
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> codes_;
};

TEST_F(ClientGoneTest, LeavingClientEndsTheOSCallAndFreesItsConnection) {
  struct Case {
    std::string name, request;
    bool typed;  // a typed call of the handler (else a forward)
  } cases[] = {
      {"forward", "GET /fwd?x=1 HTTP/1.1\r\nHost: core\r\n\r\n", false},
      {"forward with a body", "POST /fwd-body HTTP/1.1\r\nHost: core\r\nContent-Length: 7\r\n\r\n{\"a\":1}", false},
      {"typed call", "GET /call HTTP/1.1\r\nHost: core\r\n\r\n", true},
      {"pool creation",
       "POST /tvl/disk/pool/create HTTP/1.1\r\nHost: core\r\nContent-Type: application/json\r\nContent-Length: "
       "41\r\n\r\n{\"poolName\":\"p1\",\"devices\":[\"sda\",\"sdb\"]}",
       false},
      {"transcoded file", "GET /tvl/fs/vod/trans/file?ufi=u1 HTTP/1.1\r\nHost: core\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int requests = os_.Requests(), closed = os_.Closed();
    const size_t codes = Codes().size();
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    ASSERT_TRUE(WaitFor([&] { return os_.Requests() == requests + 1; })) << "the call never reached the OS service";
    EXPECT_EQ(os_.Closed(), closed);  // held while the client waits
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return os_.Closed() == closed + 1; })) << "the OS call outlived its client";
    if (c.typed) {
      ASSERT_TRUE(WaitFor([&] { return Codes().size() == codes + 1; })) << "the handler still waits";
      EXPECT_EQ(Codes().back(), tarvehttp::kCodeRequestErr);
    }
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
