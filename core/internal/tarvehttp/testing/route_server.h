// The two pieces of a core handler test on a running server: the OS settings pointed
// at the test's OS stand-in for the test's length, and a web server on 127.0.0.1
// (port chosen by the kernel) serving the test's routes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp::testing {

// Sets the OS service's address and call deadline; the earlier settings come back
// when it goes.
class ScopedOSSettings {
 public:
  ScopedOSSettings(std::string base_url, std::chrono::milliseconds deadline) : saved_(GetOSSettings()) {
    SetOSSettings({.base_url = std::move(base_url), .deadline = deadline});
  }
  ~ScopedOSSettings() { SetOSSettings(saved_); }
  ScopedOSSettings(const ScopedOSSettings&) = delete;
  ScopedOSSettings& operator=(const ScopedOSSettings&) = delete;

 private:
  OSSettings saved_;
};

// Serves `app` until it goes (shut down with a 2 s deadline).
class RouteServer {
 public:
  explicit RouteServer(std::shared_ptr<web::App> app, web::ServerOptions opts = {})
      : server_(std::make_unique<web::Server>(std::move(app), opts)) {
    auto p = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().msg);
    if (p) port_ = *p;
    server_->Start();
  }
  ~RouteServer() { server_->Shutdown(std::chrono::milliseconds(2000)); }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

 private:
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

}  // namespace tvl::core::tarvehttp::testing
