/*
 * Turns signalling requests into peer connections and tracks those connections until they end. A
 * handler reads its body and has State generate an answer or an offer; both go through NewPeer,
 * which enforces the cap and installs the callbacks and the watchdog, and through Finish, which
 * waits for gathering and encodes the text. The connection is then filed under its bizUUID, where
 * later answer or candidate requests find it. State's mu guards the tables, and Release is the
 * common way out: it unlinks a connection, closes it and gives back its firewall ports. Callbacks
 * hold weak pointers, so they keep neither the State nor a connection alive.
 */
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/webrtc.h"

#include <glib.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/random/random.h"
#include "common/tvlerrors/codes.h"
#include "common/web/listen.h"
#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"

namespace tvl::core::rtctunnel {
namespace {

constexpr size_t kMaxBody = 1u << 20;
// Threshold, not a hard cap: once the version-1 table has this many entries, the next offer first
// sweeps out links without a peer connection.
constexpr size_t kMaxIdleV1Links = 256;

void ReplyOK(web::Context& c, nlohmann::json data) {
  c.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", std::move(data)}, {"msg", "ok"}});
}
void ReplyFail(web::Context& c, std::string_view msg) {
  c.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", msg}});
}

Result<std::map<std::string, std::string>> ReadBody(web::Context& c, const std::vector<std::string_view>& keys) {
  auto body = c.Body(kMaxBody);
  if (!body) return std::unexpected(body.error());
  return ReadRecord(*body, keys);
}

// Null when the variable is unset, "" when it is set but empty; FromEnv relies on the difference.
// The copy supplies the terminating zero that a string_view need not have.
const char* Env(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// Splits on commas, trims spaces (not tabs) and drops empty items: "a, b,,c" gives a, b, c, and ""
// gives an empty list.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    auto item = s.substr(0, c);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without this break the last item would repeat forever, since npos + 1 wraps to 0 and nothing
    // would be removed.
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Accepts v only if the whole text is a decimal number within lo..hi. "80x" fails because parsing
// stops before the end, "" and "+80" fail because from_chars finds no digits, and a value too
// large for int64_t fails through ec.
Result<int64_t> Number(std::string_view name, std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
    return Err(fmt::format("{}: \"{}\" is not a number from {} to {}", name, v, lo, hi));
  }
  return n;
}

// A host name or address fit for an ICE server URL.
bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    // The cast matters: isalnum is undefined for a negative char. Colons and brackets are refused,
    // so an IPv6 literal does not pass.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  return true;
}

// Splits at the last colon, so "a:b:80" leaves "a:b" as the host, which ValidHost refuses. The
// name given to Number is empty because its error text is dropped here.
bool ValidHostPort(std::string_view hp) {
  auto c = hp.rfind(':');
  if (c == std::string_view::npos || !ValidHost(hp.substr(0, c))) return false;
  return Number("", hp.substr(c + 1), 1, 65535).has_value();
}

// Percent-encodes everything but URI unreserved characters, non-ASCII bytes included, so a user or
// credential can't be mistaken for URL syntax. GLib allocates the result, hence the copy and
// g_free.
std::string Escape(std::string_view s) {
  gchar* e = g_uri_escape_string(std::string(s).c_str(), nullptr, FALSE);
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

}  // namespace

// Starts from defaults and overrides them with each variable that is set. The first unreadable
// value ends the reading with an error, so a caller gets a full set or none.
Result<TunnelSettings> TunnelSettings::FromEnv() {
  TunnelSettings s;
  // These stand only while TVL_CORE_RTC_PUBLIC_STUN is unset. Set to "", it replaces them with an
  // empty list, which is how public STUN is turned off.
  s.public_stun = {"stun.l.google.com:19302", "stun1.l.google.com:19302"};
  if (auto v = Env("TVL_CORE_RTC_RELAY_HOST")) {
    // An empty host is let through and means no relay; ValidHost alone would refuse it.
    if (*v && !ValidHost(v)) return Err(fmt::format("TVL_CORE_RTC_RELAY_HOST: \"{}\" is not a host", v));
    s.relay_host = v;
  }
  if (auto v = Env("TVL_CORE_RTC_RELAY_PORT")) {
    auto n = Number("TVL_CORE_RTC_RELAY_PORT", v, 1, 65535);
    if (!n) return std::unexpected(n.error());
    s.relay_port = int(*n);
  }
  if (auto v = Env("TVL_CORE_RTC_RELAY_USER")) s.relay_user = v;
  if (auto v = Env("TVL_CORE_RTC_RELAY_CREDENTIAL")) s.relay_credential = v;
  if (auto v = Env("TVL_CORE_RTC_PUBLIC_STUN")) {
    s.public_stun = SplitList(v);
    for (auto& hp : s.public_stun) {
      if (!ValidHostPort(hp)) return Err(fmt::format("TVL_CORE_RTC_PUBLIC_STUN: \"{}\" is not host:port", hp));
    }
  }
  if (auto v = Env("TVL_CORE_RTC_LOCAL_ADDRESSES")) s.local_addresses = SplitList(v);
  if (auto v = Env("TVL_CORE_RTC_MAX_PEERS")) {
    auto n = Number("TVL_CORE_RTC_MAX_PEERS", v, 1, 4096);
    if (!n) return std::unexpected(n.error());
    s.max_peers = size_t(*n);
  }
  // Pairs each variable with a pointer into s, so one loop checks and stores the four limits. Each
  // is in milliseconds, from 1 up to one hour; zero is refused.
  for (auto [name, field] : {std::pair{"TVL_CORE_RTC_GATHER_TIMEOUT_MS", &s.gather_timeout},
                             std::pair{"TVL_CORE_RTC_CONNECT_TIMEOUT_MS", &s.connect_timeout},
                             std::pair{"TVL_CORE_RTC_IDLE_TIMEOUT_MS", &s.idle_timeout},
                             std::pair{"TVL_CORE_RTC_HTTP_TIMEOUT_MS", &s.proxy.http_timeout}}) {
    if (auto v = Env(name)) {
      auto n = Number(name, v, 1, 3600000);
      if (!n) return std::unexpected(n.error());
      *field = std::chrono::milliseconds(*n);
    }
  }
  if (auto v = Env("TVL_CORE_RTC_TCP_PORTS")) {
    for (auto& p : SplitList(v)) {
      auto n = Number("TVL_CORE_RTC_TCP_PORTS", p, 1, 65535);
      if (!n) return std::unexpected(n.error());
      s.proxy.tcp_ports.insert(int(*n));
    }
  }
  auto relay = web::ListenAddressFromSetting("TVL_CORE_RELAY_LISTEN", "127.0.0.1:40101");
  if (!relay) return Err("TVL_CORE_RELAY_LISTEN: " + relay.error().msg);
  // A wildcard listen address names no host to connect to, so the proxy dials loopback instead; a
  // specific address is used as it is.
  s.proxy.http_host = relay->host.empty() || relay->host == "0.0.0.0" || relay->host == "::" ? "127.0.0.1" : relay->host;
  s.proxy.http_port = relay->port;
  return s;
}

StackConfig TunnelSettings::Stack() const {
  StackConfig c;
  if (!relay_host.empty()) {
    c.stun_server = fmt::format("stun://{}:{}", relay_host, relay_port);
    if (!relay_credential.empty()) {
      c.turn_servers.push_back(
          fmt::format("turn://{}:{}@{}:{}", Escape(relay_user), Escape(relay_credential), relay_host, relay_port));
    }
  } else if (!public_stun.empty()) {
    c.stun_server = "stun://" + public_stun.front();
  }
  c.local_addresses = local_addresses;
  return c;
}

// A version-1 link, holding up to two peer connections: the one answering the client's offer and
// the one the server offered. offerBySelf points at the second, which is also in pcs, so both must
// be updated together.
struct LinkedClient {
  bool IsTarvelle = false;
  std::string uuid;
  std::mutex mu;  // guards pcs and offerBySelf
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::shared_ptr<PeerConnection> offerBySelf;

