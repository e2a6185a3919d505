#include "common/web/app.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"

#include "common/web/internal.h"

namespace tvl::web {

namespace {

// Look-ups by string_view without building a string.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using StrMap = std::unordered_map<std::string, T, StrHash, std::equal_to<>>;

// Whole paths to their routes, open-addressed with each path's hash kept beside it:
// a look-up hashes the path once, eight bytes at a time, and compares the path only
// where the hashes agree.
template <class T>
class PathTable {
 public:
  const T* Find(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    const size_t h = Context::FoldHash(path), mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.value) return nullptr;
      if (s.hash == h && s.path == path) return s.value;
    }
  }
  // Sets the value of a path (replacing one set before); the value must not be null.
  void Put(std::string_view path, T* value) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const size_t h = Context::FoldHash(path);
    if (Slot& s = SlotOf(path, h); s.value) {
      s.value = value;
    } else {
      s = Slot{h, std::string(path), value};
      ++used_;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string path;
    T* value = nullptr;  // null: a free slot
  };
  // The slot that holds path, or the free one it would go to.
  Slot& SlotOf(std::string_view path, size_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.value || (s.hash == h && s.path == path)) return s;
    }
  }
  void Grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, slots_.size() * 2)));
    for (Slot& s : old)
      if (s.value) SlotOf(s.path, s.hash) = std::move(s);
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A source file's path below the source tree: the compiler names it from the source
// tree's absolute path or from the build folder (as given when it was built elsewhere).
std::string SourceRelative(std::string_view file) {
#if defined(TVL_SOURCE_PREFIX) && defined(TVL_SOURCE_FROM_BUILD)
  for (std::string_view prefix : {std::string_view(TVL_SOURCE_PREFIX), std::string_view(TVL_SOURCE_FROM_BUILD)}) {
    if (!prefix.empty() && file.starts_with(prefix)) {
      file.remove_prefix(prefix.size());
      break;
    }
  }
#endif
  return std::string(file);
}

// The listing's name of a handler; "" when it has none.
std::string NameOf(const Handler& h) {
  const auto* n = h.target<NamedHandler>();
  return n ? n->name : std::string();
}

}  // namespace

// A registered route (or the not-found answer of a group) with its whole chain:
// the middleware of every enclosing group from the outside in, then the handlers.
// The chain is flattened on first use and again only after middleware was added.
struct RouteEntry {
  std::vector<Handler> handlers;
  RouteGroup* group = nullptr;
  bool non_blocking = false;
  mutable std::mutex mu;
  mutable std::atomic<uint64_t> built{0};  // the middleware generation of chain
  mutable std::vector<const Handler*> chain;
};

