#include "core/internal/tarvehttp/address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "common/web/context.h"

namespace tvl::core::tarvehttp {
namespace {

// Splits "host:port" or "[host]:port" as the web layer writes remote addresses.
Result<std::string_view> SplitHost(std::string_view addr) {
  if (addr.empty()) return Err("missing port in address");
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Err("address " + std::string(addr) + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Err("address " + std::string(addr) + ": missing port in address");
    }
    return addr.substr(1, close - 1);
  }
  // The last colon, then none before it (memrchr and memchr: no loop a byte here).
  const void* last = ::memrchr(addr.data(), ':', addr.size());
  if (!last) return Err("address " + std::string(addr) + ": missing port in address");
  const size_t colon = size_t(static_cast<const char*>(last) - addr.data());
  if (std::memchr(addr.data(), ':', colon)) return Err("address " + std::string(addr) + ": too many colons in address");
  return addr.substr(0, colon);
}

bool IsLoopback(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped.data(), 12) == 0) return ip[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace

namespace {

// An address's bytes without a list of its own: 4 or 16 of them.
struct IPBytes {
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  std::span<const uint8_t> Span() const { return {b.data(), n}; }
};

// Dotted-decimal IPv4 as inet_pton reads it: four numbers of at most 255, without
// leading zeros, separated by single dots, nothing around them.
bool ParseV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (!digit()) return false;
    unsigned v = unsigned(s[i++] - '0');
    if (v == 0 && digit()) return false;
    while (digit()) {
      v = v * 10 + unsigned(s[i++] - '0');
      if (v > 255) return false;
    }
    out[part] = uint8_t(v);
  }
  return i == s.size();
}

bool ParseInto(std::string_view text, IPBytes& ip) {
  if (text.empty() || text.size() > 64) return false;
  if (text.find(':') == std::string_view::npos) {
    ip.n = 4;
    return ParseV4(text, ip.b.data());
  }
  char s[65];  // the text with its terminating zero, for inet_pton
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  ip.n = 16;
  return std::memchr(text.data(), '\0', text.size()) == nullptr && ::inet_pton(AF_INET6, s, ip.b.data()) == 1;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  IPBytes ip;
  if (!ParseInto(text, ip)) return std::nullopt;
  return std::vector<uint8_t>(ip.b.begin(), ip.b.begin() + long(ip.n));
}