  // The first connected peer connection.
  Result<std::shared_ptr<PeerConnection>> getAvailablePeerConnection() {
    std::lock_guard lk(mu);
    for (auto& pc : pcs) {
      if (pc->State() == PcState::kConnected) return pc;
    }
    return Err("未有可用链接");
  }
};

// A version-2 link: one peer connection, set when the link is made and not changed afterwards, so
// it is read without a lock of its own.
struct LinkedConn {
  std::string uuid;
  std::shared_ptr<PeerConnection> pc;
};

// Ties a live peer connection to the firewall ports opened for it. Once released is set, no port
// may be added to opened_ports, since nobody would close it.
struct PeerRecord {
  std::shared_ptr<PeerConnection> pc;
  std::string biz_uuid;
  std::mutex mu;  // guards the two below
  std::vector<int64_t> opened_ports;
  bool released = false;
};

// Lock order: mu first, then a LinkedClient's mu. A PeerRecord's mu is taken with neither of them
// held. It must be owned by a shared_ptr, because NewPeer calls weak_from_this.
struct WebRTC::State : std::enable_shared_from_this<WebRTC::State> {
  TunnelSettings settings;
  std::shared_ptr<const ProxySettings> proxy;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<LinkedClient>> linkedClient;
  std::map<std::string, std::shared_ptr<LinkedConn>> linkedConns;
  // Each live peer connection, linked or not; its size is what max_peers limits. The record owns
  // the connection, so the raw pointer key can't be reused by another one while the entry exists.
  std::map<const PeerConnection*, std::shared_ptr<PeerRecord>> peers;
  bool closing = false;

