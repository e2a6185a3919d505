// A web application served for real on 127.0.0.1 (a port the kernel picks) for the
// length of a test, and a client to call it: the server of every route test that
// starts its own.
//
//   web::testing::RouteServer srv("/os/fan", [&](web::RouteGroup& g) { RegisterFanRoutesWith(g, s); });
//   auto r = srv.Call("GET", "/list", "ann");      // as "ann" in her own space
//   EXPECT_EQ(r.json["code"], "A00200");
//
// Or an application built by the test (its own middleware, several groups):
//
//   web::testing::RouteServer srv(BuildApp());
//   auto r = srv.Call("GET", "/tvl/fan/list");
//
// Paths of Call, Send and URL are joined to the server's base: the group's prefix in
// the first form, "" (or the given base) in the second. A failed listen fails the test
// (the calls then fail too). The server shuts down, with a 2 s deadline, when the
// object goes. Thread-safe for calls from several threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/context.h"
#include "common/web/server.h"

namespace tvl::web::testing {

class RouteServer {
 public:
  // Serves `app`; `base` is put before every path of the calls.
  explicit RouteServer(std::shared_ptr<App> app, ServerOptions opts = {}, std::string base = "")
      : app_(std::move(app)), base_(std::move(base)) {
    server_ = std::make_unique<Server>(app_, opts);
    auto p = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().msg);
    if (p) port_ = *p;
    server_->Start();
  }
  // Serves a new application whose group `prefix` (the root for "") holds the routes
  // that `reg` registers; the prefix is the base of the calls.
  RouteServer(const std::string& prefix, const std::function<void(RouteGroup&)>& reg, ServerOptions opts = {})
      : RouteServer(WithGroup(prefix, reg), opts, prefix) {}
  ~RouteServer() { server_->Shutdown(std::chrono::seconds(2)); }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  int Port() const { return port_; }
  App& app() { return *app_; }
  // "http://127.0.0.1:<port>", the base and `path`.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + base_ + path;
  }

  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;  // discarded when the body is no JSON
    Headers headers;
    // The envelope's "code" and "msg" ("" when there is none).
    std::string code() const { return Text("code"); }
    std::string msg() const { return Text("msg"); }
    std::string Text(const char* key) const {
      return json.is_object() && json.contains(key) && json[key].is_string() ? json[key].get<std::string>() : "";
    }
  };
  // The owner triple of a call: the "x-username", "x-group-name" and "x-namespace"
  // headers.
  struct Owner {
    std::string user, group, ns;
  };

  // Calls the route as `user` in the user's own space (no identity headers when
  // empty), with a JSON body when one is given.
  Reply Call(const std::string& method, const std::string& path, const std::string& user = "",
             const std::optional<std::string>& body = std::nullopt) {
    return Call(method, path, Owner{user, user, "main"}, body);
  }
  Reply Call(const std::string& method, const std::string& path, const Owner& owner,
             const std::optional<std::string>& body = std::nullopt,
             const std::string& content_type = "application/json") {
    ClientRequest req;
    req.method = method;
    req.url = path;
    if (!owner.user.empty()) {
      req.headers.Set(kHeaderUsername, owner.user);
      req.headers.Set(kHeaderGroupName, owner.group);
      req.headers.Set(kHeaderNamespace, owner.ns);
    }
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", content_type);
    }
    return Send(std::move(req));
  }
  // Sends a request whose url is a path below the base, and reads the whole reply.
  Reply Send(ClientRequest req) {
    const std::string path = req.url;
    req.url = URL(path);
    Reply out;
    auto r = http_.Do(std::move(req));
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().msg);
    if (!r) return out;
    out.status = (*r)->Status();
    out.headers = (*r)->ResponseHeaders();
    out.body = (*r)->ReadAll().value_or("");
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    return out;
  }

 private:
  static std::shared_ptr<App> WithGroup(const std::string& prefix, const std::function<void(RouteGroup&)>& reg) {
    auto app = std::make_shared<App>();
    reg(prefix.empty() ? app->Root() : app->Group(prefix));
    return app;
  }

  std::shared_ptr<App> app_;
  std::string base_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  Client http_;
};

}  // namespace tvl::web::testing
