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
  // The owner triple of a call: the "x-username", "x-group-name" and "x-namespace" headers.
  struct Owner {
    std::string user, group, ns;
  };
  // Calls the route as `user` in the user's own space (no identity headers when empty).
  Reply Call(const std::string& method, const std::string& path, const std::string& user = "",
             const std::optional<std::string>& body = std::nullopt) {
    return Call(method, path, Owner{user, user, "main"}, body);
  }
  Reply Call(const std::string& method, const std::string& path, const Owner& owner,
             const std::optional<std::string>& body = std::nullopt,
             const std::string& content_type = "application/json") {
    web::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    if (!owner.user.empty()) {
      req.headers.Set("x-username", owner.user);
      req.headers.Set("x-group-name", owner.group);
      req.headers.Set("x-namespace", owner.ns);
    }
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", content_type);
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