  // Opens the local port behind a server-reflexive candidate; it is closed again
  // with the peer connection.
  void OpenCandidatePort(const std::weak_ptr<PeerRecord>& w, int port) {
    osentity::PortsReqEntity e;
    e.Type = 1;
    e.Description = "ice-candidate";
    e.Port = port;
    e.ForwardPort = 0;
    e.Time = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
    // A port that could not be opened is not recorded, so it is not closed later either. The call
    // is made with no lock held.
    if (!settings.allow_ports || !settings.allow_ports({e})) return;
    if (auto rec = w.lock()) {
      std::lock_guard lk(rec->mu);
      // Decides under the record's lock who closes the port. Either it is added before Release
      // swaps the list out, and Release closes it, or released is already set and the port is
      // closed below.
      if (!rec->released) {
        rec->opened_ports.push_back(port);
        return;
      }
    }
    // The peer connection ended meanwhile.
    if (settings.disable_ports) (void)settings.disable_ports({port});
  }

  // May be called several times for one connection, from the state callback, the watchdog or a
  // failed handshake: the first call removes the entry from peers and does the work, the others
  // return early. The caller must not hold mu or any link's lock.
  void Release(const std::shared_ptr<PeerConnection>& pc, std::string_view why) {
    std::shared_ptr<PeerRecord> rec;
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu);
      auto it = peers.find(pc.get());
      if (it == peers.end()) return;
      rec = it->second;
      peers.erase(it);
      for (auto l = linkedConns.begin(); l != linkedConns.end();) {
        if (l->second->pc == pc) {
          dropped.push_back(l->first);
          l = linkedConns.erase(l);
        } else {
          ++l;
        }
      }
      for (auto l = linkedClient.begin(); l != linkedClient.end();) {
        bool empty;
        {
          std::lock_guard lk2(l->second->mu);
          // Only a link that just lost this connection may be dropped. One whose pcs was empty
          // already may still be in the making in ClientOfferRequest. With pcs {A, B}, releasing A
          // keeps the link, and releasing B then removes it.
          bool had = std::erase(l->second->pcs, pc) > 0;
          if (l->second->offerBySelf == pc) l->second->offerBySelf = nullptr;
          empty = had && l->second->pcs.empty();
        }
        l = empty ? linkedClient.erase(l) : std::next(l);
      }
    }
    for (auto& d : dropped) log::Infof("[{}]链接已断开,清理链接缓存", d);
    log::Debugf("[WebRTC][{}]关闭链接: {}", rec->biz_uuid, why);
    // Done after mu is given up, so closing a connection does not hold up requests that need the
    // tables.
    pc->Close();
    std::vector<int64_t> ports;
    {
      std::lock_guard lk(rec->mu);
      // Set in the same locked step that takes the ports, so OpenCandidatePort can't add one to a
      // list already emptied.
      rec->released = true;
      ports.swap(rec->opened_ports);
    }
    if (!ports.empty() && settings.disable_ports) (void)settings.disable_ports(ports);
  }

  // Creates a connection, registers it and starts watching it. From here on a caller that gives up
  // on the connection must call Release, or its slot stays taken until the watchdog acts.
  Result<std::shared_ptr<PeerConnection>> NewPeer(const std::string& biz, std::string_view label) {
    {
      // An early refusal that saves creating a connection; the binding check comes after creation.
      std::lock_guard lk(mu);
      if (closing) return Err("the tunnel is closing");
      if (peers.size() >= settings.max_peers) return Err("too many peer connections");
    }
    auto made = PeerConnection::Create(settings.Stack());
    if (!made) return std::unexpected(made.error());
    auto pc = *made;
    auto rec = std::make_shared<PeerRecord>();
    rec->pc = pc;
    rec->biz_uuid = biz;
    {
      std::lock_guard lk(mu);
      // Checked again because creation ran without the lock. With a cap of 32 and 31 live, two
      // calls can both pass the first check; the second to arrive here finds 32 and closes its own
      // connection.
      if (closing || peers.size() >= settings.max_peers) {
        pc->Close();
        return Err("too many peer connections");
      }
      peers[pc.get()] = rec;
    }
    // The connection holds these callbacks, so a strong pointer to it in one of them would be a
    // cycle that keeps it alive.
    std::weak_ptr<State> ws = weak_from_this();
    std::weak_ptr<PeerConnection> wp = pc;
    std::weak_ptr<PeerRecord> wr = rec;
    pc->OnIceCandidate([ws, wr](const std::string& line) {
      int port = RelatedPort(line);
      // Zero means the candidate line gave no related port, so there is nothing to open.
      if (port == 0) return;
      concurrent::SafeGo([ws, wr, port] {
        if (auto st = ws.lock()) st->OpenCandidatePort(wr, port);
      });
    });
    pc->OnStateChange([ws, wp, biz, label = std::string(label)](PcState s) {
      log::Infof("[{}][{}]链接状态改变 {}", biz, label, StateName(s));
      if (s != PcState::kFailed && s != PcState::kClosed) return;  // "disconnected" may recover
      // Release closes the connection, so it runs on a separate task and not inside the
      // connection's own callback.
      concurrent::SafeGo([ws, wp] {
        auto st = ws.lock();
        auto p = wp.lock();
        if (st && p) st->Release(p, "state ended");
      });
    });
    // Captures the shared, constant proxy settings and not State, so a channel's handler does not
    // depend on the tunnel object.
    pc->OnDataChannel([proxy = proxy](std::shared_ptr<Channel> ch) { AddDataChannelHandler(std::move(ch), proxy); });
    // A peer that never connects (a client that went away after signalling), or that
    // falls silent once connected, is closed.
    concurrent::SafeGo([ws, wp, limit = settings.connect_timeout, idle = settings.idle_timeout] {
      if (auto p = wp.lock(); !p || !p->WaitState(PcState::kConnected, limit)) {
        auto st = ws.lock();
        if (st && p && !p->IsClosed()) st->Release(p, "not connected in time");
        return;
      }
      for (;;) {
        auto p = wp.lock();
        if (!p || p->IsClosed()) return;
        // Activity moves the deadline, so each round measures the silence afresh. With a limit of
        // 600000 ms and 200000 ms of silence it waits 400001 ms, or less if the connection closes
        // first.
        auto quiet = std::chrono::steady_clock::now() - p->LastActivity();
        if (quiet >= idle) {
          if (auto st = ws.lock()) st->Release(p, "idle");
          return;
        }
        // The extra millisecond makes up for the cast rounding down; without it the loop could
        // wake just short of the limit and spin on zero-length waits.
        p->WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) + std::chrono::milliseconds(1));
      }
    });
    return pc;
  }

  using Made = std::pair<std::shared_ptr<PeerConnection>, std::string>;

  // Order matters: setting the local description starts ICE gathering, and the description is read
  // back only after the wait, so the text carries the gathered candidates. On an error the
  // connection is left open for the caller to release.
  Result<Made> Finish(const std::shared_ptr<PeerConnection>& pc, const SessionDescription& local) {
    if (auto s = pc->SetLocalDescription(local); !s) return std::unexpected(s.error());
    if (auto s = pc->WaitGathered(settings.gather_timeout); !s) return std::unexpected(s.error());
    auto d = pc->LocalDescription();
    if (!d) return std::unexpected(d.error());
    auto text = EncodeDescription(*d);
    if (!text) return std::unexpected(text.error());
    if (text->empty() || d->sdp.empty()) return Err("empty local description");
    return Made{pc, *text};
  }

  // The offer is decoded and its type checked before NewPeer, so a malformed request takes no
  // slot.
  Result<Made> GenerateAnswer(const std::string& biz, std::string_view offer_text) {
    auto offer = DecodeDescription(offer_text);
    if (!offer) return std::unexpected(offer.error());
    if (offer->type != "offer") return Err("not an offer");
    auto pc = NewPeer(biz, "server answer");
    if (!pc) return std::unexpected(pc.error());
    // The lambda gathers the failures of the handshake steps into one result, so a single Release
    // below covers them.
    auto made = [&]() -> Result<Made> {
      if (auto s = (*pc)->SetRemoteDescription(*offer); !s) return std::unexpected(s.error());
      auto answer = (*pc)->CreateAnswer();
      if (!answer) return std::unexpected(answer.error());
      return Finish(*pc, *answer);
    }();
    if (!made) Release(*pc, made.error().msg);
    return made;
  }

  Result<Made> GenerateOffer(const std::string& biz) {
    auto pc = NewPeer(biz, "server offer");
    if (!pc) return std::unexpected(pc.error());
    auto made = [&]() -> Result<Made> {
      // Must come before CreateOffer: with no channel or media, the offer would have nothing to
      // negotiate.
      if (auto ch = (*pc)->CreateDataChannel("init")) {
        (*ch)->OnOpen([] { log::Infof("TarvelleOffer模式链接成功"); });
      }
      auto offer = (*pc)->CreateOffer();
      if (!offer) return std::unexpected(offer.error());
      return Finish(*pc, *offer);
    }();
    if (!made) Release(*pc, made.error().msg);
    return made;
  }

  // Applies the client's answer to a connection the server offered. A null pc is an expected case:
  // the offer failed, or Release has cleared offerBySelf.
  Status SetAnswer(const std::shared_ptr<PeerConnection>& pc, std::string_view text) {
    if (!pc) return Err("服务端offer不存在");
    auto d = DecodeDescription(text);
    if (!d) return std::unexpected(d.error());
    if (d->type != "answer") return Err("not an answer");
    return pc->SetRemoteDescription(*d);
  }

  void CloseAll() {
    // Collected first because Release takes mu itself and erases from peers, which would deadlock
    // or break the iteration.
    std::vector<std::shared_ptr<PeerConnection>> all;
    {
      std::lock_guard lk(mu);
      // Set in the same locked step as the copy, so a connection still being created is refused in
      // NewPeer and can't slip past this list.
      closing = true;
      for (auto& [k, r] : peers) all.push_back(r->pc);
    }
    for (auto& p : all) Release(p, "the tunnel closes");
    std::lock_guard lk(mu);
    // Release drops only links that lose a connection; this removes those that held none.
    linkedClient.clear();
    linkedConns.clear();
  }
};

