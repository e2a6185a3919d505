// Helpers of the OS API tests: free ports, raw HTTP exchanges with deadlines, their
// JSON envelopes, temporary roots and waiting with a limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/wait.h"

namespace tvl::cmd::testutil {

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  return sutils::testing::FreeServerPort();
}

// A preset descriptor template of the source tree (path below TARVELLE_SOURCE_DIR) as
// JSON; not an object when it cannot be read.
inline nlohmann::json PresetTemplate(const std::string& relative) {
  const char* source = std::getenv("TARVELLE_SOURCE_DIR");
  if (!source) return nullptr;
  std::ifstream in(std::string(source) + "/" + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

// The core server's preset descriptor as the run script lays it into the root, with
// the core binary `core_bin` on `core_port` of 127.0.0.1 (the appliance's ports are
// fixed). Not an object when the template cannot be read.
inline nlohmann::json PresetCoreDescriptor(const std::string& core_bin, int core_port) {
  auto d = PresetTemplate("core/preset/tarvellecore.json.in");
  if (!d.is_object() || !d.contains("appStartCmd") || !d["appStartCmd"].is_string()) return nullptr;
  std::string cmd = d["appStartCmd"];
  if (auto at = cmd.find("@BIN@"); at != std::string::npos) cmd.replace(at, 5, core_bin);
  d["appStartCmd"] = cmd;
  d["appAddr"] = "127.0.0.1:" + std::to_string(core_port);
  d["healthCheckUrl"] = "http://127.0.0.1:" + std::to_string(core_port) + "/tvl/status/ready";
  return d;
}

// An SDK app's preset descriptor (the template at `relative` below the source tree)
// with its program `bin` on `port` of 127.0.0.1, as a test lays it into a root; not an
// object when the template cannot be read.
inline nlohmann::json PresetAppDescriptor(const std::string& relative, const std::string& bin, int port) {
  auto d = PresetTemplate(relative);
  if (!d.is_object()) return nullptr;
  d["appStartCmd"] = bin;
  d["appAddr"] = "127.0.0.1:" + std::to_string(port);
  d["healthCheckUrl"] = "http://127.0.0.1:" + std::to_string(port) + "/health";
  return d;
}

// The SDK's example app's preset descriptor (sdk/example/preset).
inline nlohmann::json PresetExampleDescriptor(const std::string& bin, int port) {
  return PresetAppDescriptor("sdk/example/preset/sdk-example.json.in", bin, port);
}

// Settings of the OS service that put the core server it starts on 127.0.0.1: plain
// HTTP on `core_port`, its other listeners on free ports, and the OS service on
// `os_port` as the core's upstream.
inline std::vector<std::string> CoreListenSettings(int core_port, int os_port) {
  return {"TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(core_port),
          "TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
          "TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
          "TVL_CORE_RELAY_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
          "TVL_CORE_SFTP_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
          "TVL_CORE_OS_URL=http://127.0.0.1:" + std::to_string(os_port)};
}

struct RawReply {
  int status = 0;  // 0: no reply (connection failed or timed out)
  std::string head;
  std::string body;
};

// A socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a reply from fd until the peer closes or the deadline passes.
inline RawReply ReadReply(int fd, std::chrono::milliseconds deadline) {
  RawReply r;
  std::string in;
  auto end = std::chrono::steady_clock::now() + deadline;
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  auto sep = in.find("\r\n\r\n");
  if (in.size() < 12 || !in.starts_with("HTTP/1.")) return r;
  r.status = std::atoi(in.substr(9, 3).c_str());
  r.head = in.substr(0, sep);
  r.body = sep == std::string::npos ? "" : in.substr(sep + 4);
  return r;
}

// Sends bytes to 127.0.0.1:port and reads until the peer closes or the deadline
// passes. The request should carry "Connection: close".
inline RawReply RawExchange(int port, const std::string& bytes,
                            std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawReply r = ReadReply(fd, deadline);
  ::close(fd);
  return r;
}

inline RawReply Request(int port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "", const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return RawExchange(port, req);
}

// A POST that may take long (the first pool sets up the database on it).
inline RawReply LongPost(int port, const std::string& target, const std::string& headers, const std::string& body) {
  return RawExchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                     std::chrono::seconds(240));
}

// The reply's body as JSON (discarded when it is none).
inline nlohmann::json Json(const RawReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// The envelope's code ("" when the reply is no JSON object).
inline std::string Code(const nlohmann::json& j) { return j.is_object() ? j.value("code", "") : ""; }

// Polls cond every 20 ms until it holds or limit passes.
using sutils::testing::WaitUntil;

inline bool WaitReady(int port, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  return WaitUntil([&] { return Request(port, "HEAD", "/os/status/ready").status == 200; }, limit);
}

// A temporary sandbox root folder removed at the end of the test (scope it with
// sutils::ScopedRoot where the code under test should use it). Before the folder goes,
// every process still running for the root ends (a unit start that the program left
// running when it exited, and whatever that start launched), so that nothing goes on
// working in a removed folder.
class TempRoot {
 public:
  TempRoot() : TempRoot(std::filesystem::temp_directory_path().string()) {}
  // A root in the folder `parent`.
  explicit TempRoot(const std::string& parent) {
    std::string tmpl = (std::filesystem::path(parent) / "tvlos-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    sutils::testing::EndProcessesOfRoot(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(path_ + rel).parent_path());
    std::ofstream(path_ + rel, std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(path_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The OS service's whole log: every file of it in the order written (a run that
  // crosses a rotation boundary writes on in a new file, and the link names only the
  // newest).
  std::string OsLog() const {
    const std::string dir = path_ + "/tarvelle/log";
    const std::string prefix = "tarvelle_os.log.";
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && !e.is_symlink()) files.push_back(name);
    }
    if (files.empty()) return Read("/tarvelle/log/tarvelle_os.log");
    // "<stamp>" before "<stamp>.<part>"; parts in their number's order.
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      auto key = [&](const std::string& n) {
        std::string rest = n.substr(prefix.size());
        auto dot = rest.find('.');
        int part = dot == std::string::npos ? 0 : std::atoi(rest.c_str() + dot + 1);
        return std::make_pair(rest.substr(0, dot), part);
      };
      return key(a) < key(b);
    });
    std::string all;
    for (const auto& f : files) all += Read("/tarvelle/log/" + f);
    return all;
  }

 private:
  std::string path_;
};

}  // namespace tvl::cmd::testutil
