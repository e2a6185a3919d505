#include "common/web/proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/log/log.h"
#include "common/sutils/byte_words.h"
#include "common/sutils/fileio.h"

#include "common/web/cancel.h"
#include "common/web/folded_name.h"
#include "common/web/internal.h"

namespace tvl::web {

namespace {

// What the forward does with a request header.
enum class NameKind : uint8_t {
  kPassed,
  kHopByHop,  // of this connection alone (Connection, Upgrade, ...)
  kOwn,       // written by the forward itself (Host, the body's framing, Expect)
  kIdentity,  // one of kIdentityHeaders: passed, and a plain token as it stands
};

constexpr std::string_view kUpgradeName = "Upgrade";

// The names the forward knows, at 1.. (0: none of them).
struct KnownName {
  FoldedName name;
  NameKind kind = NameKind::kPassed;
};
constexpr KnownName Known(std::string_view name, NameKind kind) { return {FoldedName(name), kind}; }
constexpr auto kKnown = [] {
  std::array<KnownName, 13 + std::size(kIdentityHeaders)> t{{
      Known("", NameKind::kPassed),
      Known("TE", NameKind::kHopByHop),
      Known("Host", NameKind::kOwn),
      Known("Expect", NameKind::kOwn),
      Known("Trailer", NameKind::kHopByHop),
      Known(kUpgradeName, NameKind::kHopByHop),
      Known("Connection", NameKind::kHopByHop),
      Known("Keep-Alive", NameKind::kHopByHop),
      Known("Content-Length", NameKind::kOwn),
      Known("Proxy-Connection", NameKind::kHopByHop),
      Known("Transfer-Encoding", NameKind::kHopByHop),
      Known("Proxy-Authenticate", NameKind::kHopByHop),
      Known("Proxy-Authorization", NameKind::kHopByHop),
  }};
  for (size_t i = 0; i < std::size(kIdentityHeaders); ++i) t[13 + i] = Known(kIdentityHeaders[i], NameKind::kIdentity);
  return t;
}();

// Where a known name may stand, by its length and the low five bits of its third
// letter (its first, for a shorter name): the known names differ in one or the
// other, so one probe and a comparison of its words tell a name.
constexpr size_t kKeyLength = FoldedName::kMaxSize + 1;
constexpr size_t KnownKey(const char* d, size_t n) { return n * 32 + ((n >= 3 ? d[2] : d[0]) & 31); }
constexpr auto kKnownAt = [] {
  std::array<uint8_t, kKeyLength * 32> t{};
  for (size_t i = 1; i < kKnown.size(); ++i) t[KnownKey(kKnown[i].name.name().data(), kKnown[i].name.name().size())] = uint8_t(i);
  return t;
}();
static_assert([] {
  size_t used = 0;
  for (uint8_t at : kKnownAt) used += at != 0;
  return used == kKnown.size() - 1;
}(), "two known names share a place in the table");

[[gnu::always_inline]] inline NameKind Classify(std::string_view n) {
  if (n.empty() || n.size() >= kKeyLength) return NameKind::kPassed;
  const KnownName& k = kKnown[kKnownAt[KnownKey(n.data(), n.size())]];
  // None there is the empty name, which matches no name here.
  return k.name.Matches(n) ? k.kind : NameKind::kPassed;
}

bool IsHopByHop(std::string_view name) { return Classify(name) == NameKind::kHopByHop; }

// The request's first value under name; "" when absent. Looked up in place: a
// forward never builds the request's header list for it.
std::string_view FindHeader(const Context& ctx, const Context::HeaderName& name) { return ctx.HeaderView(name); }

// Characters a header line cannot carry: in a name CR, LF, NUL, ':' and space, in a
// value CR, LF and NUL.
constexpr uint8_t kUnfitInName = 1, kUnfitInValue = 2;
constexpr auto kUnfit = [] {
  std::array<uint8_t, 256> t{};
  t['\r'] = t['\n'] = t['\0'] = kUnfitInValue | kUnfitInName;
  t[':'] = t[' '] = kUnfitInName;
  return t;
}();

// True when s holds no character unfit (kUnfit) for its place. Eight characters
// at a time, the last word overlapping the one before (a string under eight
// characters as two overlapping halves): only a word that may hold an unfit
// character (in a name one below '!' or a ':', in a value one below CR) is looked
// at one character at a time.
template <uint8_t kPlace>
bool FitFor(std::string_view s) {
  auto suspect = [](uint64_t w) {
    namespace words = sutils::words;
    if constexpr (kPlace == kUnfitInValue) return words::Below(w, '\r' + 1);
    else return words::Below(w, '!') | words::Equal(w, ':');
  };
  auto bytes_fit = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j)
      if (kUnfit[static_cast<unsigned char>(s[j])] & kPlace) return false;
    return true;
  };
  const size_t n = s.size();
  const char* d = s.data();
  if (n < 8) {
    if (n < 4) return bytes_fit(0, n);
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    return !suspect(uint64_t(hi) << 32 | lo) || bytes_fit(0, n);
  }
  for (size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;  // the last word, overlapping
    if (suspect(sutils::words::Load(d + i)) && !bytes_fit(i, i + 8)) return false;
    if (i + 8 == n) return true;
  }
}