namespace {

using Route = RouteEntry;

struct Node {
  StrMap<std::unique_ptr<Node>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catchall;
  std::string catch_name;
  std::unique_ptr<Route> route;
};

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segs;
  for (;;) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (b.empty()) return out.empty() ? "/" : out;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// A request path split into segments on its literal slashes, each segment then
// percent-decoded: an encoded slash ("%2F") stays inside its segment and never
// matches a route boundary.
// Segments without an escape are views into raw; decoded ones live in storage.
struct PathSegments {
  std::string_view raw;
  std::vector<std::string_view> decoded;
  std::vector<size_t> offset;  // where each segment starts in raw
  std::vector<std::string> storage;
};

// Splits raw into out (reused between requests: no allocation once warm).
void SplitRequestPath(std::string_view raw, PathSegments& out) {
  out.raw = raw;
  out.decoded.clear();
  out.offset.clear();
  out.storage.clear();
  size_t pos = !raw.empty() && raw.front() == '/' ? 1 : 0;
  if (pos >= raw.size()) return;
  if (raw.find('%') != std::string_view::npos)
    out.storage.reserve(size_t(std::count(raw.begin(), raw.end(), '/')) + 1);  // views stay valid
  for (;;) {
    auto slash = raw.find('/', pos);
    std::string_view seg = raw.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    out.offset.push_back(pos);
    if (seg.find('%') == std::string_view::npos) {
      out.decoded.push_back(seg);
    } else {
      out.storage.push_back(PercentDecode(seg, false));
      out.decoded.push_back(out.storage.back());
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
}

const Route* MatchNode(const Node* n, const PathSegments& segs, size_t i,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (!n) return nullptr;
  if (i == segs.decoded.size()) {
    if (n->route) return n->route.get();
    if (n->catchall) {
      params.emplace_back(n->catch_name, "");
      return n->catchall.get();
    }
    return nullptr;
  }
  std::string_view seg = segs.decoded[i];
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (const Route* r = MatchNode(it->second.get(), segs, i + 1, params)) return r;
  }
  if (n->param && !seg.empty()) {
    size_t mark = params.size();
    params.emplace_back(n->param_name, seg);
    if (const Route* r = MatchNode(n->param.get(), segs, i + 1, params)) return r;
    params.resize(mark);
  }
  if (n->catchall) {
    // The rest of the path from this segment on, with its leading slash.
    params.emplace_back(n->catch_name, PercentDecode(segs.raw.substr(segs.offset[i] - 1), false));
    return n->catchall.get();
  }
  return nullptr;
}

std::string DefaultLanguage(Context& ctx) {
  std::string v = ctx.Header("Accept-Language");
  auto end = v.find_first_of(",;");
  std::string tag = v.substr(0, end);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  while (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
  return tag;
}


}  // namespace

struct App::Impl {
  StrMap<std::unique_ptr<Node>> trees;  // by method
  // The routes without parameters by method and whole path: a request path without
  // escapes that names one is answered by it, as the walk of the tree would (static
  // segments come first at every level), in one look-up.
  // Methods are few: the method's map is found by comparing its name.
  std::vector<std::pair<std::string, PathTable<const Route>>> fixed;
  PathTable<const Route>& FixedOf(std::string_view method) {
    for (auto& [m, routes] : fixed)
      if (m == method) return routes;
    return fixed.emplace_back(std::string(method), PathTable<const Route>()).second;
  }
  // Every route in the order of registration, for the listing.
  struct Registered {
    std::string method;
    std::string path;
    const Route* route;
    std::string file;
    unsigned line;
  };
  std::vector<Registered> registered;
  std::vector<std::unique_ptr<RouteGroup>> groups;
  // Bumped whenever middleware is added: flattened chains are then built again.
  std::atomic<uint64_t> middleware_gen{1};
  // The answer for paths without a route (the application's middleware, then the
  // not-found handler).
  RouteEntry not_found_route;
  Handler not_found;
  RecoveryFunc recovery;
  LanguageFunc language = DefaultLanguage;
  JSONWriter writer;
  JSONReader reader;

  // The route of a request: the method's own routes first, then the any-method
  // routes. Fills params; nullptr when none matches.
  const Route* Find(std::string_view method, std::string_view raw_path,
                    std::vector<std::pair<std::string, std::string>>& params) const {
    if (trees.empty()) return nullptr;  // an application that routes in its not-found handler
    for (const auto& [m, routes] : fixed) {
      if (m != method) continue;
      if (!raw_path.empty() && raw_path.front() == '/' && raw_path.find('%') == std::string_view::npos) {
        if (const Route* r = routes.Find(raw_path)) return r;
      }
      break;
    }
    static thread_local PathSegments segs;  // Find never re-enters before it returns
    SplitRequestPath(raw_path, segs);
    if (auto it = trees.find(method); it != trees.end()) {
      if (const Route* r = MatchNode(it->second.get(), segs, 0, params)) return r;
      params.clear();
    }
    if (auto it = trees.find(kAnyMethod); it != trees.end()) {
      if (const Route* r = MatchNode(it->second.get(), segs, 0, params)) return r;
      params.clear();
    }
    return nullptr;
  }
};

RouteGroup::RouteGroup(App* app, RouteGroup* parent, std::string prefix)
    : app_(app), parent_(parent), prefix_(std::move(prefix)) {}

RouteGroup& RouteGroup::Use(Handler mw) {
  middleware_.push_back(std::move(mw));
  app_->impl_->middleware_gen.fetch_add(1, std::memory_order_release);
  return *this;
}

RouteGroup& RouteGroup::Group(std::string_view prefix, std::vector<Handler> middleware) {
  std::string full = prefix_;
  if (!prefix.empty()) full = JoinPath(prefix_, prefix);
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full == "/") full.clear();
  auto g = std::unique_ptr<RouteGroup>(new RouteGroup(app_, this, std::move(full)));
  g->middleware_ = std::move(middleware);
  RouteGroup& ref = *g;
  app_->impl_->groups.push_back(std::move(g));
  return ref;
}

RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                               Where where) {
  if (handlers.empty()) throw std::logic_error("route without handler");
  std::string full = JoinPath(prefix_, path);
  auto& root = app_->impl_->trees[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = Split(full);
  auto route = std::make_unique<Route>();
  route->handlers = std::move(handlers);
  route->group = this;
  auto record = [&, raw = route.get()] {
    app_->impl_->registered.push_back({std::string(method), full, raw, SourceRelative(where.file_name()), where.line()});
  };
  bool has_param = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size() || s.size() == 1) throw std::logic_error("catch-all must end the pattern: " + full);
      if (n->catchall) throw std::logic_error("duplicate route: " + std::string(method) + " " + full);
      n->catch_name.assign(s.substr(1));
      n->catchall = std::move(route);
      record();
      return *this;
    }
    if (!s.empty() && s.front() == ':') {
      has_param = true;
      if (s.size() == 1) throw std::logic_error("unnamed parameter: " + full);
      if (n->param && n->param_name != s.substr(1))
        throw std::logic_error("conflicting parameter names: " + full);
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name.assign(s.substr(1));
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->route) throw std::logic_error("duplicate route: " + std::string(method) + " " + full);
  n->route = std::move(route);
  record();
  if (!has_param && !full.empty() && full.front() == '/') app_->impl_->FixedOf(method).Put(full, n->route.get());
  return *this;
}

