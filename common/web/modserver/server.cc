/*
 * Runs a set of web servers from a JSON configuration and swaps in a new one while the servers
 * that stay keep running. LoadLocked checks the configuration, builds modules, routes and an App
 * per server into a Running, applies the listeners, and only then switches over under state_mu_; a
 * listener that is refused rolls back those already changed. Requests go from the App to the
 * RouteList and end in Account, at once or through LaterReply. load_mu_ keeps loads and Stop one
 * at a time and is taken before state_mu_, which guards the state the accessors read.
 */
#include "common/web/modserver/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log/log.h"
#include "common/web/listen.h"
#include "common/web/modserver/accesslog.h"
#include "common/web/modserver/routes.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kAdminBodyLimit = 16u << 20;

// Writes `data` to `path` with `mode` through a temporary file and a rename, so a
// reader sees the old or the new file, never a part.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary lies beside the target, so the rename stays on one file system, and carries the
  // process id, so two processes do not share one. A leftover of the same name is removed first,
  // as O_EXCL would refuse it.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Err(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since close and unlink may set errno themselves.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    // write may take only a part: of 10,000 bytes it might take 4,096, and the next round then
    // asks for the other 5,904.
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
  return Ok();
}

// The ALPN list of a server's TLS listeners from its "protocols" ("h1", "h2"; none
// given: both). HTTP/2 is offered first. HTTP/3 (QUIC over UDP) is not served, and a
// configuration that asks for it is refused rather than silently served without it.
Result<std::vector<std::string>> AlpnOf(const json& sj) {
  if (!sj.contains("protocols")) return std::vector<std::string>{"h2", "http/1.1"};
  const json& p = sj["protocols"];
  if (!p.is_array() || p.empty()) return Err("\"protocols\" is not a list of protocols");
  // Flags rather than a list: repeats collapse and the configured order is lost, so ["h1", "h2"]
  // still yields h2 before http/1.1, while ["h1"] yields http/1.1 alone.
  bool h1 = false, h2 = false;
  for (const auto& e : p) {
    if (!e.is_string()) return Err("\"protocols\" is not a list of protocols");
    const auto& name = e.get_ref<const std::string&>();
    if (name == "h1") {
      h1 = true;
    } else if (name == "h2") {
      h2 = true;
    } else if (name == "h3") {
      return Err("protocol \"h3\": HTTP/3 is not served (\"h1\" and \"h2\" are)");
    } else {
      return Err(fmt::format("unknown protocol \"{}\" (\"h1\" or \"h2\")", name));
    }
  }
  std::vector<std::string> alpn;
  if (h2) alpn.push_back("h2");
  if (h1) alpn.push_back("http/1.1");
  return alpn;
}