// Copies s to o; returns its end. Up to 16 bytes as two overlapping loads and
// stores, with no library call.
[[gnu::always_inline]] inline char* PutBytes(char* o, std::string_view s) {
  const size_t n = s.size();
  const char* d = s.data();
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, d, 8);
    std::memcpy(&b, d + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, d, 4);
    std::memcpy(&b, d + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    o[0] = d[0];
    o[n / 2] = d[n / 2];
    o[n - 1] = d[n - 1];
  } else if (n > 16) {
    std::memcpy(o, d, n);
  }
  return o + n;
}

// Writes "name: value\r\n" at o; returns the end.
[[gnu::always_inline]] inline char* PutHeaderLine(char* o, std::string_view k, std::string_view v) {
  o = PutBytes(o, k);
  *o++ = ':';
  *o++ = ' ';
  o = PutBytes(o, v);
  *o++ = '\r';
  *o++ = '\n';
  return o;
}

// Appends "name: value\r\n", its fitness checked before.
void WriteHeaderLine(std::string& head, std::string_view k, std::string_view v) {
  const size_t at = head.size(), n = k.size() + v.size() + 4;
  // Room grows by doubling, as appends would have it.
  if (head.capacity() - at < n) head.reserve(std::max(head.capacity() * 2, at + n));
  head.resize_and_overwrite(at + n, [&](char* out, size_t) { return size_t(PutHeaderLine(out + at, k, v) - out); });
}

// True when a forwarded field's line is fit for the wire: a name known as a token
// (kIdentity) is not looked at again; its value is.
bool FitForLine(std::string_view k, std::string_view v, bool known_name) {
  if (!known_name && (k.empty() || !FitFor<kUnfitInName>(k))) return false;
  return FitFor<kUnfitInValue>(v);
}

// One bit of 64 for a name, the same for names equal but for case: names whose bits
// differ are different names.
uint64_t NameBit(std::string_view n) {
  if (n.empty()) return 1;
  const size_t h = n.size() * 5 + 2 * size_t(n.back() | 0x20) + 7 * size_t(n[n.size() / 2] | 0x20);
  return uint64_t{1} << (h & 63);
}

// "POST", "PUT" and "PATCH" say "Content-Length: 0" when they carry no body.
bool LengthWithoutBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The request headers as the upstream receives them, each name once with its
// values joined by ", " (hop-by-hop headers, Host and the body's framing left
// out). The fields are read as views, from the parser or from the list a
// middleware changed, and stay valid while the request's headers do not change.
class ForwardedFields {
 public:
  // The fields of ctx's request, in a list kept per thread (its room kept from
  // forward to forward): valid until the thread's next call.
  static const ForwardedFields& Of(const Context& ctx) {
    thread_local ForwardedFields kept;
    ForwardedFields& f = kept;
    f.fields_.clear();
    f.seen_ = f.repeated_ = 0;
    f.line_bytes_ = 0;
    ctx.ForEachRequestHeader([&](std::string_view k, std::string_view v) {
      const NameKind kind = Classify(k);
      if (kind == NameKind::kHopByHop || kind == NameKind::kOwn) return;
      const uint64_t bit = NameBit(k);
      f.repeated_ |= f.seen_ & bit;
      f.seen_ |= bit;
      f.line_bytes_ += k.size() + v.size() + 4;
      f.fields_.push_back({k, v, bit, kind == NameKind::kIdentity});
    });
    return f;
  }