// Fills in the gateway's firewall calls where the caller gave none; tests or other hosts can pass
// their own functions.
WebRTC::WebRTC(TunnelSettings s) : st_(std::make_shared<State>()) {
  if (!s.allow_ports) {
    s.allow_ports = [](const std::vector<osentity::PortsReqEntity>& p) { return gateway::AllowPorts(p, true, false); };
  }
  if (!s.disable_ports) {
    s.disable_ports = [](const std::vector<int64_t>& p) { return gateway::DisablePorts(p, true, false); };
  }
  // Must copy the proxy settings before s is moved from on the next line.
  st_->proxy = std::make_shared<const ProxySettings>(s.proxy);
  st_->settings = std::move(s);
}

// Leaves closing set, so a State still held by a running task accepts no new peer connection.
WebRTC::~WebRTC() { st_->CloseAll(); }

void WebRTC::CloseAll() {
  st_->CloseAll();
  std::lock_guard lk(st_->mu);
  // Unlike the destructor, this lets the tunnel take new peer connections afterwards.
  st_->closing = false;
}

// The version-1 exchange. The link is filed first, then the answer and the server's own offer are
// generated one after the other, each waiting for its gathering; either may fail without ending
// the request.
void WebRTC::ClientOfferRequest(web::Context& ctx) {
  auto rec = ReadBody(ctx, {"bizUUID", "clientOffer"});
  if (!rec) return ReplyFail(ctx, kMsgParam);
  // Indexing the map gives "" for a key it lacks, so an absent bizUUID and an empty one both get a
  // new id.
  std::string biz = (*rec)["bizUUID"];
  if (biz.empty()) biz = random::NewUUID();
  const bool flag = ParseFlag(ctx.Query("isTarvelle"));
  auto link = std::make_shared<LinkedClient>();
  link->IsTarvelle = flag;
  link->uuid = biz;
  {
    std::shared_ptr<LinkedClient> old;
    {
      std::lock_guard lk(st_->mu);
      if (auto it = st_->linkedClient.find(biz); it != st_->linkedClient.end()) old = it->second;
    }
    // Only a connected link blocks a new offer; one still connecting is replaced. With isTarvelle
    // set, even a connected link is replaced.
    if (!flag && old && old->getAvailablePeerConnection()) return ReplyFail(ctx, kMsgLinkExists);
    std::lock_guard lk(st_->mu);
    if (st_->linkedClient.size() >= kMaxIdleV1Links) {
      std::erase_if(st_->linkedClient, [](auto& kv) {
        // Taken while mu is held, which is the permitted order of the two locks.
        std::lock_guard lk2(kv.second->mu);
        return kv.second->pcs.empty();
      });
    }
    st_->linkedClient[biz] = link;
  }
  nlohmann::json data{{"bizUUID", biz}, {"answerToClientOffer", ""}, {"serverOffer", ""}};
  if (auto a = st_->GenerateAnswer(biz, (*rec)["clientOffer"])) {
    std::lock_guard lk(link->mu);
    link->pcs.push_back(a->first);
    data["answerToClientOffer"] = a->second;
  } else {
    log::Debugf("[WebRTC][{}]应答失败: {}", biz, a.error().msg);
  }
  if (auto o = st_->GenerateOffer(biz)) {
    std::lock_guard lk(link->mu);
    link->pcs.push_back(o->first);
    link->offerBySelf = o->first;
    data["serverOffer"] = o->second;
  } else {
    log::Debugf("[WebRTC][{}]服务端offer失败: {}", biz, o.error().msg);
  }
  // One description is enough for the client to go on; with neither the link holds
  // nothing, and a success would hand the client two empty texts.
  if (data["answerToClientOffer"] == "" && data["serverOffer"] == "") {
    {
      std::lock_guard lk(st_->mu);
      // Comparing the pointer matters: another request with the same bizUUID may have replaced the
      // link meanwhile, and its entry must stay.
      if (auto it = st_->linkedClient.find(biz); it != st_->linkedClient.end() && it->second == link) {
        st_->linkedClient.erase(it);
      }
    }
    return ReplyFail(ctx, kMsgLinkFailed);
  }
  ReplyOK(ctx, std::move(data));
}

