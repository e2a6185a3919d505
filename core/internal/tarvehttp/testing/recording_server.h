// A small HTTP server on 127.0.0.1 (port chosen by the kernel) that plays the OS
// service in tests: it records every request it receives and answers each path with
// a reply set by the test (default: the success envelope with null data).
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/server.h"

namespace tvl::core::tarvehttp::testing {

struct Recorded {
  std::string method, path, raw_query, body;
  web::Headers headers;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = R"({"code":"A00200","data":null,"msg":"ok"})";
  std::vector<std::pair<std::string, std::string>> headers;
};

// The raw value of one query parameter of a recorded request ("" when absent).
inline std::string QueryValue(const Recorded& r, const std::string& key) {
  const std::string& q = r.raw_query;
  for (size_t at = 0; at <= q.size();) {
    size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    const std::string pair = q.substr(at, end - at);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

inline Reply Envelope(const std::string& code, const nlohmann::json& data, const std::string& msg = "ok") {
  Reply r;
  r.body = nlohmann::json{{"code", code}, {"data", data}, {"msg", msg}}.dump();
  return r;
}

class RecordingServer {
 public:
  RecordingServer() {
    app_ = std::make_shared<web::App>();
    app_->Root().AnyMethod("/*path", {[this](web::Context& c) { Serve(c); }});
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 8;
    server_ = std::make_unique<web::Server>(app_, opts);
    auto p = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(p.has_value());
    port_ = p ? *p : 0;
    server_->Start();
  }
  ~RecordingServer() { server_->Shutdown(std::chrono::milliseconds(2000)); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  // Answers `path` with what `answer` makes of each request (in place of a fixed reply;
  // it runs on a handler thread, outside the server's lock).
  void SetAnswer(const std::string& path, std::function<Reply(const Recorded&)> answer) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(answer);
  }
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return log_;
  }
  Recorded Last() {
    std::lock_guard lk(mu_);
    return log_.empty() ? Recorded{} : log_.back();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

 private:
  void Serve(web::Context& c) {
    Recorded rec{c.Method(), c.Path(), c.RawQuery(), "", c.RequestHeaders()};
    auto body = c.Body(64u << 20);
    if (body) rec.body = *body;
    Reply r;
    std::function<Reply(const Recorded&)> answer;
    {
      std::lock_guard lk(mu_);
      log_.push_back(rec);
      if (auto it = replies_.find(c.Path()); it != replies_.end()) r = it->second;
      if (auto it = answers_.find(c.Path()); it != answers_.end()) answer = it->second;
    }
    if (answer) r = answer(rec);
    for (const auto& [k, v] : r.headers) c.ResponseHeaders().Add(k, v);
    c.Data(r.status, r.content_type, r.body);
  }

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::function<Reply(const Recorded&)>> answers_;
  std::vector<Recorded> log_;
};

// A listener that completes connections in the kernel and never answers them: an OS
// service that hangs.
class StalledServer {
 public:
  StalledServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~StalledServer() { ::close(fd_); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tvl::core::tarvehttp::testing