  // At least the bytes of the lines "name: value\r\n" of the fields (a joined
  // value is shorter than its fields' lines).
  size_t LineBytes() const { return line_bytes_; }

  // Hands each name once to emit(name, value, known_name) in order, known_name
  // telling an identity name.
  template <class Emit>
  void ForEach(Emit&& emit) const {
    auto same = [](const Field& a, const Field& b) { return a.bit == b.bit && EqualFold(a.name, b.name); };
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (!(f.bit & repeated_)) {
        emit(f.name, f.value, f.known);
        continue;
      }
      bool seen_before = false;
      for (size_t j = 0; j < i && !seen_before; ++j) seen_before = same(fields_[j], f);
      if (seen_before) continue;
      size_t more = i + 1;
      while (more < fields_.size() && !same(fields_[more], f)) ++more;
      if (more == fields_.size()) {
        emit(f.name, f.value, f.known);
        continue;
      }
      std::string joined(f.value);
      for (size_t j = more; j < fields_.size(); ++j) {
        if (!same(fields_[j], f)) continue;
        joined += ", ";
        joined += fields_[j].value;
      }
      emit(f.name, std::string_view(joined), f.known);
    }
  }

 private:
  struct Field {
    std::string_view name, value;
    uint64_t bit;  // NameBit
    bool known;
  };
  std::vector<Field> fields_;
  // The bits of the names passed, and of those that more than one field passed has:
  // a name whose bit is not repeated is its own field's alone.
  uint64_t seen_ = 0, repeated_ = 0;
  size_t line_bytes_ = 0;
};

Headers ForwardedHeaders(const Context& ctx) {
  Headers out;
  out.Reserve(ctx.RequestHeaders().Size() + 1);  // and Host
  ForwardedFields::Of(ctx).ForEach([&](std::string_view k, std::string_view v, bool) { out.Add(k, v); });
  return out;
}

// "METHOD /target HTTP/1.1": a target given as a bare query gets its "/".
void AppendRequestLine(std::string& head, std::string_view method, std::string_view target) {
  static constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  const bool slash = target.empty() || target.front() != '/';
  const size_t at = head.size(), n = method.size() + 1 + slash + target.size() + kVersion.size();
  if (head.capacity() - at < n) head.reserve(std::max(head.capacity() * 2, at + n));
  head.resize_and_overwrite(at + n, [&](char* out, size_t len) {
    char* o = PutBytes(out + at, method);
    *o++ = ' ';
    if (slash) *o++ = '/';
    o = PutBytes(o, target);
    std::memcpy(o, kVersion.data(), kVersion.size());
    return len;
  });
}

// A plain "http://" upstream named without a path, parsed once per thread for the
// requests that follow to the same upstream; null for any other upstream.
struct BaseUpstream {
  std::string upstream;
  std::shared_ptr<const UpstreamTarget> target;  // shared with the forwards to it
  std::string host_line;  // "Host: ...\r\n" for the upstream
};
thread_local BaseUpstream last_base;
thread_local bool last_base_valid = false;

// PlainBase for an upstream other than the last one.
[[gnu::noinline]] const BaseUpstream* ParseBase(const std::string& upstream) {
  auto u = ParseURL(sutils::TrimRight(upstream, "/"));
  if (!u || u->scheme != "http" || u->target != "/") return nullptr;
  auto t = MakeUpstreamTarget(*u, {});
  if (!t) return nullptr;
  std::string host_line = "Host: " + (u->port == 80 ? u->host : u->host + ":" + std::to_string(u->port)) + "\r\n";
  last_base = {upstream, std::make_shared<const UpstreamTarget>(std::move(*t)), std::move(host_line)};
  last_base_valid = true;
  return &last_base;
}

inline const BaseUpstream* PlainBase(const std::string& upstream) {
  if (last_base_valid && last_base.upstream == upstream) return &last_base;
  return ParseBase(upstream);
}