RouteGroup& RouteGroup::HandleNonBlocking(std::string_view method, std::string_view path, Handler h,
                                          Where where) {
  Handle(method, path, {std::move(h)}, where);
  std::vector<std::pair<std::string, std::string>> params;
  std::string full = JoinPath(prefix_, path);
  PathSegments segs;
  SplitRequestPath(full, segs);
  const Route* r = MatchNode(app_->impl_->trees[std::string(method)].get(), segs, 0, params);
  if (r) const_cast<Route*>(r)->non_blocking = true;
  return *this;
}

RouteGroup& RouteGroup::Any(std::string_view path, Handler h, Where where) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) Handle(m, path, {h}, where);
  return *this;
}

RouteGroup& RouteGroup::AnyMethod(std::string_view path, std::vector<Handler> handlers, Where where) {
  return Handle(kAnyMethod, path, std::move(handlers), where);
}

App::App() : impl_(std::make_unique<Impl>()), root_(new RouteGroup(this, nullptr, "")) {}
App::~App() = default;

App& App::Use(Handler mw) {
  root_->Use(std::move(mw));
  return *this;
}

RouteGroup& App::Group(std::string_view prefix, std::vector<Handler> middleware) {
  return root_->Group(prefix, std::move(middleware));
}

std::vector<RouteInfo> App::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->registered.size());
  for (const auto& r : impl_->registered) {
    RouteInfo info;
    info.method = r.method;
    info.path = r.path;
    info.file = r.file;
    info.line = r.line;
    info.non_blocking = r.route->non_blocking;
    std::vector<const RouteGroup*> groups;
    for (const RouteGroup* g = r.route->group; g != nullptr; g = g->parent_) groups.push_back(g);
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      for (const auto& mw : (*g)->middleware_) {
        if (auto name = NameOf(mw); !name.empty()) info.checks.push_back(std::move(name));
      }
    }
    const auto& hs = r.route->handlers;
    for (size_t i = 0; i + 1 < hs.size(); ++i) {
      if (auto name = NameOf(hs[i]); !name.empty()) info.checks.push_back(std::move(name));
    }
    info.handler = NameOf(hs.back());
    out.push_back(std::move(info));
  }
  return out;
}

std::string FormatRoutes(const std::vector<RouteInfo>& routes) {
  std::string out;
  for (const auto& r : routes) {
    out += r.method + '\t' + r.path + '\t';
    if (r.checks.empty()) out += '-';
    for (size_t i = 0; i < r.checks.size(); ++i) out += (i ? "," : "") + r.checks[i];
    out += '\t' + r.file + ':' + std::to_string(r.line);
    if (!r.handler.empty()) out += '\t' + r.handler;
    out += '\n';
  }
  return out;
}

void App::SetNotFound(Handler h) {
  impl_->not_found = std::move(h);
  impl_->middleware_gen.fetch_add(1, std::memory_order_release);
}
void App::SetRecovery(RecoveryFunc f) { impl_->recovery = std::move(f); }
void App::SetLanguageFunc(LanguageFunc f) { impl_->language = std::move(f); }
void App::SetJSONWriter(JSONWriter w) { impl_->writer = std::move(w); }
void App::SetJSONReader(JSONReader r) { impl_->reader = std::move(r); }
const LanguageFunc& App::language_func() const { return impl_->language; }
const JSONWriter& App::json_writer() const { return impl_->writer; }
const JSONReader& App::json_reader() const { return impl_->reader; }

