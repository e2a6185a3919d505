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
//
// Every route keeps where it was registered (the caller's file and line) and the
// names of the checks in its chain (Named): App::Routes lists them, which is how the
// programs' "--print-routes" finds the handler of a URL.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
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

// A handler with a name for the route listing: a check (middleware) before a route's
// handler, or a handler whose name says more than its registration line (a forward).
// Runs as the handler it wraps.
struct NamedHandler {
  std::string name;
  Handler fn;
  void operator()(Context& c) const { fn(c); }
};
inline Handler Named(std::string name, Handler h) { return NamedHandler{std::move(name), std::move(h)}; }

// One route as App::Routes lists it.
struct RouteInfo {
  std::string method;               // "GET", ...; kAnyMethod for AnyMethod routes
  std::string path;                 // the whole pattern, group prefixes included
  std::vector<std::string> checks;  // named middleware of its groups, outside in, then of its chain
  std::string handler;              // the name of its handler; "" when it has none
  std::string file;                 // where it was registered, relative to the source tree
  unsigned line = 0;
  bool non_blocking = false;  // registered with HandleNonBlocking
};

// The listing's text: one line a route, its fields separated by tabs: method, path,
// checks (joined by ","; "-" when none), "file:line", and the handler's name when it
// has one.
std::string FormatRoutes(const std::vector<RouteInfo>& routes);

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
  // `where` is the registration's place in the source (the caller's, by default).
  using Where = std::source_location;
  RouteGroup& Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                     Where where = Where::current());
  RouteGroup& GET(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("GET", p, {std::move(h)}, w);
  }
  RouteGroup& POST(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("POST", p, {std::move(h)}, w);
  }
  RouteGroup& PUT(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("PUT", p, {std::move(h)}, w);
  }
  RouteGroup& DELETE(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("DELETE", p, {std::move(h)}, w);
  }
  RouteGroup& PATCH(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("PATCH", p, {std::move(h)}, w);
  }
  RouteGroup& HEAD(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("HEAD", p, {std::move(h)}, w);
  }
  RouteGroup& OPTIONS(std::string_view p, Handler h, Where w = Where::current()) {
    return Handle("OPTIONS", p, {std::move(h)}, w);
  }
  // The same handlers for GET, POST, PUT, DELETE, PATCH, HEAD and OPTIONS.
  RouteGroup& Any(std::string_view path, Handler h, Where where = Where::current());
  // A route for every method, also those of protocols with their own (PROPFIND,
  // MKCOL, LOCK, ...): used when the path has no route for the request's own
  // method. The handler reads the method from Context::Method.
  RouteGroup& AnyMethod(std::string_view path, std::vector<Handler> handlers, Where where = Where::current());
  // A route whose handler, and the middleware around it, never block (no disk,
  // network, command or lock waits; no streamed body): it runs on the connection's
  // I/O thread and saves two thread hand-offs (readiness probes, tiny answers).
  // Requests whose body is not small still run on a handler thread.
  RouteGroup& HandleNonBlocking(std::string_view method, std::string_view path, Handler h,
                                Where where = Where::current());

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
  using Where = RouteGroup::Where;
  RouteGroup& Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                     Where where = Where::current()) {
    return root_->Handle(method, path, std::move(handlers), where);
  }
  RouteGroup& GET(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->GET(p, std::move(h), w);
  }
  RouteGroup& POST(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->POST(p, std::move(h), w);
  }
  RouteGroup& PUT(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->PUT(p, std::move(h), w);
  }
  RouteGroup& DELETE(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->DELETE(p, std::move(h), w);
  }
  RouteGroup& HEAD(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->HEAD(p, std::move(h), w);
  }
  RouteGroup& Any(std::string_view p, Handler h, Where w = Where::current()) {
    return root_->Any(p, std::move(h), w);
  }

  // Every route in the order of registration, as the route listing shows it. Call
  // after registration has ended.
  std::vector<RouteInfo> Routes() const;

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