bool HasOwnBody(const Context& ctx, const ProxyOptions& opts) {
  if (opts.drop_body_for_safe_methods && SafeMethod(ctx.Method())) return false;
  auto cl = ctx.ContentLength();
  if (cl && *cl > 0) return true;
  return EqualFold(FindHeader(ctx, Context::HeaderName("Transfer-Encoding")), "chunked");
}

std::string TargetFor(const Context& ctx, const ProxyOptions& opts) {
  std::string target = opts.target.empty() ? ctx.Target() : opts.target;
  if (target.empty() || (target.front() != '/' && target.front() != '?')) target = "/" + target;
  return target;
}

// The exchange through the blocking client, on the calling thread.
Status BlockingReverseProxy(Context& ctx, Client& client, ClientRequest req, const ProxyOptions& opts) {
  // A client that goes away ends the upstream call, the reply's reads included.
  ClientStopScope stop(ctx);
  auto res = client.Do(std::move(req));
  if (!res) return std::unexpected(res.error());
  std::shared_ptr<ClientResponse> reply = std::move(*res);

  // Reply headers replace those already set under the same names.
  std::vector<std::string> names;
  for (const auto& [name, value] : reply->ResponseHeaders().Fields()) {
    if (IsHopByHop(name)) continue;
    bool dup = false;
    for (const auto& s : names)
      if (EqualFold(s, name)) dup = true;
    if (dup) continue;
    names.push_back(name);
    ctx.ResponseHeaders().Del(name);
    if (opts.first_reply_value_only) {
      ctx.ResponseHeaders().Add(name, value);
    } else {
      for (const auto& v : reply->ResponseHeaders().Values(name)) ctx.ResponseHeaders().Add(name, v);
    }
  }
  int status = reply->Status();
  if (status == 204 || status == 304 || status < 200) {
    ctx.ResponseHeaders().Del("Content-Length");
    ctx.Empty(status);
    return Ok();
  }
  ctx.Stream(status, "", [reply](StreamWriter& w) -> Status {
    std::vector<char> buf(32u << 10);
    for (;;) {
      auto n = reply->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return Ok();
      auto st = w.Write(std::string_view(buf.data(), *n));
      if (!st) return st;
    }
  });
  return Ok();
}

// The room a forward's head has at least for its header lines written in one pass.
constexpr size_t kOnePassRoom = 512;

// A request for a forward: the context's last one when nothing else holds it any
// more (its exchange let it go at its end), cleared with its head's room kept; a new
// one otherwise. Only the fields a forward sets are ever changed from their defaults
// (the head, the body, the target, and the options HandOver copies).
std::shared_ptr<ProxyRequest> ReuseProxyRequest(Context& ctx) {
  static constexpr size_t kKeepHead = 4u << 10;
  auto& spare = ctx.internal().spare_proxy;
  if (spare && spare.use_count() == 1 && spare->head.capacity() <= kKeepHead && spare->given_body.empty()) {
    // The exchange's release (on an I/O thread) comes before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::shared_ptr<ProxyRequest> p = std::move(spare);
    p->head.clear();
    p->body = ProxyRequest::Body::kNone;
    return p;
  }
  spare.reset();
  auto p = std::make_shared<ProxyRequest>();
  p->head.reserve(kOnePassRoom + 256);  // and the request line
  return p;
}

// Hands the exchange to the session, which runs it after the chain, with the
// options it still reads (ProxyRequest::opts).
void HandOver(Context& ctx, std::shared_ptr<ProxyRequest> p, const ProxyOptions& opts) {
  ProxyOptions& o = p->opts;
  o.first_reply_value_only = opts.first_reply_value_only;
  o.connect_timeout = opts.connect_timeout;
  o.header_timeout = opts.header_timeout;
  o.idle_timeout = opts.idle_timeout;
  o.error_reply = opts.error_reply;
  auto& in = ctx.internal().reply;
  // A part set before (a stream, a relay's upstream) makes Reset build the reply anew.
  if (in.kind != Context::BodyKind::kBuffer) ctx.internal().reply_parts = true;
  in.kind = Context::BodyKind::kTakeover;
  in.proxy = std::move(p);
  ctx.MarkReplyChosen();
}