// Completes the server's offer of a version-1 link. Both pointers are copied under their locks and
// used after these are released, so applying the answer blocks no other request.
void WebRTC::ClientAnswerResponse(web::Context& ctx) {
  auto rec = ReadBody(ctx, {"bizUUID", "answerToServerOffer"});
  if (!rec) return ReplyFail(ctx, kMsgParam);
  std::shared_ptr<LinkedClient> link;
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->linkedClient.find((*rec)["bizUUID"]); it != st_->linkedClient.end()) link = it->second;
  }
  if (!link) return ReplyFail(ctx, kMsgNoLink);
  std::shared_ptr<PeerConnection> target;
  {
    std::lock_guard lk(link->mu);
    target = link->offerBySelf;
  }
  if (auto s = st_->SetAnswer(target, (*rec)["answerToServerOffer"]); !s) {
    log::Debugf("[WebRTC][{}]Answer错误: {}", link->uuid, s.error().msg);
    return ReplyFail(ctx, kMsgAnswer);
  }
  ReplyOK(ctx, nullptr);
}

// The id is made here and not taken from the client, so a new link does not replace an existing
// one.
void WebRTC::ClientOfferRequestV2(web::Context& ctx) {
  auto rec = ReadBody(ctx, {"clientOffer"});
  if (!rec) return ReplyFail(ctx, kMsgParam);
  std::string biz = random::NewUUID();
  auto a = st_->GenerateAnswer(biz, (*rec)["clientOffer"]);
  if (!a) {
    log::Debugf("[WebRTC][{}]应答失败: {}", biz, a.error().msg);
    return ReplyFail(ctx, kMsgLinkFailed);
  }
  {
    std::lock_guard lk(st_->mu);
    // The connection may have been released since it was generated. Release has then already swept
    // linkedConns and won't run for it again, so an entry added now would stay behind.
    if (st_->peers.contains(a->first.get())) st_->linkedConns[biz] = std::make_shared<LinkedConn>(LinkedConn{biz, a->first});
  }
  ReplyOK(ctx, nlohmann::json{{"bizUUID", biz}, {"answerToClientOffer", a->second}});
}

