// The web application: routes, route groups and middleware chains.
//
// Register every route before serving; afterwards the application is only read
// (Use on the application may still add global middleware before serving starts).
//
//   auto app = std::make_shared<tvl::web::App>();
//   app->Use(Recover);
//   auto& os = app->Group("/os");
//   os.HEAD("/status/ready", [](tvl::web::Context&) {});
//   os.GET("/task/:id", GetTask);
//   os.GET("/files/*path", GetFile);
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::web {

class App;
struct RouteEntry;

// The route a request matched (App::Match), kept so that it is matched once.
struct RouteMatch {
  bool non_blocking = false;  // registered with HandleNonBlocking
  bool Found() const { return route_ != nullptr; }

 private:
  friend class App;
  const void* route_ = nullptr;
  const App* app_ = nullptr;
};

// The method key of routes registered with AnyMethod.
inline constexpr std::string_view kAnyMethod = "*";

// A set of routes under one path prefix, with its own middleware. Groups nest; a
// route runs the application's global middleware, then the middleware of each
// enclosing group from the outside in, then its handlers. Owned by the App; the
// reference stays valid as long as the App.
class RouteGroup {
 public:
  RouteGroup(const RouteGroup&) = delete;
  RouteGroup& operator=(const RouteGroup&) = delete;

  // Adds middleware to this group; it applies to the group's routes and sub-groups,
  // also those registered before this call.
  RouteGroup& Use(Handler mw);
  // A sub-group under prefix (joined to this group's prefix).
  RouteGroup& Group(std::string_view prefix, std::vector<Handler> middleware = {});

  // Registers handlers (the last is the route's handler, the others run before it
  // as route middleware) for one method. Path forms: "/a/b", "/task/:id",
  // "/files/*path" (catch-all, last segment only). Registering the same method and
  // path twice, or a malformed pattern, throws std::logic_error (a programming
  // error found at start-up).
  RouteGroup& Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  RouteGroup& GET(std::string_view path, Handler h) { return Handle("GET", path, {std::move(h)}); }
  RouteGroup& POST(std::string_view path, Handler h) { return Handle("POST", path, {std::move(h)}); }
  RouteGroup& PUT(std::string_view path, Handler h) { return Handle("PUT", path, {std::move(h)}); }
  RouteGroup& DELETE(std::string_view path, Handler h) { return Handle("DELETE", path, {std::move(h)}); }
  RouteGroup& PATCH(std::string_view path, Handler h) { return Handle("PATCH", path, {std::move(h)}); }
  RouteGroup& HEAD(std::string_view path, Handler h) { return Handle("HEAD", path, {std::move(h)}); }
  RouteGroup& OPTIONS(std::string_view path, Handler h) { return Handle("OPTIONS", path, {std::move(h)}); }
  // The same handlers for GET, POST, PUT, DELETE, PATCH, HEAD and OPTIONS.
  RouteGroup& Any(std::string_view path, Handler h);
  // A route for every method, also those of protocols with their own (PROPFIND,
  // MKCOL, LOCK, ...): used when the path has no route for the request's own
  // method. The handler reads the method from Context::Method.
  RouteGroup& AnyMethod(std::string_view path, std::vector<Handler> handlers);
  // A route whose handler, and the middleware around it, never block (no disk,
  // network, command or lock waits; no streamed body): it runs on the connection's
  // I/O thread and saves two thread hand-offs (readiness probes, tiny answers).
  // Requests whose body is not small still run on a handler thread.
  RouteGroup& HandleNonBlocking(std::string_view method, std::string_view path, Handler h);

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class App;
  RouteGroup(App* app, RouteGroup* parent, std::string prefix);
  App* app_;
  RouteGroup* parent_;
  std::string prefix_;
  std::vector<Handler> middleware_;
};

// Called for a crash in a handler chain: the context (reply not yet chosen, or
// chosen and to be replaced), the exception's text and the stack where it was
// caught.
using RecoveryFunc = std::function<void(Context&, std::string_view what, std::string_view stack)>;
// Chooses the request's language (Context::Language).
using LanguageFunc = std::function<std::string(Context&)>;
// The JSON writer and reader of the application.
using JSONWriter = std::function<void(Context&, int status, const nlohmann::json&)>;
using JSONReader = std::function<Result<nlohmann::json>(Context&, std::string_view body)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Global middleware: runs first on every route, including routes registered
  // later, and around the not-found handler.
  App& Use(Handler mw);
  // The root group ("") and new groups under it.
  RouteGroup& Root() { return *root_; }
  RouteGroup& Group(std::string_view prefix, std::vector<Handler> middleware = {});
  RouteGroup& Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
    return root_->Handle(method, path, std::move(handlers));
  }
  RouteGroup& GET(std::string_view p, Handler h) { return root_->GET(p, std::move(h)); }
  RouteGroup& POST(std::string_view p, Handler h) { return root_->POST(p, std::move(h)); }
  RouteGroup& PUT(std::string_view p, Handler h) { return root_->PUT(p, std::move(h)); }
  RouteGroup& DELETE(std::string_view p, Handler h) { return root_->DELETE(p, std::move(h)); }
  RouteGroup& HEAD(std::string_view p, Handler h) { return root_->HEAD(p, std::move(h)); }
  RouteGroup& Any(std::string_view p, Handler h) { return root_->Any(p, std::move(h)); }

  // The handler for paths (or methods) without a route. Default: status 404 with an
  // empty body.
  void SetNotFound(Handler h);
  // The crash answer. Default: status 500 with an empty body. The crash is logged
  // (what() and stack) before the function runs, in every case.
  void SetRecovery(RecoveryFunc f);
  // The language function. Default: the first tag of "Accept-Language" ("" when none).
  void SetLanguageFunc(LanguageFunc f);
  // JSON writer and reader. Defaults: compact nlohmann output plus "\n" with
  // content type "application/json; charset=utf-8"; nlohmann parse.
  void SetJSONWriter(JSONWriter w);
  void SetJSONReader(JSONReader r);

  // Routes one request: finds the route, fills the path parameters, runs the chain
  // inside the request guard. Thread-safe after registration has ended. Used by the
  // server; also usable to hand a request from one application to another.
  void Serve(Context& ctx);
  // The same in two steps: Match finds the route (and fills the path parameters);
  // Serve runs it. The match belongs to this application.
  RouteMatch Match(Context& ctx) const;
  void Serve(Context& ctx, const RouteMatch& m);
  // True when the route for method and raw (undecoded) path was registered with
  // HandleNonBlocking.
  bool RunsOnIoThread(std::string_view method, std::string_view raw_path) const;

  // Internal accessors used by the context.
  const LanguageFunc& language_func() const;
  const JSONWriter& json_writer() const;
  const JSONReader& json_reader() const;

 private:
  friend class RouteGroup;
  struct Impl;
  const std::vector<const Handler*>& Chain(const RouteEntry& route) const;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RouteGroup> root_;
};

// The request guard's wrapper: runs fn, catching any exception; on a crash logs
// "[PANIC] Recovered from panic: <what>" with the stack and calls the recovery.
// Exposed for code that runs handler work outside App::Serve.
void GuardCall(Context& ctx, const std::function<void()>& fn, const RecoveryFunc& recover);

}  // namespace tvl::web
