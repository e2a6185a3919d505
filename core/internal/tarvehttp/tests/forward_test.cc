// A forward moves a body of 1 GiB each way between a client and the OS service while
// the process's memory stays flat: neither body is ever held whole.
#include "core/internal/tarvehttp/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sutils/testing/sanitizers.h"
#include "common/web/app.h"
#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp {
namespace {

constexpr uint64_t kSize = 1ull << 30;
constexpr size_t kPiece = 64 << 10;

// The byte at offset i of the test body: a pattern that catches lost or reordered pieces.
char At(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

void Fill(std::string& buf, uint64_t off) {
  for (size_t k = 0; k < buf.size(); ++k) buf[k] = At(off + k);
}

// This process's peak resident memory in KiB (VmHWM), after resetting it when asked.
long PeakKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads a reply head; the rest of what was read stays in `rest`.
std::string ReadHead(int fd, std::string& rest) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf.append(tmp, static_cast<size_t>(n));
  }
  const size_t end = buf.find("\r\n\r\n") + 4;
  rest = buf.substr(end);
  return buf.substr(0, end);
}

// The OS service and the core, each a real server on a loopback port of its own.
class ForwardServers : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<web::App> os, std::shared_ptr<web::App> core) {
    os_ = std::make_unique<web::Server>(std::move(os));
    const int os_port = os_->Listen("127.0.0.1", 0).value_or(0);
    os_->Start();
    SetOSSettings({"http://127.0.0.1:" + std::to_string(os_port), std::chrono::milliseconds(60000)});
    core_ = std::make_unique<web::Server>(std::move(core));
    core_port_ = core_->Listen("127.0.0.1", 0).value_or(0);
    core_->Start();
  }
  void TearDown() override {
    if (core_) core_->Shutdown(std::chrono::seconds(2));
    if (os_) os_->Shutdown(std::chrono::seconds(2));
    SetOSSettings({});
  }
  std::unique_ptr<web::Server> os_, core_;
  int core_port_ = 0;
};

class HugeForward : public ForwardServers {
 protected:
  void SetUp() override {
    auto os = std::make_shared<web::App>();
    os->Root().POST("/os/big/up", [](web::Context& c) {
      std::string buf(kPiece, '\0');
      uint64_t got = 0;
      bool same = true;
      while (true) {
        auto n = c.ReadBody(buf.data(), buf.size());
        if (!n || *n == 0) break;
        for (size_t k = 0; k < *n && same; ++k) same = buf[k] == At(got + k);
        got += *n;
      }
      c.JSON(200, nlohmann::json{{"code", "A00200"}, {"data", {{"bytes", got}, {"same", same}}}, {"msg", "ok"}});
    });
    os->Root().GET("/os/big/down", [](web::Context& c) {
      c.Stream(200, "application/octet-stream", [](web::StreamWriter& w) -> Status {
        std::string buf(kPiece, '\0');
        for (uint64_t off = 0; off < kSize; off += kPiece) {
          Fill(buf, off);
          if (auto st = w.Write(buf); !st) return st;
        }
        return Ok();
      });
    });
    auto core = std::make_shared<web::App>();
    core->Root().POST("/tvl/big/up", Forward("/os/big/up"));
    core->Root().GET("/tvl/big/down", Forward("/os/big/down"));
    Start(os, core);
  }
};

TEST_F(HugeForward, GibibyteEachWayWithFlatMemory) {
  // Warm both servers up, then measure the peak from here.
  const long base = PeakKiB(true);
  ASSERT_GT(base, 0);

  int fd = Connect(core_port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /tvl/big/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  std::string buf(kPiece, '\0');
  for (uint64_t off = 0; off < kSize; off += kPiece) {
    Fill(buf, off);
    ASSERT_TRUE(SendAll(fd, buf)) << "at " << off;
  }
  std::string rest;
  const std::string head = ReadHead(fd, rest);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The envelope is small: read to its end (Content-Length or close).
  char tmp[4096];
  while (rest.find('}') == std::string::npos || nlohmann::json::parse(rest, nullptr, false).is_discarded()) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    rest.append(tmp, static_cast<size_t>(n));
  }
  ::close(fd);
  auto up = nlohmann::json::parse(rest, nullptr, false);
  ASSERT_FALSE(up.is_discarded()) << rest;
  EXPECT_EQ(up["data"]["bytes"], kSize);
  EXPECT_EQ(up["data"]["same"], true) << "the upload arrived unchanged";

  fd = Connect(core_port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /tvl/big/down HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string dhead = ReadHead(fd, rest);
  ASSERT_TRUE(dhead.starts_with("HTTP/1.1 200")) << dhead;
  const bool chunked = dhead.find("chunked") != std::string::npos;
  // The body as it arrives, de-chunked when needed, checked against the pattern.
  uint64_t got = 0;
  bool same = true;
  std::string pending = std::move(rest);
  auto take = [&](std::string_view data) {
    for (size_t k = 0; k < data.size() && same; ++k) same = data[k] == At(got + k);
    got += data.size();
  };
  uint64_t chunk_left = 0;
  bool done = false;
  while (!done) {
    if (!chunked) {
      take(pending);
      pending.clear();
    } else {
      while (true) {
        if (chunk_left > 0) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left, pending.size()));
          take(std::string_view(pending).substr(0, n));
          pending.erase(0, n);
          chunk_left -= n;
          if (chunk_left > 0) break;
          continue;
        }
        const size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) break;
        if (eol == 0) {  // the line end after a chunk
          pending.erase(0, 2);
          continue;
        }
        chunk_left = std::stoull(pending.substr(0, eol), nullptr, 16);
        pending.erase(0, eol + 2);
        if (chunk_left == 0) {
          done = true;
          break;
        }
      }
    }
    if (done) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(same) << "the download arrived unchanged";

  // Both gibibytes went through with the peak growing by buffers, not bodies.
  const long grown = PeakKiB(false) - base;
  if (sutils::testing::kMemoryFiguresHold) {
    EXPECT_LT(grown, 128 * 1024) << "peak memory grew by " << grown << " KiB";
  }
}