// Needs no body: the client asks for an offer, then sends its answer with the returned bizUUID to
// ClientAnswerResponseV2.
void WebRTC::RequestServerOffer(web::Context& ctx) {
  std::string biz = random::NewUUID();
  auto o = st_->GenerateOffer(biz);
  if (!o) {
    log::Debugf("[WebRTC][{}]服务端offer失败: {}", biz, o.error().msg);
    return ReplyFail(ctx, kMsgLinkFailed);
  }
  {
    std::lock_guard lk(st_->mu);
    if (st_->peers.contains(o->first.get())) st_->linkedConns[biz] = std::make_shared<LinkedConn>(LinkedConn{biz, o->first});
  }
  ReplyOK(ctx, nlohmann::json{{"bizUUID", biz}, {"serverOffer", o->second}});
}

// Looks only in linkedConns, so a version-1 bizUUID is reported as having no link.
void WebRTC::ClientAnswerResponseV2(web::Context& ctx) {
  auto rec = ReadBody(ctx, {"bizUUID", "answerToServerOffer"});
  if (!rec) return ReplyFail(ctx, kMsgParam);
  std::shared_ptr<LinkedConn> link;
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->linkedConns.find((*rec)["bizUUID"]); it != st_->linkedConns.end()) link = it->second;
  }
  if (!link) return ReplyFail(ctx, kMsgNoLink);
  if (auto s = st_->SetAnswer(link->pc, (*rec)["answerToServerOffer"]); !s) {
    log::Debugf("[WebRTC][{}]Answer错误: {}", link->uuid, s.error().msg);
    return ReplyFail(ctx, kMsgAnswer);
  }
  ReplyOK(ctx, nullptr);
}