namespace {

// What a guarded call's crash was: its text and the stack it was thrown from.
struct Crash {
  std::string what, stack;
};

// Inside the catch block of a guarded call: the crash to answer, or null when the
// chain had already been stopped (a reply given), which a crash then changes nothing of.
[[gnu::cold, gnu::noinline]] std::unique_ptr<Crash> TakeCrash(Context& ctx) {
  auto crash = std::make_unique<Crash>();
  crash->what = concurrent::CrashValue(std::current_exception());
  if (ctx.internal().recovered || ctx.IsAborted()) {
    TVL_LOGD("crash after the request was stopped: {}", crash->what);
    return nullptr;
  }
  crash->stack = concurrent::LastThrowTrace();
  concurrent::ReportCrash(std::current_exception());
  return crash;
}

// After the catch block: the reply so far dropped and the recovery's answer given.
[[gnu::cold, gnu::noinline]] void AnswerCrash(Context& ctx, const Crash& crash, const RecoveryFunc& recover) {
  ctx.internal().recovered = true;
  ctx.Abort();
  ctx.ResponseHeaders().Clear();
  ctx.internal().reply = Reply{};
  ctx.MutableResponseBody().clear();
  try {
    if (recover)
      recover(ctx, crash.what, crash.stack);
    else
      ctx.Empty(500);
  } catch (...) {
    concurrent::ReportCrash(std::current_exception());  // the recovery itself crashed
    ctx.ResponseHeaders().Clear();
    ctx.Empty(500);
  }
}

// GuardCall over any callable: no std::function is made for the usual call.
template <class Fn>
inline void Guarded(Context& ctx, const Fn& fn, const RecoveryFunc& recover) {
  std::unique_ptr<Crash> crash;
  try {
    fn();
    return;
  } catch (...) {
    crash = TakeCrash(ctx);
  }
  if (crash) AnswerCrash(ctx, *crash, recover);
}

}  // namespace

void GuardCall(Context& ctx, const std::function<void()>& fn, const RecoveryFunc& recover) {
  Guarded(ctx, fn, recover);
}

bool App::RunsOnIoThread(std::string_view method, std::string_view raw_path) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Route* r = impl_->Find(method, raw_path, params);
  return r && r->non_blocking;
}

RouteMatch App::Match(Context& ctx) const {
  ctx.params_.clear();
  const Route* r = impl_->Find(ctx.Method(), ctx.RawPath(), ctx.params_);
  RouteMatch m;
  m.route_ = r;
  m.app_ = this;
  m.non_blocking = r && r->non_blocking;
  return m;
}

const std::vector<const Handler*>& App::Chain(const RouteEntry& route) const {
  uint64_t gen = impl_->middleware_gen.load(std::memory_order_acquire);
  if (route.built.load(std::memory_order_acquire) == gen) return route.chain;
  std::lock_guard lk(route.mu);
  if (route.built.load(std::memory_order_relaxed) == gen) return route.chain;
  static const Handler kDefaultNotFound = [](Context& c) {
    if (!c.Written()) c.Empty(404);
  };
  static const Handler kNotFoundStatus = [](Context& c) {
    if (!c.Written()) c.Empty(404);
  };
  std::vector<const Handler*> chain;
  // A named handler runs as the handler it names: its name is for the listing only.
  auto add = [&chain](const Handler& h) {
    const Handler* run = &h;
    while (const auto* n = run->target<NamedHandler>()) run = &n->fn;
    chain.push_back(run);
  };
  std::vector<RouteGroup*> groups;
  for (RouteGroup* g = route.group ? route.group : root_.get(); g; g = g->parent_) groups.push_back(g);
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    for (const Handler& h : (*it)->middleware_) add(h);
  if (&route != &impl_->not_found_route) {
    for (const Handler& h : route.handlers) add(h);
  } else if (impl_->not_found) {
    chain.push_back(&impl_->not_found);
    chain.push_back(&kNotFoundStatus);
  } else {
    chain.push_back(&kDefaultNotFound);
  }
  route.chain = std::move(chain);
  route.built.store(gen, std::memory_order_release);
  return route.chain;
}

void App::Serve(Context& ctx) { Serve(ctx, Match(ctx)); }

void App::Serve(Context& ctx, const RouteMatch& m) {
  if (m.app_ != this) return Serve(ctx);  // matched against another application
  ctx.app_ = this;
  const Route* route = static_cast<const Route*>(m.route_);
  if (!route) ctx.SetStatus(404);
  ctx.chain_ = &Chain(route ? *route : impl_->not_found_route);
  ctx.chain_pos_ = 0;
  Guarded(ctx, [&] { ctx.Next(); }, impl_->recovery);
  ctx.chain_ = nullptr;
}

}  // namespace tvl::web
