// Helpers of the web layer's tests: a running server on 127.0.0.1, raw HTTP and
// websocket exchanges over plain sockets (so that the tests see the bytes on the
// wire), and temporary folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/wait.h"
#include "common/web/app.h"
#include "common/web/server.h"

namespace tvl::web::testing {

// A server with its own application, listening on a free loopback port.
struct TestServer {
  explicit TestServer(std::shared_ptr<App> a = std::make_shared<App>(), ServerOptions opts = {}) : app(std::move(a)) {
    if (opts.io_threads == 0) opts.io_threads = 2;
    if (opts.handler_threads == 0) opts.handler_threads = 4;
    server = std::make_unique<Server>(app, opts);
  }
  void Start() {
    auto p = server->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value()) << p.error().msg;
    port = *p;
    server->Start();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::shared_ptr<App> app;
  std::unique_ptr<Server> server;
  int port = 0;
};

// A connected loopback socket with 5 s send/receive timeouts; -1 on failure.
inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer closes (or the 5 s timeout).
inline std::string ReadToClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Sends raw request bytes on a new connection and returns everything the server
// sends until it closes the connection.
inline std::string RawExchange(int port, std::string_view request) {
  int fd = Dial(port);
  if (fd < 0) return "<connect failed>";
  SendAll(fd, request);
  std::string out = ReadToClose(fd);
  close(fd);
  return out;
}

// The status code of a raw response ("HTTP/1.1 404 ..."), or 0.
inline int StatusOf(const std::string& raw) {
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(raw.c_str() + 9);
}
inline std::string BodyOf(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : raw.substr(p + 4);
}
inline std::string HeadOf(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  return p == std::string::npos ? raw : raw.substr(0, p + 2);
}

// Appends the data of a chunked body to out; false when it is cut short (no last
// chunk).
inline bool Dechunk(std::string_view in, std::string& out) {
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t n = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (n == 0) return in.substr(0, 2) == "\r\n";
    if (in.size() < n + 2) return false;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// ---- A minimal websocket client over a raw socket --------------------------------

// Performs the upgrade on fd; returns the server's handshake reply head.
inline std::string WsHandshake(int fd, const std::string& path, const std::string& extra_headers = "") {
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                    extra_headers + "\r\n";
  SendAll(fd, req);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

// Sends one masked frame (opcode 1 text, 2 binary, 8 close, 9 ping).
inline bool WsSend(int fd, int opcode, std::string_view payload) {
  std::string f;
  f.push_back(char(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(char(0x80 | n));
  } else if (n < 65536) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ mask[i % 4]));
  return SendAll(fd, f);
}

inline bool RecvExact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, buf, n, 0);
    if (k <= 0) return false;
    buf += k;
    n -= size_t(k);
  }
  return true;
}

// Receives one unmasked frame from the server; opcode -1 on failure.
struct WsFrame {
  int opcode = -1;
  std::string payload;
};
inline WsFrame WsRecv(int fd) {
  WsFrame fr;
  unsigned char h[2];
  if (!RecvExact(fd, reinterpret_cast<char*>(h), 2)) return fr;
  uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    unsigned char e[2];
    if (!RecvExact(fd, reinterpret_cast<char*>(e), 2)) return fr;
    n = (uint64_t(e[0]) << 8) | e[1];
  } else if (n == 127) {
    unsigned char e[8];
    if (!RecvExact(fd, reinterpret_cast<char*>(e), 8)) return fr;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | e[i];
  }
  fr.payload.resize(size_t(n));
  if (n && !RecvExact(fd, fr.payload.data(), size_t(n))) return fr;
  fr.opcode = h[0] & 0x0f;
  return fr;
}

// A self-signed certificate and key (<dir>/<name>.pem, <dir>/<name>.key) made with
// the openssl program.
inline bool MakeSelfSignedCert(const std::string& dir, const std::string& name) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir + "/" +
                    name + ".key -out " + dir + "/" + name + ".pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Polls pred every 10 ms for up to `limit`; true once it holds.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return sutils::testing::WaitUntil(pred, limit);
}

// A temporary folder removed at the end of the scope.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvl-web-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace tvl::web::testing