Result<std::vector<std::string>> Texts(const json& j, std::string_view key) {
  std::vector<std::string> out;
  // Callers pass null for a missing key, which gives an empty list rather than an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return Err(fmt::format("\"{}\" is not a list of texts", key));
  for (const auto& e : j) {
    if (!e.is_string()) return Err(fmt::format("\"{}\" is not a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ListenerConfig Listener(const std::string& host, int port) {
  ListenerConfig lc;
  lc.host = host;
  lc.port = port;
  return lc;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // An IPv6 host stands in brackets in a Host header: "[::1]" loses its first and last character
  // and compares as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

namespace {
// What the requests of one server of one load run on.
struct ServeState {
  std::string name;
  std::shared_ptr<RouteList> routes;
  std::shared_ptr<RollingFile> log;
  Redaction redact;
  std::string logger;
  const Metrics::Label* unanswered = nullptr;  // the label of a request no handler answered
};

// A request's access line and metrics, from what its reply was.
void Account(const ServeState& s, Metrics& metrics, const Context& c, const Metrics::Label* handler, int status,
             uint64_t size, std::chrono::steady_clock::time_point t0) {
  const auto end = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(end - t0).count();
  metrics.Observe(handler ? handler : s.unanswered, c.Method(), status, secs);
  if (s.log) s.log->WriteAccessLine(c, status, size, secs, s.redact, s.logger, end);
}

// Accounts for a request whose reply ends after its handler returned (a forward, a
// file, a streamed body): with the status the client got, the body bytes sent and
// the time up to then.
struct LaterReply final : Context::ReplyEndHook {
  std::shared_ptr<ServeState> state;
  Metrics* metrics = nullptr;
  const Metrics::Label* handler = nullptr;
  std::chrono::steady_clock::time_point t0;

  void ReplyEnded(Context& c, const Context::ReplyEnd& end) override {
    auto s = std::move(state);  // an old load's state is not held past its request
    // The reply is already over, so a failure to account for it is logged and goes no further.
    try {
      Account(*s, *metrics, c, handler, end.status, end.body_bytes, t0);
    } catch (const std::exception& e) {
      TVL_LOGE("access log: {}", e.what());
    }
  }
};
}  // namespace

// One server of one load: its listeners and its application.
struct ModServer::Served {
  std::string name;
  // The ports are overwritten with those ApplyListeners reported, so that a rollback in a later
  // load asks for the same ones again.
  std::vector<ListenerConfig> listeners;
  // Shared with the App's request handler and with a pending LaterReply, so it can outlive this
  // Served.
  std::shared_ptr<ServeState> state = std::make_shared<ServeState>();
  std::shared_ptr<App> app;
  std::vector<int> ports;
};

// The modules and servers of one load.
struct ModServer::Running {
  Instances instances;
  std::vector<std::shared_ptr<Served>> servers;
  std::vector<ListenerConfig> admin;
  std::string admin_listen;
  std::string in_flight_name, duration_name;
  std::string storage_root;
};

ModServer::ModServer(const Registry& reg, ModServerOptions o) : reg_(reg), opts_(std::move(o)) {}

ModServer::~ModServer() { Stop(); }

Status ModServer::Load(std::string_view config_text) {
  auto j = json::parse(config_text, nullptr, false);
  if (j.is_discarded()) return Err("configuration: not JSON");
  return Load(j);
}

Status ModServer::Load(const json& config) {
  std::lock_guard lk(load_mu_);
  // json::value throws when a key holds a type that its default's type cannot be read from; such
  // errors come back as a Status like the rest.
  try {
    return LoadLocked(config);
  } catch (const std::exception& e) {
    return Err(std::string("load: ") + e.what());
  }
}

nlohmann::json ModServer::Config() const {
  std::lock_guard lk(state_mu_);
  return config_;
}

// One port for each listener opened, in the configured order; a TLS listener left out for want of
// its files has no entry. The list is empty for an unknown server or when nothing runs.
std::vector<int> ModServer::Ports(const std::string& server) const {
  std::lock_guard lk(state_mu_);
  if (!running_) return {};
  for (const auto& s : running_->servers)
    if (s->name == server) return s->ports;
  return {};
}

int ModServer::AdminPort() const {
  std::lock_guard lk(state_mu_);
  return admin_port_;
}

uint64_t ModServer::Generation() const {
  std::lock_guard lk(state_mu_);
  return generation_;
}

Status ModServer::LoadLocked(const json& config) {
  {
    std::lock_guard lk(state_mu_);
    // Compared by value, so key order and spacing do not count as a change, and neither does new
    // content in a file the configuration only names, such as a certificate. After Stop running_
    // is null, and the same configuration loads again.
    if (running_ && config == config_) return Ok();  // unchanged
  }
  if (!config.is_object()) return Err("configuration: not an object");
  auto run = std::make_shared<Running>();

  // Admin endpoint: loopback only.
  bool admin_on = true;
  run->admin_listen = std::string(kDefaultAdminListen);
  if (config.contains("admin")) {
    const auto& a = config["admin"];
    if (!a.is_object()) return Err("admin: not an object");
    if (a.contains("disabled")) {
      if (!a["disabled"].is_boolean()) return Err("admin: \"disabled\" is not true or false");
      admin_on = !a["disabled"].get<bool>();
    }
    if (a.contains("listen")) {
      if (!a["listen"].is_string()) return Err("admin: \"listen\" is not a text");
      run->admin_listen = a["listen"].get<std::string>();
    }
  }
  if (admin_on) {
    auto addr = ParseListenAddress(run->admin_listen);
    if (!addr) return Err("admin: " + addr.error().msg);
    if (!IsLoopbackHost(addr->host))
      return Err(fmt::format("admin: \"{}\" is not a loopback address; the admin endpoint listens on loopback only",
                             run->admin_listen));
    run->admin.push_back(Listener(addr->host, addr->port));
  }

  if (config.contains("storage")) {
    const auto& s = config["storage"];
    if (!s.is_object() || (s.contains("root") && !s["root"].is_string())) return Err("storage: \"root\" is not a text");
    run->storage_root = s.value("root", "");
  }

  std::map<std::string, std::pair<std::string, std::string>> certs;
  if (config.contains("tls")) {
    const auto& t = config["tls"];
    if (!t.is_object()) return Err("tls: not an object");
    for (const auto& c : t.value("certificates", json::array())) {
      // The null default makes a missing key and a value of the wrong type fail the same test.
      if (!c.is_object() || !c.value("cert_file", json()).is_string() || !c.value("key_file", json()).is_string())
        return Err("tls: a certificate needs \"cert_file\" and \"key_file\"");
      // Keyed by tag for the listeners to look up; of two certificates with one tag the later
      // wins.
      certs[c.value("tag", "")] = {c["cert_file"].get<std::string>(), c["key_file"].get<std::string>()};
    }
  }

  std::map<std::string, RollOptions> logs;
  if (config.contains("logs")) {
    if (!config["logs"].is_object()) return Err("logs: not an object");
    for (const auto& [name, l] : config["logs"].items()) {
      auto o = RollOptionsFromJson(l);
      if (!o) return Err(fmt::format("logs {}: {}", name, o.error().msg));
      logs[name] = *o;
    }
  }

  ProvisionContext pc{reg_, run->instances, ""};
  // The checks above return Err directly because no module exists yet; from here on a refusal must
  // also discard the modules already in run->instances.
  auto fail = [&](std::string msg) -> Status {
    run->instances.DiscardAll();
    return Err(std::move(msg));
  };
  // A named copy, because items() only refers to the object it walks, and a temporary would be
  // destroyed before the loop's first pass.
  const json servers = config.value("servers", json::object());
  if (!servers.is_object()) return fail("servers: not an object");
  for (const auto& [name, sj] : servers.items()) {
    auto where = [&](std::string_view what) { return fmt::format("server {}: {}", name, what); };
    if (!sj.is_object()) return fail(where("not an object"));
    auto srv = std::make_shared<Served>();
    srv->name = name;
    auto alpn = AlpnOf(sj);
    if (!alpn) return fail(where(alpn.error().msg));
    for (const auto& lj : sj.value("listen", json::array())) {
      if (!lj.is_object() || !lj.value("address", json()).is_string())
        return fail(where("a listener needs \"address\""));
      auto addr = ParseListenAddress(lj["address"].get<std::string>());
      if (!addr) return fail(where(addr.error().msg));
      ListenerConfig lc = Listener(addr->host, addr->port);
      // A relayed listener: the relay client and tunnels connect here, and its
      // requests are marked (Context::IsTunnelled) so they are never taken as local.
      lc.mark_tunnelled = lj.value("relayed", false);
      if (lj.value("tls", false)) {
        auto it = certs.find(lj.value("certificate", ""));
        if (it == certs.end())
          return fail(where(fmt::format("no certificate tagged \"{}\"", lj.value("certificate", ""))));
        lc.tls = true;
        lc.cert_file = it->second.first;
        lc.key_file = it->second.second;
        lc.alpn = *alpn;
        std::error_code ec;
        // With the option on, one missing file drops just this listener and the load goes on. This
        // overload of exists does not throw: it returns false on an error, which then counts as
        // missing. With the option off, the listener is kept without looking at its files here.
        if (opts_.skip_tls_without_certificate &&
            (!fs::exists(lc.cert_file, ec) || !fs::exists(lc.key_file, ec))) {
          TVL_LOGW("server {}: no certificate at {}; TLS listener {} not opened", name, lc.cert_file,
                       lj["address"].get<std::string>());
          continue;
        }
      }
      srv->listeners.push_back(std::move(lc));
    }
    // Must come before Build, which labels each handler with this name.
    pc.server = name;
    auto routes = RouteList::Build(sj.value("routes", json::array()), pc);
    if (!routes) return fail(where(routes.error().msg));
    srv->state->name = name;
    srv->state->unanswered = Metrics::LabelOf(name, "");
    srv->state->routes = std::move(*routes);
    if (sj.contains("access_log")) {
      const auto& al = sj["access_log"];
      if (!al.is_object()) return fail(where("\"access_log\" is not an object"));
      std::string log_name = al.value("log", "default");
      auto it = logs.find(log_name);
      if (it == logs.end()) return fail(where(fmt::format("access log \"{}\" is not in \"logs\"", log_name)));
      srv->state->log = std::make_shared<RollingFile>(it->second);
      // Opened during the load, so a log that cannot be opened refuses the configuration instead
      // of failing requests later.
      if (auto st = srv->state->log->Open(); !st) return fail(where(st.error().msg));
      auto h = Texts(al.value("redact_headers", json()), "redact_headers");
      auto q = Texts(al.value("redact_query", json()), "redact_query");
      if (!h) return fail(where(h.error().msg));
      if (!q) return fail(where(q.error().msg));
      srv->state->redact = {std::move(*h), std::move(*q)};
      srv->state->logger = "http.log.access." + log_name;
    }
    if (sj.contains("metrics")) {
      const auto& m = sj["metrics"];
      std::string f = m.value("in_flight", std::string(kDefaultInFlightMetric));
      std::string d = m.value("duration", std::string(kDefaultDurationMetric));
      // A missing name takes its default, so giving just "in_flight" can still clash with the
      // default duration name; equal names are refused.
      if (!Metrics::ValidName(f) || !Metrics::ValidName(d) || f == d) return fail(where("bad metric names"));
      run->in_flight_name = f;
      run->duration_name = d;
    }
    // The server's application: every request runs the route list of this load.
    auto app = std::make_shared<App>();
    // Belongs to the ModServer, not to a load, so one Metrics serves every configuration. The
    // pointer stays good for the handler below because the destructor runs Stop, which shuts the
    // servers down first.
    Metrics* metrics = &metrics_;
    // The application holds its server state: requests still running on a
    // replaced configuration keep what they use.
    std::shared_ptr<ServeState> s = srv->state;
    // The App is given no routes of its own, so its not-found handler takes every request.
    app->SetNotFound([s, metrics, unrouted = opts_.unrouted](Context& c) {
      // The connection's clock reading when it took the request up, when it has one.
      auto t0 = c.Started();
      if (t0 == std::chrono::steady_clock::time_point{}) t0 = std::chrono::steady_clock::now();
      // The exchange's path texts live in buffers this thread keeps across requests.
      static thread_local std::string kept_path, kept_raw;
      Exchange ex(c, s->unanswered->server, std::move(kept_path), std::move(kept_raw));
      struct GiveBack {
        Exchange& ex;
        // give_back is declared after ex, so this runs while ex still exists, on a throw as well.
        // A buffer grown to 10,000 bytes exceeds the 4,096 kept: it is freed with ex, and a later
        // long path allocates anew.
        ~GiveBack() {
          constexpr size_t kKept = 4u << 10;  // a rare long path's memory is not kept
          if (ex.path.capacity() <= kKept) kept_path = std::move(ex.path);
          if (ex.raw_path.capacity() <= kKept) kept_raw = std::move(ex.raw_path);
        }
      } give_back{ex};
      ex.metrics = metrics;
      try {
        // A handler may write a reply and still return kPass; the Written checks keep a 404 from
        // being put over it, or over what unrouted wrote.
        if (s->routes->Serve(ex) == Outcome::kPass && !c.Written()) {
          if (unrouted) unrouted(c);
          if (!c.Written()) c.Empty(404);
        }
      } catch (...) {
        // Counted as a 500 under the answering handler if one was recorded, else as unanswered;
        // the exception then goes on to the caller.
        Account(*s, *metrics, c, ex.handler, 500, c.ResponseBody().size(), t0);
        throw;
      }
      if (c.AnsweredLater()) {
        // Status and size are not final yet, so the hook takes what Account needs and this path
        // returns without accounting; otherwise the request would be counted twice.
        auto& later = c.ArmReplyEnd<LaterReply>();
        later.state = s;
        later.metrics = metrics;
        later.handler = ex.handler;
        later.t0 = t0;
        return;
      }
      Account(*s, *metrics, c, ex.handler, c.Status(), c.ResponseBody().size(), t0);
    });
    srv->app = app;
    run->servers.push_back(std::move(srv));
  }

  // Listeners, all or nothing: the admin endpoint first, then each server; a
  // failure puts back the sets already changed.
  std::vector<std::pair<Server*, std::vector<ListenerConfig>>> undo;
  // New servers stay out of undo: they have no earlier set to restore and are simply destroyed on
  // a rollback.
  std::map<std::string, std::unique_ptr<Server>> fresh;
  std::unique_ptr<Server> fresh_admin;
  std::shared_ptr<Running> old;
  {
    std::lock_guard lk(state_mu_);
    old = running_;
  }
  auto rollback = [&](std::string msg) -> Status {
    for (auto& [server, set] : undo) (void)server->ApplyListeners(set);
    fresh.clear();
    fresh_admin.reset();
    return fail(std::move(msg));
  };
  int admin_port = 0;
  {
    Server* admin = admin_.get();
    if (!admin && !run->admin.empty()) {
      auto app = std::make_shared<App>();
      // Captures the ModServer, not a load, so the admin App needs no replacement at a switch.
      app->SetNotFound([this](Context& c) { HandleAdmin(c); });
      fresh_admin = std::make_unique<Server>(app, opts_.server);
      admin = fresh_admin.get();
    }
    if (admin) {
      // With the endpoint disabled, this gives a Server left from an earlier load an empty set;
      // the Server itself is kept for a load that turns it on again.
      auto ports = admin->ApplyListeners(run->admin);
      if (!ports) return rollback("admin: " + ports.error().msg);
      if (admin_) undo.emplace_back(admin, old ? old->admin : std::vector<ListenerConfig>{});
      if (!ports->empty()) {
        admin_port = (*ports)[0];
        run->admin[0].port = admin_port;
      }
    }
  }
  for (auto& srv : run->servers) {
    Server* server = nullptr;
    if (auto it = servers_.find(srv->name); it != servers_.end()) {
      server = it->second.get();
    } else {
      // Takes its listeners now but is started only at the switch; a server that already exists
      // keeps its old App until then.
      auto s = std::make_unique<Server>(srv->app, opts_.server);
      server = s.get();
      fresh[srv->name] = std::move(s);
    }
    auto ports = server->ApplyListeners(srv->listeners);
    if (!ports) return rollback(fmt::format("server {}: {}", srv->name, ports.error().msg));
    if (!fresh.contains(srv->name)) {
      std::vector<ListenerConfig> before;
      if (old)
        for (const auto& o : old->servers)
          if (o->name == srv->name) before = o->listeners;
      undo.emplace_back(server, std::move(before));
    }
    srv->ports = *ports;
    for (size_t i = 0; i < ports->size() && i < srv->listeners.size(); ++i) srv->listeners[i].port = (*ports)[i];
  }

  // The switch: new requests run on the new routes from here on.
  std::vector<std::unique_ptr<Server>> removed;
  {
    std::lock_guard lk(state_mu_);
    for (auto& srv : run->servers) {
      if (auto it = fresh.find(srv->name); it != fresh.end()) {
        it->second->Start();
        servers_[srv->name] = std::move(it->second);
      } else {
        servers_[srv->name]->SetApp(srv->app);
      }
    }
    for (auto it = servers_.begin(); it != servers_.end();) {
      bool keep = false;
      for (const auto& srv : run->servers) keep = keep || srv->name == it->first;
      if (keep) {
        ++it;
      } else {
        // Only moved out here: Shutdown runs after the lock is released, so Ports, Config and
        // admin requests do not wait for it.
        removed.push_back(std::move(it->second));
        it = servers_.erase(it);
      }
    }
    if (fresh_admin) {
      fresh_admin->Start();
      admin_ = std::move(fresh_admin);
    }
    admin_port_ = admin_port;
    admin_listen_ = run->admin_listen;
    running_ = run;
    config_ = config;
    // Counts switches: a refused or unchanged configuration leaves it as it is.
    ++generation_;
  }
  if (!run->in_flight_name.empty()) metrics_.SetNames(run->in_flight_name, run->duration_name);
  for (auto& s : removed) s->Shutdown();
  if (!run->storage_root.empty()) {
    std::error_code ec;
    fs::create_directories(run->storage_root, ec);
    ::chmod(run->storage_root.c_str(), 0700);
    // A failed save is only logged, since the new configuration already serves and the load still
    // succeeds. Mode 0600 leaves the file to its owner.
    if (auto st = WriteAtomic((fs::path(run->storage_root) / kAutosaveName).string(), config.dump(2), 0600); !st)
      TVL_LOGE("save configuration: {}", st.error().msg);
  }
  // Comes last, once new requests no longer reach the old routes. A request still running there
  // holds the modules through its ServeState, so they are not destroyed under it.
  if (old) old->instances.CleanupAll();
  return Ok();
}

void ModServer::Stop() {
  std::lock_guard lk(load_mu_);
  std::map<std::string, std::unique_ptr<Server>> servers;
  std::unique_ptr<Server> admin;
  std::shared_ptr<Running> run;
  {
    std::lock_guard sl(state_mu_);
    // Taken out under state_mu_ and shut down after it is released. A second call, such as the
    // destructor's after an explicit Stop, finds nothing left to do.
    servers.swap(servers_);
    admin.swap(admin_);
    run.swap(running_);
    config_ = json();
    admin_port_ = 0;
  }
  // Shutdown comes first, as requests use the logs and modules handled below.
  for (auto& [name, s] : servers) s->Shutdown();
  if (admin) admin->Shutdown();
  if (run) {
    // The lines of the requests served are in the files when Stop returns, the
    // rolled files compressed.
    for (auto& srv : run->servers)
      if (srv->state->log) srv->state->log->Drain();
    run->instances.CleanupAll();
  }
}

void ModServer::HandleAdmin(Context& c) {
  // Browsers may reach loopback too: a request must name a loopback host, and a
  // browser's Origin must be the endpoint itself.
  std::string host = c.Header("Host");
  // "localhost:9000" is cut at its last colon. With a bracket present the colons may belong to the
  // address, so "[::1]:9000" is cut after the bracket, giving "[::1]".
  std::string host_only = host;
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host_only = host.substr(0, colon);
  else if (auto br = host.find(']'); br != std::string::npos)
    host_only = host.substr(0, br + 1);
  std::string origin = c.Header("Origin");
  std::string self;
  {
    // Copied under the lock, which is given up at the end of this block: the Load below takes
    // state_mu_ itself.
    std::lock_guard lk(state_mu_);
    self = admin_listen_;
  }
  if (!IsLoopbackHost(host_only) || (!origin.empty() && origin != "http://" + self)) {
    c.JSON(403, json{{"error", "refused: not a local caller"}});
    return;
  }
  const std::string& path = c.Path();
  if (path == "/load") {
    if (c.Method() != "POST") {
      c.JSON(405, json{{"error", "method not allowed"}});
      return;
    }
    std::string type = c.Header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" passes as well.
    if (!type.starts_with("application/json")) {
      c.JSON(415, json{{"error", "Content-Type must be application/json"}});
      return;
    }
    auto body = c.Body(kAdminBodyLimit);
    if (!body) {
      c.JSON(413, json{{"error", body.error().msg}});
      return;
    }
    if (auto st = Load(std::string_view(*body)); !st) {
      c.JSON(400, json{{"error", st.error().msg}});
      return;
    }
    c.JSON(200, json::object());
    return;
  }
  if ((path == "/config" || path == "/config/") && c.Method() == "GET") {
    c.JSON(200, Config());
    return;
  }
  if (path == "/metrics" && c.Method() == "GET") {
    c.Data(200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Text());
    return;
  }
  // Any other path, and /config or /metrics with a method other than GET, ends here.
  c.JSON(404, json{{"error", "not found"}});
}

}  // namespace tvl::web::modserver