// A route's forward reaches the OS path as it is cleaned, with the query sorted, the
// same as a forward a handler makes with the path given on each request; the method a
// route names replaces the request's own.
class ForwardTarget : public ForwardServers {
 protected:
  void SetUp() override {
    auto os = std::make_shared<web::App>();
    for (const char* m : {"GET", "POST"}) {
      os->Root().Handle(m, "/os/a/c", {[](web::Context& c) { c.String(200, std::string(c.Method()) + " " + c.Target()); }});
    }
    auto core = std::make_shared<web::App>();
    core->Root().GET("/route", Forward("/os//a/./b/../c/"));
    core->Root().POST("/route-as-get", Forward("os/a/c", "GET"));
    core->Root().GET("/each", [](web::Context& c) { OSForwardWithContext(c, "/os//a/./b/../c/"); });
    core->Root().POST("/each-as-get", [](web::Context& c) { OSForwardWithMethod(c, "os/a/c", "GET"); });
    Start(os, core);
  }
  // The OS service's answer to one request sent to the core (its body).
  std::string Ask(const std::string& method, const std::string& target) {
    int fd = Connect(core_port_);
    if (fd < 0) return "no connection";
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    std::string all;
    if (SendAll(fd, req)) {
      char tmp[4096];
      for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) all.append(tmp, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    return end == std::string::npos ? all : all.substr(end + 4);
  }
};

TEST_F(ForwardTarget, RoutePathCleanedOnceAsEachForwardCleansIt) {
  struct Case {
    const char* method;
    const char* target;
    const char* seen;  // at the OS service
  } cases[] = {
      {"GET", "/route", "GET /os/a/c"},
      {"GET", "/route?y=2&x=1", "GET /os/a/c?x=1&y=2"},
      {"GET", "/each?y=2&x=1", "GET /os/a/c?x=1&y=2"},
      {"POST", "/route-as-get?b=1", "GET /os/a/c?b=1"},
      {"POST", "/each-as-get?b=1", "GET /os/a/c?b=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.method, c.target), c.seen) << c.method << " " << c.target;
}

// When the OS service gives no reply (nothing listens, or it never answers within
// the deadline), every kind of forward answers the client 200 with the envelope
// "A00600", whether the forward is a route's or a handler's own, and the connection
// serves the next request.
class ForwardWithoutReply : public ForwardServers {
 protected:
  void SetUp() override {
    // The OS side takes connections and never answers.
    silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent_, 64), 0);
    ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    silent_port_ = ntohs(a.sin_port);
    // A port with nothing behind it: a bound socket that does not listen.
    refused_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    ASSERT_EQ(::bind(refused_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(refused_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    refused_port_ = ntohs(a.sin_port);

    auto core = std::make_shared<web::App>();
    core->Root().GET("/route", Forward("/os/a"));
    core->Root().POST("/route-as-get", Forward("/os/a", "GET"));
    core->Root().GET("/each", [](web::Context& c) { OSForwardWithContext(c, "/os/a"); });
    core->Root().POST("/each-as-get", [](web::Context& c) { OSForwardWithMethod(c, "/os/a", "GET"); });
    core->Root().POST("/each-with-body", [](web::Context& c) { OSForwardWithContextAndBody(c, "/os/a", {{"k", 1}}); });
    Start(std::make_shared<web::App>(), core);
  }
  void TearDown() override {
    ForwardServers::TearDown();
    ::close(silent_);
    ::close(refused_);
  }
  int silent_ = -1, refused_ = -1, silent_port_ = 0, refused_port_ = 0;
};

TEST_F(ForwardWithoutReply, EveryForwardAnswersTheRequestErrorEnvelope) {
  struct OS {
    const char* name;
    int port;
    std::chrono::milliseconds deadline;
  } oses[] = {{"nothing listens", refused_port_, std::chrono::milliseconds(60000)},
              {"no answer within the deadline", silent_port_, std::chrono::milliseconds(300)}};
  const char* routes[][2] = {{"GET", "/route"},          {"POST", "/route-as-get"},  {"GET", "/each?x=1"},
                             {"POST", "/each-as-get"},   {"POST", "/each-with-body"}};
  for (const auto& os : oses) {
    SCOPED_TRACE(os.name);
    SetOSSettings({"http://127.0.0.1:" + std::to_string(os.port), os.deadline});
    int fd = Connect(core_port_);
    ASSERT_GE(fd, 0);
    for (const auto& [method, target] : routes) {
      SCOPED_TRACE(target);
      ASSERT_TRUE(SendAll(fd, std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  (std::string_view(method) == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n")));
      std::string body;
      const std::string head = ReadHead(fd, body);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      const size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << head;
      const size_t length = std::stoul(head.substr(at + 16));
      char tmp[4096];
      while (body.size() < length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        ASSERT_GT(n, 0);
        body.append(tmp, static_cast<size_t>(n));
      }
      auto j = nlohmann::json::parse(body, nullptr, false);
      EXPECT_EQ(j.value("code", ""), "A00600") << body;
      EXPECT_EQ(j.value("msg", ""), "请求错误，请重试") << body;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace tvl::core::tarvehttp