// The common forward (no rewrite, on the connection) to a plain upstream parsed
// before: the upstream's head written straight from the request's. False, with the
// reply left as it was, for a WebSocket upgrade (told apart only when the request
// has a field of its name's length among those of this hop).
bool ProxyToBase(Context& ctx, const BaseUpstream& base, bool own_body, const ProxyOptions& opts) {
  auto p = ReuseProxyRequest(ctx);
  p->up = base.target;
  p->length_without_body = LengthWithoutBody(ctx.Method());
  std::string_view target = opts.target.empty() ? std::string_view(ctx.Target()) : std::string_view(opts.target);
  auto& head = p->head;
  AppendRequestLine(head, ctx.Method(), target);
  const size_t at = head.size();
  // Mostly each name comes once and the lines fit the head's room (kept from the
  // forward before): then they are classified and written in one pass over the
  // fields. A name that may come again (its NameBit seen before), or lines past the
  // room, leave the room as it was, and the lines are written as the joined list.
  bool one_pass = true, maybe_upgrade = false;
  head.resize_and_overwrite(std::max(head.capacity(), at + kOnePassRoom), [&](char* out, size_t room) {
    char* o = out + at;
    const char* const stop = out + room - base.host_line.size();
    uint64_t seen = 0;
    ctx.ForEachRequestHeader([&](std::string_view k, std::string_view v) {
      const NameKind kind = Classify(k);
      if (kind == NameKind::kHopByHop) maybe_upgrade |= k.size() == kUpgradeName.size();
      if (!one_pass || kind == NameKind::kHopByHop || kind == NameKind::kOwn) return;
      const uint64_t bit = NameBit(k);
      if ((seen & bit) || size_t(stop - o) < k.size() + v.size() + 4) {
        one_pass = false;
        return;
      }
      seen |= bit;
      if (FitForLine(k, v, kind == NameKind::kIdentity)) o = PutHeaderLine(o, k, v);
    });
    if (!one_pass) return at;
    std::memcpy(o, base.host_line.data(), base.host_line.size());
    return size_t(o + base.host_line.size() - out);
  });
  if (!one_pass) {
    maybe_upgrade = true;
    // The header lines and Host in one pass over room made for them all.
    const ForwardedFields& fields = ForwardedFields::Of(ctx);
    head.resize_and_overwrite(at + fields.LineBytes() + base.host_line.size(), [&](char* out, size_t) {
      char* o = out + at;
      fields.ForEach([&](std::string_view k, std::string_view v, bool known_name) {
        if (FitForLine(k, v, known_name)) o = PutHeaderLine(o, k, v);
      });
      std::memcpy(o, base.host_line.data(), base.host_line.size());
      return size_t(o + base.host_line.size() - out);
    });
  }
  if (maybe_upgrade && IsWebSocketUpgrade(ctx)) {
    ctx.internal().spare_proxy = std::move(p);  // for the next forward
    return false;
  }
  if (own_body) p->body = ProxyRequest::Body::kOwn;
  HandOver(ctx, std::move(p), opts);
  return true;
}

