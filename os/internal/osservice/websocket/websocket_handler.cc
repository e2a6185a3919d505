/*
 * Runs the TLS websocket hub: it logs clients in during the HTTP upgrade, keeps their connections
 * in listeners_, and passes their JSON requests to handlers found by method name. A second path
 * joins an administrator's websocket to an allowed TCP port on loopback. StartListener binds,
 * publishes the server and blocks until it ends; Destroy, called from another thread, stops it,
 * and since stopping_ is never reset a stopped hub does not start again. mu_ guards that life
 * cycle and handlers_mu_ the handler table.
 */
#include "os/internal/osservice/websocket/websocket_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>

#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/log/log.h"
#include "common/sutils/json_depth.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "common/web/listen.h"
#include "common/web/server.h"

namespace tvl::osservice {
namespace {

// Header first, then the query parameter.
std::string HeaderOrQuery(web::Context& ctx, std::string_view header, std::string_view query) {
  std::string v = ctx.Header(header);
  return v.empty() ? ctx.Query(query) : v;
}

void Refuse(web::Context& ctx, int status, std::string_view why) {
  TVL_LOGE("{}{}", why, status);
  ctx.String(status, std::string(why));
}

// --- the TCP side of a bridge -----------------------------------------------------

int DialLocal(int port, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take part of the data, so the rest goes out in the next round. MSG_NOSIGNAL makes a
    // closed peer a false result instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One bridge: the TCP connection, shut down when either side ends.
struct Bridge {
  // Guards fd and ended. started is used by the message callback alone.
  std::mutex mu;
  int fd = -1;
  bool started = false, ended = false;
  // The only place a bridge's descriptor is closed. The callbacks and the reader thread share the
  // Bridge, so its number cannot be reused for another connection while one of them still holds
  // it.
  ~Bridge() {
    if (fd >= 0) ::close(fd);
  }
  // Wakes a recv blocked in the reader and makes later sends fail, but leaves closing to the
  // destructor. Both sides may call it; a repeat does no harm.
  void Shutdown() {
    std::lock_guard l(mu);
    ended = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

// Returns nothing for malformed input, and leaves absent or null fields empty. Other keys, such as
// a ugn or token named by the client, are not read, so the caller fills in the identity.
std::optional<WebsocketReq> ParseWebsocketReq(std::string_view text) {
  // A client's document is bounded in depth before it is decoded (copies of deep
  // values recurse).
  if (!sutils::JSONDepthWithin(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  WebsocketReq r;
  // Tells absent from wrong: {} gives an empty string for eventName, while {"eventName":1} gives
  // nullopt and the whole request is refused.
  auto text_of = [](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto ev = text_of(j, "eventName");
  if (!ev) return std::nullopt;
  r.EventName = *ev;
  auto p = j.find("payload");
  if (p != j.end() && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    auto m = text_of(*p, "method");
    auto id = text_of(*p, "requestId");
    if (!m || !id) return std::nullopt;
    r.Payload.Method = *m;
    r.Payload.RequestID = *id;
    if (auto q = p->find("params"); q != p->end()) r.Payload.Params = *q;
  }
  return r;
}

void WebsocketHandler::RegisterHandler(const std::string& method, WSHandlerFunc fn) {
  std::unique_lock l(handlers_mu_);
  handlers_[method] = std::move(fn);
}

void WebsocketHandler::UnregisterHandler(const std::string& method) {
  std::unique_lock l(handlers_mu_);
  handlers_.erase(method);
}

// Returns a copy so that the lock is not held while the handler runs; the handler may itself
// register or unregister. An unknown method gives an empty function.
WSHandlerFunc WebsocketHandler::FindHandler(const std::string& method) {
  std::shared_lock l(handlers_mu_);
  auto it = handlers_.find(method);
  return it == handlers_.end() ? WSHandlerFunc{} : it->second;
}

// For " 8080, 9000," the result is 8080 and 9000: blanks are trimmed and empty items skipped. One
// bad item fails the whole setting.
Result<std::vector<int>> ParseProxyPorts(std::string_view value) {
  std::vector<int> out;
  std::set<int> service(std::begin(kHubServicePorts), std::end(kHubServicePorts));
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    int port = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
    // from_chars stops at the first non-digit, so the end check is what refuses 80x; -1 parses but
    // fails the range.
    if (ec != std::errc{} || end != item.data() + item.size() || port < 1 || port > 65535) {
      return Err(std::string(kHubProxyPortsSetting) + ": not a port: " + std::string(item));
    }
    if (service.contains(port)) {
      TVL_LOGW("{}: service port {} is never bridged", kHubProxyPortsSetting, port);
      continue;
    }
    out.push_back(port);
  }
  return out;
}

Result<HubOptions> DefaultHubOptions(std::function<std::shared_ptr<UserService>()> users) {
  HubOptions o;
  auto addr = web::ListenAddressFromSetting(kHubListenSetting, kHubDefaultListen);
  if (!addr) return Err(addr.error());
  o.host = addr->host;
  o.port = addr->port;
  const char* ports = std::getenv(std::string(kHubProxyPortsSetting).c_str());
  auto allow = ParseProxyPorts(ports ? ports : "");
  if (!allow) return Err(allow.error());
  o.proxy_ports = *allow;
  o.cert_file = sutils::RootPath("/userdata/tarvelle/.secret/tvl.cert");
  o.key_file = sutils::RootPath("/userdata/tarvelle/.secret/key.pem");
  o.users = std::move(users);
  // Asked again at each login, so leaving the setup takes effect at once. A mode that cannot be
  // read becomes abnormal, which keeps the token check on.
  o.mode = [] {
    auto m = osentity::GetSystemMode();
    return m ? *m : osconst::kModeAbnormal;
  };
  return o;
}

WebsocketHandler::WebsocketHandler(std::function<Result<HubOptions>()> options) : options_(std::move(options)) {}

WebsocketHandler::~WebsocketHandler() { (void)Destroy(); }

// Takes what it needs under mu_ but shuts down and joins without it: PingLoop locks mu_ again
// after each round, so joining with the lock held would deadlock.
Status WebsocketHandler::Destroy() {
  std::shared_ptr<web::Server> srv;
  std::thread pinger;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    srv = server_;
    pinger = std::move(pinger_);
  }
  cv_.notify_all();
  if (srv) srv->Shutdown(std::chrono::milliseconds(2000));
  if (pinger.joinable()) pinger.join();
  return Ok();
}

std::optional<int> WebsocketHandler::WaitListening(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, limit, [&] { return bound_port_ > 0 || failed_; });
  if (bound_port_ > 0) return bound_port_;
  return std::nullopt;
}

Status WebsocketHandler::StartListener() {
  auto opts = options_ ? options_() : Result<HubOptions>(Err("no hub options"));
  if (!opts) {
    std::lock_guard l(mu_);
    failed_ = true;
    cv_.notify_all();
    return Err(opts.error());
  }
  auto o = std::make_shared<HubOptions>(std::move(*opts));
  auto app = std::make_shared<web::App>();
  app->GET(kHubPath, [this, o](web::Context& c) { ServeHub(c, *o); });
  app->GET(kHubProxyPath, [this, o](web::Context& c) { ServeProxy(c, *o); });
  // No idle limit on the HTTP side: a websocket lives until either end closes it.
  auto srv = std::make_shared<web::Server>(app);
  auto port = srv->ListenTLS(o->host, o->port, o->cert_file, o->key_file);
  {
    std::lock_guard l(mu_);
    // Checked under the same lock that publishes server_: either Destroy finds the server and
    // shuts it down, or this sees stopping_ and gives up.
    if (!port || stopping_) {
      failed_ = true;
      cv_.notify_all();
      return port ? Err("hub stopped") : Err(port.error());
    }
    server_ = srv;
    bound_port_ = *port;
  }
  srv->Start();
  TVL_LOGI("[Websocket Service] listening on {}:{}", o->host, *port);
  {
    std::lock_guard l(mu_);
    // Destroy may have run since the lock was released. It has already taken pinger_ by then, so a
    // thread started now would not be joined.
    if (!stopping_ && o->ping_interval.count() > 0) {
      pinger_ = std::thread([this, every = o->ping_interval] { PingLoop(every); });
    }
  }
  cv_.notify_all();
  srv->Wait();
  return Ok();
}

void WebsocketHandler::PingLoop(std::chrono::milliseconds every) {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (cv_.wait_for(l, every, [&] { return stopping_; })) break;
    l.unlock();
    // A live client answers with a pong, which keeps its connection from timing out
    // as idle; a gone or stalled one does not, and the connection ends.
    listeners_.ForEach([](const hub::NamespaceConns&, const hub::DeviceConn& d) {
      if (d.conn) d.conn->Ping();
    });
    l.lock();
  }
}

// The error text is part of the contract: callers turn messages that begin with Missing into 400
// and the rest into 401. The first absent field decides the message.
Result<WebsocketHandler::Identity> WebsocketHandler::Authenticate(web::Context& ctx, const HubOptions& o) {
  Identity id;
  id.username = HeaderOrQuery(ctx, "x-username", "username");
  if (id.username.empty()) return Err("Missing username-");
  id.group = HeaderOrQuery(ctx, "x-group-name", "groupname");
  if (id.group.empty()) return Err("Missing groupname-");
  id.ns = HeaderOrQuery(ctx, "x-namespace", "namespace");
  if (id.ns.empty()) return Err("Missing namespace-");
  id.device = HeaderOrQuery(ctx, "x-device-id", "deviceId");
  if (id.device.empty()) return Err("Missing deviceId-");
  // The token comes in its header only: a secret never travels in a URL query.
  id.token = ctx.Header("x-token");
  // During setup the pseudo-user gets in without a token. Any token it sent is cleared, so an
  // unchecked one is not passed on to handlers.
  if (id.username == kInitUser && o.mode && o.mode() == osconst::kModeInitial) {
    id.token.clear();
    return id;
  }
  if (id.token.empty()) return Err("Missing token-");
  auto users = o.users ? o.users() : nullptr;
  if (!users) return Err("user service not ready-");
  auto resp = users->ValidateToken({id.device, id.token});
  if (!resp) return Err("token not valid: " + resp.error().msg + "-");
  // A token can be valid and still belong to someone else: alice with bob's token passes
  // ValidateToken but is stopped here.
  if (resp->Username != id.username) return Err("token of another user-");
  return id;
}

void WebsocketHandler::ServeHub(web::Context& ctx, const HubOptions& o) {
  auto id = Authenticate(ctx, o);
  if (!id) {
    int status = id.error().msg.starts_with("Missing") ? 400 : 401;
    return Refuse(ctx, status, id.error().msg);
  }
  struct State {
    Identity id;
    std::shared_ptr<std::mutex> write_lock;
  };
  auto st = std::make_shared<State>();
  st->id = std::move(*id);
  web::WebSocketHandlers h;
  h.max_message = o.max_message;
  h.on_open = [this, st](const std::shared_ptr<web::WebSocket>& ws) {
    const Identity& i = st->id;
    // Once registered, the connection can be reached by other threads, so the greeting takes the
    // write lock too. Registering first means that a client which has read the greeting is already
    // found by queries.
    st->write_lock = listeners_.AddUserConn(i.username, i.group, i.ns, i.device, i.token, ws);
    std::lock_guard w(*st->write_lock);
    ws->SendText(std::string(kHubGreeting));
  };
  h.on_message = [this, st](const std::shared_ptr<web::WebSocket>& ws, std::string_view m, bool) {
    auto req = ParseWebsocketReq(m);
    if (!req || req->EventName != kEventClientBusinessOperation) return;
    auto fn = FindHandler(req->Payload.Method);
    if (!fn) return;
    // Whatever the client named: the connection's own identity.
    req->UGN = {st->id.username, st->id.group, st->id.ns};
    req->Token = st->id.token;
    WsConns self{MuConn{st->write_lock, ws}};
    auto task = [fn = std::move(fn), r = std::move(*req), self = std::move(self)] { fn(r, self); };
    // If the pool does not take the task, it still runs. Nothing waits for it, so two requests of
    // one client may finish out of order.
    if (!concurrent::GoPool(task)) concurrent::SafeGo(task);
  };
  h.on_close = [this, st](const std::shared_ptr<web::WebSocket>& ws, int) {
    const Identity& i = st->id;
    // The pointer tells which connection ended: after a device has reconnected to the same space,
    // the old one's late end must not remove the new entry.
    listeners_.DelUserConn(i.username, i.group, i.ns, i.device, ws.get());
  };
  if (!ctx.UpgradeWebSocket(std::move(h))) TVL_LOGE("链接Websocket失败:{}", "not a websocket upgrade");
}

void WebsocketHandler::ServeProxy(web::Context& ctx, const HubOptions& o) {
  auto id = Authenticate(ctx, o);
  if (!id) {
    int status = id.error().msg.starts_with("Missing") ? 400 : 401;
    return Refuse(ctx, status, id.error().msg);
  }
  // A bridge reaches local programs directly: the administrator's only.
  auto users = o.users ? o.users() : nullptr;
  std::optional<osentity::UserInfo> who;
  if (users) who = users->SearchUser({id->username, false});
  // Without a user service or a matching user the answer is also 403. This comes before the
  // upgrade, while an HTTP status can still be sent.
  if (!who || !who->Admin) return Refuse(ctx, 403, "proxy refused: not the administrator-");

  auto bridge = std::make_shared<Bridge>();
  auto allow = std::make_shared<std::set<int>>(o.proxy_ports.begin(), o.proxy_ports.end());
  const std::string user = id->username;
  web::WebSocketHandlers h;
  h.max_message = o.max_proxy_message;
  h.on_message = [bridge, allow, user](const std::shared_ptr<web::WebSocket>& ws, std::string_view m, bool) {
    if (bridge->started) {
      // In order: the next message is read only after this one is written.
      int fd;
      {
        std::lock_guard l(bridge->mu);
        // fd is read under the lock but written to outside it, so that Shutdown can take the lock
        // and break off a send that blocks.
        fd = bridge->ended ? -1 : bridge->fd;
      }
      if (fd < 0 || !WriteAll(fd, m)) ws->Close(1011, "bridge ended");
      return;
    }
    // Set before the checks, so a refused first message cannot be followed by a second try; what
    // comes next finds fd at -1.
    bridge->started = true;
    auto req = ParseWebsocketReq(m);
    // 0 stands for no usable port: params absent, port missing, or not an integer, such as "8080"
    // in quotes.
    int port = 0;
    if (req && req->Payload.Params.is_object()) {
      auto p = req->Payload.Params.find("port");
      if (p != req->Payload.Params.end() && p->is_number_integer()) port = p->get<int>();
    }
    if (port == 0) return ws->Close(1008, "no port");
    if (!allow->contains(port)) {
      TVL_LOGW("用户[{}]请求代理端口[{}],代理失败: {}", user, port, "port not allowed");
      return ws->Close(1008, "port not allowed");
    }
    std::string err;
    int fd = DialLocal(port, err);
    if (fd < 0) {
      TVL_LOGI("用户[{}]请求代理端口[{}],代理失败: {}", user, port, err);
      return ws->Close(1011, "connect failed");
    }
    {
      std::lock_guard l(bridge->mu);
      bridge->fd = fd;
    }
    TVL_LOGI("用户[{}]请求代理端口[{}],代理成功", user, port);
    // TCP to websocket: one binary message per read, until either side ends.
    concurrent::SafeGo([bridge, ws, fd] {
      std::string buf(64u << 10, '\0');
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !ws->SendBinary(buf.substr(0, static_cast<size_t>(n)))) break;
      }
      bridge->Shutdown();
      ws->Close(1000, "bridge ended");
    });
  };
  h.on_close = [bridge](const std::shared_ptr<web::WebSocket>&, int) { bridge->Shutdown(); };
  if (!ctx.UpgradeWebSocket(std::move(h))) TVL_LOGE("链接Websocket失败:{}", "not a websocket upgrade");
}

// --- queries ------------------------------------------------------------------------

Status WebsocketHandler::CloseDeviceConns(const std::string& username, const std::vector<std::string>& device_ids) {
  for (const auto& d : device_ids) {
    auto conns = listeners_.GetUserDeviceConn(username, d);
    if (conns && !conns->empty()) conns->Close();
  }
  return Ok();
}

Result<WsConns> WebsocketHandler::GetAllConns() {
  WsConns out;
  listeners_.ForEach(
      [&](const hub::NamespaceConns&, const hub::DeviceConn& d) { out.push_back(hub::SystemListeners::ToMuConn(d)); });
  return out;
}

Result<WsConns> WebsocketHandler::GetDeviceConns(const std::string& device_id) {
  WsConns out;
  listeners_.ForEach([&](const hub::NamespaceConns&, const hub::DeviceConn& d) {
    if (d.DeviceId == device_id) out.push_back(hub::SystemListeners::ToMuConn(d));
  });
  return out;
}

Result<std::vector<std::string>> WebsocketHandler::GetOnlineUserDevices(const std::string& username) {
  auto u = listeners_.GetUserConns(username);
  if (!u) return Err("未找到在线设备");
  // A device in several spaces appears once per space in the registry; seen keeps it to one entry,
  // in the order met.
  std::set<std::string> seen;
  std::vector<std::string> out;
  // The user's lock comes before the namespace's, here and in GetUserConns; taking them the other
  // way round elsewhere could deadlock.
  std::lock_guard l1((*u)->userMutex);
  for (auto& nkv : (*u)->conns) {
    std::lock_guard l2(nkv.second->namespaceMutex);
    for (auto& dkv : nkv.second->conns) {
      if (seen.insert(dkv.first).second) out.push_back(dkv.first);
    }
  }
  return out;
}

Result<WsConns> WebsocketHandler::GetUserConns(const std::string& username) {
  auto u = listeners_.GetUserConns(username);
  if (!u) return Err(u.error());
  // Filled under the locks and returned by value, so sending happens after they are released and a
  // slow client does not block the registry.
  WsConns out;
  std::lock_guard l1((*u)->userMutex);
  for (auto& nkv : (*u)->conns) {
    std::lock_guard l2(nkv.second->namespaceMutex);
    for (auto& dkv : nkv.second->conns) out.push_back(hub::SystemListeners::ToMuConn(*dkv.second));
  }
  return out;
}

Result<WsConns> WebsocketHandler::GetUserGroupNamespaceConns(const osentity::UserGroupNamespace& ugn) {
  WsConns out;
  // This name stands for all users of the space: the namespace alone decides, and no match gives
  // an empty list instead of an error.
  if (ugn.Username == osentity::kGroupOwner) {
    listeners_.ForEach([&](const hub::NamespaceConns& n, const hub::DeviceConn& d) {
      if (n.Namespace == ugn.Namespace) out.push_back(hub::SystemListeners::ToMuConn(d));
    });
    return out;
  }
  auto n = listeners_.GetUserGroupNamespaceConns(ugn.Username, ugn.GroupName, ugn.Namespace);
  if (!n) return Err(n.error());
  std::lock_guard l((*n)->namespaceMutex);
  for (auto& dkv : (*n)->conns) out.push_back(hub::SystemListeners::ToMuConn(*dkv.second));
  return out;
}

Result<WsConns> WebsocketHandler::GetUserGroupNamespaceDeviceConns(const std::string& device_id,
                                                                   const osentity::UserGroupNamespace& ugn) {
  auto d = listeners_.GetUserGroupNamespaceDeviceConns(ugn.Username, ugn.GroupName, ugn.Namespace, device_id);
  if (!d) return Err(d.error());
  return WsConns{hub::SystemListeners::ToMuConn(**d)};
}

}  // namespace tvl::osservice
