// A web application with one route group, served for real on 127.0.0.1 (a free port),
// and a client to call it. Shared by the disk, fan and metrics route tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"

namespace tvl::diskroutes::testing {

class RouteServer {
 public:
  // `reg` registers the routes on the group `prefix` of the application.
  RouteServer(const std::string& prefix, const std::function<void(web::RouteGroup&)>& reg) {
    auto app = std::make_shared<web::App>();
    reg(prefix.empty() ? app->Root() : app->Group(prefix));
    server_ = std::make_unique<web::Server>(app);
    auto port = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(port);
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(port.value_or(0)) + prefix;
  }
  ~RouteServer() { server_->Shutdown(std::chrono::seconds(2)); }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  // Calls the route as `user` (the "x-username" header; none when empty).
  Reply Call(const std::string& method, const std::string& path, const std::string& user = "",
             const std::optional<std::string>& body = std::nullopt) {
    web::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    if (!user.empty()) {
      req.headers.Set("x-username", user);
      req.headers.Set("x-group-name", user);
      req.headers.Set("x-namespace", "main");
    }
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    Reply out;
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << path;
    if (!r) return out;
    out.status = (*r)->Status();
    out.body = (*r)->ReadAll().value_or("");
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    return out;
  }

 private:
  std::unique_ptr<web::Server> server_;
  web::Client http_;
  std::string base_;
};

}  // namespace tvl::diskroutes::testing