Status Proxy(Context& ctx, Client* client, const std::string& upstream, const ProxyOptions& opts) {
  bool own_body = HasOwnBody(ctx, opts);
  if (!opts.rewrite && ctx.internal().on_connection) {
    const BaseUpstream* base = PlainBase(upstream);
    if (base && ProxyToBase(ctx, *base, own_body, opts)) return Ok();
  }
  ClientRequest req;
  req.method = ctx.Method();
  req.headers = ForwardedHeaders(ctx);
  req.url = std::string(sutils::TrimRight(upstream, "/")) + TargetFor(ctx, opts);
  if (opts.rewrite) opts.rewrite(req);
  // A rewrite that changes the method to a safe one leaves the request's body behind.
  if (own_body && opts.drop_body_for_safe_methods && SafeMethod(req.method)) own_body = false;
  auto parsed = ParseURL(req.url);
  if (!parsed) return std::unexpected(parsed.error());
  ParsedURL u = std::move(*parsed);
  auto made = MakeUpstreamTarget(u, opts.tls);
  if (!made) return Err("reverse proxy: " + made.error().msg);
  UpstreamTarget target = std::move(*made);

  auto refuse = [&](std::string_view why) {
    TVL_LOGW("reverse proxy to {}: {}", upstream, why);
    if (opts.error_reply) opts.error_reply(ctx, 502);
    if (!ctx.Written()) ctx.Empty(502);
    return Ok();
  };

  // An upgrade goes through the byte relay, with the request's own headers.
  if (IsWebSocketUpgrade(ctx)) {
    WebSocketUpstream ws;
    ws.host = u.host;
    ws.port = u.port;
    ws.path = u.target.substr(0, u.target.find('?'));
    if (target.tls) {
      // The relay checks a pinned certificate or none: only an upstream marked
      // insecure goes through it unchecked.
      if (!opts.tls.insecure) return refuse("websocket upgrade to a TLS upstream needs a pinned certificate");
      ws.tls = true;
    }
    return ProxyWebSocket(ctx, ws) ? Ok() : Err("reverse proxy: not an upgrade");
  }

  if (!ctx.internal().on_connection || req.body_source) {
    if (!client && ctx.internal().multiplexed) {
      // One keep-alive client for every HTTP/2 stream that proxies; never freed, so
      // that no stream outlives it at exit.
      static Client* shared = new Client();
      client = shared;
    }
    if (!client) {
      ctx.Empty(500);
      return Ok();
    }
    req.tls = opts.tls;
    if (!req.body_source && req.body.empty() && own_body)
      req.body_source = [&ctx](char* buf, size_t n) { return ctx.ReadBody(buf, n); };
    auto st = BlockingReverseProxy(ctx, *client, std::move(req), opts);
    if (!st) {
      TVL_LOGW("reverse proxy to {}: {}", upstream, st.error().msg);
      if (opts.error_reply) opts.error_reply(ctx, 502);
      else ctx.Empty(502);
      if (!ctx.Written()) ctx.Empty(502);
    }
    return Ok();
  }

  auto p = ReuseProxyRequest(ctx);
  const bool default_port = u.port == (target.tls ? 443 : 80);
  p->up = std::make_shared<const UpstreamTarget>(std::move(target));
  p->length_without_body = LengthWithoutBody(req.method);
  std::string host = default_port ? std::move(u.host) : u.host + ":" + std::to_string(u.port);
  req.headers.Del("Host");
  req.headers.Del("Content-Length");
  req.headers.Del("Transfer-Encoding");
  req.headers.Del("Connection");
  req.headers.Set("Host", host);
  AppendRequestLine(p->head, req.method, u.target);
  for (const auto& [k, v] : req.headers.Fields()) AppendHeaderLine(p->head, k, v);
  if (!req.body.empty()) {
    p->body = ProxyRequest::Body::kGiven;
    p->given_body = std::move(req.body);
  } else if (own_body) {
    p->body = ProxyRequest::Body::kOwn;
  }
  HandOver(ctx, std::move(p), opts);
  return Ok();
}

}  // namespace

bool IsHopByHopHeader(std::string_view name) { return IsHopByHop(name); }

bool HeaderLineFit(std::string_view k, std::string_view v) {
  return !k.empty() && FitFor<kUnfitInName>(k) && FitFor<kUnfitInValue>(v);
}

void AppendHeaderLine(std::string& head, std::string_view k, std::string_view v) {
  if (HeaderLineFit(k, v)) WriteHeaderLine(head, k, v);
}

Status ReverseProxy(Context& ctx, Client& client, const std::string& upstream, const ProxyOptions& opts) {
  return Proxy(ctx, &client, upstream, opts);
}

Status ReverseProxy(Context& ctx, const std::string& upstream, const ProxyOptions& opts) {
  return Proxy(ctx, nullptr, upstream, opts);
}

bool IsWebSocketUpgrade(const Context& ctx) {
  // Most requests have no Upgrade field: one probe of the index with a hash worked
  // out at compile time answers them.
  return EqualFold(FindHeader(ctx, Context::HeaderName("Upgrade")), "websocket") &&
         EqualFold(FindHeader(ctx, Context::HeaderName("Connection")), "upgrade");
}

bool ProxyWebSocket(Context& ctx, const WebSocketUpstream& upstream) {
  if (!IsWebSocketUpgrade(ctx)) return false;
  auto& in = ctx.internal().reply;
  in.kind = Context::BodyKind::kTakeover;
  in.proxy = nullptr;
  in.upstream = upstream;
  ctx.MarkReplyChosen();
  return true;
}

}  // namespace tvl::web