namespace {

// The client's address as GetIPFrom finds it: its text (a view of the peer address
// or of a header value) and its bytes.
struct ClientAddress {
  std::string_view text;
  IPBytes bytes;
};

// The first values of the two forwarding headers ("" when absent; an empty value
// parses as no address either).
struct Forwarding {
  std::string_view real, forward;
};

// What a peer's host text says: whether it parses, its bytes, and whether it is
// loopback. The last host a thread read is kept with its answer: the requests of a
// connection, and most of a thread's, come from one host, so a request costs a
// comparison of the text instead of its parse.
struct PeerHost {
  bool parsed = false, loopback = false, local = false;  // local: IsLocalIP of the bytes
  IPBytes bytes;
};
// The last host a thread read, with what it says.
struct PeerMemo {
  std::array<char, 64> text{};
  size_t len = SIZE_MAX;  // nothing kept yet
  bool colon = false;     // the text holds a ':' (an IPv6 host, from "[host]:port")
  PeerHost peer{};
};
constinit thread_local PeerMemo peer_memo{};  // no guard on the way in

// True when the n bytes at a are the kept text (n its length): two words that
// overlap for eight bytes and more, no call.
[[gnu::always_inline]] inline bool IsKeptText(const char* a, size_t n) {
  const char* k = peer_memo.text.data();
  if (n < 8) return std::memcmp(a, k, n) == 0;
  uint64_t x0, x1, y0, y1;
  std::memcpy(&x0, a, 8);
  std::memcpy(&x1, a + n - 8, 8);
  std::memcpy(&y0, k, 8);
  std::memcpy(&y1, k + n - 8, 8);
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

const PeerHost& ReadPeerHost(std::string_view host) {
  PeerMemo& memo = peer_memo;
  if (host.size() == memo.len && IsKeptText(host.data(), host.size())) return memo.peer;
  PeerHost peer;
  peer.parsed = ParseInto(host, peer.bytes);
  peer.loopback = peer.parsed && IsLoopback(peer.bytes.Span());
  peer.local = peer.parsed && IsLocalIP(peer.bytes.Span());
  if (host.size() <= memo.text.size()) {
    std::memcpy(memo.text.data(), host.data(), host.size());
    memo.len = host.size();
    memo.colon = host.find(':') != std::string_view::npos;
  } else {
    memo.len = SIZE_MAX;  // longer than any address: not kept
  }
  memo.peer = peer;
  return memo.peer;
}

// The peer "host:port" of the host kept last, told by the colon after it and the
// kept text alone: a kept host holds no colon, and none follows, so SplitHost would
// find that colon the only one and give the same host. nullptr for any other
// address, a bracketed one among them (SplitHost and ReadPeerHost answer it).
[[gnu::always_inline]] inline const PeerHost* KeptPeerHost(std::string_view addr, std::string_view& host) {
  const PeerMemo& memo = peer_memo;
  if (memo.colon || addr.size() <= memo.len || addr.front() == '[' || addr[memo.len] != ':') return nullptr;
  // The port: digits or not, no colon may follow the kept host's length.
  if (std::memchr(addr.data() + memo.len + 1, ':', addr.size() - memo.len - 1)) return nullptr;
  if (!IsKeptText(addr.data(), memo.len)) return nullptr;
  host = addr.substr(0, memo.len);
  return &memo.peer;
}

// The peer's host and what it says, or SplitHost's error.
Result<const PeerHost*> PeerOf(std::string_view addr, std::string_view& host) {
  if (const PeerHost* kept = KeptPeerHost(addr, host)) return kept;
  auto split = SplitHost(addr);
  if (!split) return std::unexpected(split.error());
  host = *split;
  return &ReadPeerHost(host);
}

// The original caller a loopback peer names: the first value of "X-Real-IP" when it
// parses, else the first piece of the first "X-Forward-For" value that parses.
bool ForwardedClient(const Forwarding& fw, ClientAddress& out) {
  if (fw.real.empty() && fw.forward.empty()) return false;  // the usual request: neither sent
  if (ParseInto(fw.real, out.bytes)) {
    out.text = fw.real;
    return true;
  }
  std::string_view rest = fw.forward;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (ParseInto(piece, out.bytes)) {
      out.text = piece;
      return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// GetIPFrom over any request: forwarding() reads its forwarding headers, only for a
// loopback peer.
template <class ForwardingOf>
Result<ClientAddress> FindClient(std::string_view remote_addr, const ForwardingOf& forwarding) {
  std::string_view host;
  auto found = PeerOf(remote_addr, host);
  if (!found) return std::unexpected(found.error());
  const PeerHost& peer = **found;
  if (peer.loopback) {
    ClientAddress other;
    if (ForwardedClient(forwarding(), other)) return other;
  }
  if (!peer.parsed) return Err(std::string(kErrNoValidIP));
  return ClientAddress{host, peer.bytes};
}

template <class ForwardingOf>
Result<std::string> ClientIP(std::string_view remote_addr, const ForwardingOf& forwarding) {
  auto found = FindClient(remote_addr, forwarding);
  if (!found) return std::unexpected(found.error());
  return std::string(found->text);
}

// The request's fields read where the request keeps them, in one pass and without
// listing them: the first field of each name. A field is compared by name only when
// its length and first letter fit one of the two.
auto ContextForwarding(const web::Context& ctx) {
  return [&ctx] {
    static_assert(kHeaderRealIP.size() != kHeaderForwardFor.size() && kHeaderRealIP[0] == 'X' &&
                  kHeaderForwardFor[0] == 'X');
    Forwarding fw;
    bool real = false, forward = false;
    ctx.ForEachRequestHeader([&](std::string_view name, std::string_view value) {
      if (name.empty() || (name[0] | 0x20) != 'x') return;
      if (name.size() == kHeaderRealIP.size()) {
        if (!real && web::EqualFold(name, kHeaderRealIP)) {
          fw.real = value;
          real = true;
        }
      } else if (name.size() == kHeaderForwardFor.size()) {
        if (!forward && web::EqualFold(name, kHeaderForwardFor)) {
          fw.forward = value;
          forward = true;
        }
      }
    });
    return fw;
  };
}

}  // namespace

Result<std::string> GetIPFrom(std::string_view remote_addr, const web::Headers& headers) {
  return ClientIP(remote_addr, [&] {
    auto first = [&](std::string_view name) {
      const std::string* v = headers.Find(name);
      return v ? std::string_view(*v) : std::string_view();
    };
    return Forwarding{first(kHeaderRealIP), first(kHeaderForwardFor)};
  });
}

Result<std::string> GetIP(const web::Context& ctx) { return ClientIP(ctx.RemoteAddr(), ContextForwarding(ctx)); }

// FindClient's answer told as IsLocalIP of it, without the address itself: a peer
// that names no other caller answers from what was kept of its host.
Result<bool> CallerIsLocal(const web::Context& ctx) {
  std::string_view host;
  const PeerHost* peer = KeptPeerHost(ctx.RemoteAddr(), host);
  if (!peer) {
    auto found = PeerOf(ctx.RemoteAddr(), host);
    if (!found) return std::unexpected(found.error());
    peer = *found;
  }
  if (peer->loopback) {
    const Forwarding fw = ContextForwarding(ctx)();
    ClientAddress other;
    if ((!fw.real.empty() || !fw.forward.empty()) && ForwardedClient(fw, other)) return IsLocalIP(other.bytes.Span());
  }
  if (!peer->parsed) return Err(std::string(kErrNoValidIP));
  return peer->local;
}

bool IsLocalIP(std::span<const uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  if (IsLoopback(ip)) return true;
  std::span<const uint8_t> v4;
  if (ip.size() == 4) {
    v4 = ip;
  } else {
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped.data(), 12) != 0) return false;
    v4 = ip.subspan(12);
  }
  return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
}

bool IsCtxLocal(const web::Context& ctx) {
  if (ctx.IsTunnelled()) return false;
  const bool* v = ctx.Value<bool>(kCtxIsLocal);
  return v ? *v : true;
}

}  // namespace tvl::core::tarvehttp