// Adds one trickled client candidate to a version-2 link; version-1 links are not searched.
void WebRTC::AddCandidate(web::Context& ctx) {
  auto rec = ReadBody(ctx, {"bizUUID", "candidate"});
  if (!rec) return ReplyFail(ctx, kMsgParam);
  std::shared_ptr<LinkedConn> link;
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->linkedConns.find((*rec)["bizUUID"]); it != st_->linkedConns.end()) link = it->second;
  }
  if (!link) return ReplyFail(ctx, kMsgNoLink);
  auto c = DecodeCandidate((*rec)["candidate"]);
  // Folds three outcomes into one status: a candidate that can't be decoded, a link without a
  // connection, and the result of adding it. Past the check below, c is known to hold a value.
  Status added = !c ? Status(std::unexpected(c.error()))
                    : link->pc ? link->pc->AddIceCandidate(*c) : Status(Err("链接不存在"));
  if (!added) {
    log::Debugf("[WebRTC][{}]添加信令失败: {}", link->uuid, added.error().msg);
    return ReplyFail(ctx, kMsgCandidate);
  }
  log::Debugf("[WebRTC][{}]添加信令成功: {}", link->uuid, ToString(*c));
  ReplyOK(ctx, nullptr);
}

size_t WebRTC::LinkedClients() const {
  std::lock_guard lk(st_->mu);
  return st_->linkedClient.size();
}
size_t WebRTC::LinkedConns() const {
  std::lock_guard lk(st_->mu);
  return st_->linkedConns.size();
}
bool WebRTC::HasLinkedConn(const std::string& biz) const {
  std::lock_guard lk(st_->mu);
  return st_->linkedConns.contains(biz);
}
// Counts connections still connecting as well as connected ones; one version-1 offer can add two.
size_t WebRTC::LivePeers() const {
  std::lock_guard lk(st_->mu);
  return st_->peers.size();
}

WebRTC& Default() {
  // A static's initializer runs once even if several threads call first; the others wait for it.
  static WebRTC* w = [] {
    auto s = TunnelSettings::FromEnv();
    if (!s) {
      log::Errorf("WebRTC tunnel settings: {}", s.error().msg);
      // Replaces the whole set with the struct's own defaults, not just the unreadable value. The
      // public STUN pair that FromEnv starts with is not among those.
      s = TunnelSettings{};
    }
    // Both settings given empty (the virtual appliance): no STUN or TURN server is ever
    // asked; peers meet on host candidates only.
    if (s->relay_host.empty() && s->public_stun.empty())
      log::Infof("WebRTC tunnel: no STUN or TURN server set (TVL_CORE_RTC_RELAY_HOST, TVL_CORE_RTC_PUBLIC_STUN)");
    return new WebRTC(std::move(*s));  // lives as long as the process
  }();
  return *w;
}

}  // namespace tvl::core::rtctunnel
