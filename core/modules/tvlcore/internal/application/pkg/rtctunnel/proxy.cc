#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/web/client.h"
#include "common/web/ws_client.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"

namespace tvl::core::rtctunnel {
namespace {

constexpr auto kCloseLinger = std::chrono::milliseconds(1500);

// Compressed bytes one frame may gather before it is refused.
constexpr size_t kMaxFrameCompressed = 1u << 20;

web::Client& LocalClient(std::chrono::milliseconds read_timeout) {
  static web::Client* c = [&] {
    web::ClientOptions o;
    o.read_timeout = read_timeout;
    return new web::Client(o);  // shared by every channel until the process ends
  }();
  return *c;
}

// Waits while the channel holds more than the flow-control limit; false once closed.
bool WaitRoom(Channel& ch) {
  while (ch.BufferedAmount() > kMaxBufferedAmount) {
    if (!ch.WaitSendMore(std::chrono::milliseconds(200))) return false;
  }
  return !ch.Closed();
}

Result<TvlRequest> ParseHead(const std::string& raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Err("invalid JSON");
  if (!j.is_object()) return Err("the head is not an object");
  TvlRequest r;
  auto integer = [&](const char* k, int64_t& out) -> Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Err(fmt::format("\"{}\" is not an integer", k));
    out = it->get<int64_t>();
    return Ok();
  };
  auto text = [&](const char* k, std::string& out) -> Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Err(fmt::format("\"{}\" is not text", k));
    out = it->get<std::string>();
    return Ok();
  };
  for (auto s : {integer("proxyMode", r.proxyMode), integer("proxyPort", r.proxyPort), text("method", r.method),
                 text("url", r.url)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Err("\"headers\" is not an object");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return Err(fmt::format("header \"{}\" is not text", k));
      r.headers[k] = v.get<std::string>();
    }
  }
  return r;
}

// The escaped path and the raw query of "url" (scheme and host are ignored).
Result<std::pair<std::string, std::string>> SplitURL(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos && url.find('/') > p) {
    auto rest = url.substr(p + 3);
    auto slash = rest.find_first_of("/?#");
    url = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (auto h = url.find('#'); h != std::string_view::npos) url = url.substr(0, h);
  std::string_view path = url, query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    path = url.substr(0, q);
    query = url.substr(q + 1);
  }
  if (path.empty()) path = "/";
  if (path[0] != '/') return Err(fmt::format("parse \"{}\": not a path", url));
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Err(fmt::format("parse \"{}\": invalid character", url));
  }
  return std::pair{std::string(path), std::string(query)};
}

bool BodylessMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

// Headers the local client writes itself.
bool ClientOwned(std::string_view lower) {
  return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Closes the channel a moment after its last message: the stack handles a channel's
// close apart from its data, and a close that overtakes the last messages at the
// peer's end would lose them there.
void LingerClose(const std::shared_ptr<Channel>& ch) {
  concurrent::SafeGo([ch] {
    std::this_thread::sleep_for(kCloseLinger);
    ch->Close();
  });
}

Status HTTPProxy(const std::shared_ptr<Channel>& ch, const TvlRequest& req, const ProxySettings& s) {
  struct CloseOnExit {
    const std::shared_ptr<Channel>& c;
    ~CloseOnExit() { LingerClose(c); }
  } close_on_exit{ch};
  auto parts = SplitURL(req.url);
  if (!parts) return Err("解析URL失败: " + parts.error().msg);
  web::ClientRequest cr;
  cr.method = req.method.empty() ? "GET" : req.method;
  if (!ValidToken(cr.method)) return Err("转发失败: net/http: invalid method " + cr.method);
  cr.url = fmt::format("http://{}:{}{}?{}", s.http_host, s.http_port, parts->first, parts->second);
  cr.read_timeout = s.http_timeout;
  int64_t content_length = -1;
  for (const auto& [k, v] : req.headers) {
    if (!ValidToken(k) || v.find_first_of("\r\n") != std::string::npos) continue;  // never a split header
    std::string lk = Lower(k);
    if (lk == "content-length") {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n >= 0) content_length = n;
    }
    if (ClientOwned(lk)) continue;
    cr.headers.Set(CanonicalHeaderKey(k), v);
  }
  if (!BodylessMethod(cr.method)) {
    // The body: raw messages up to the end marker; with a declared length, exactly
    // that many bytes (so a body that is itself "0\r\n\r\n" arrives intact). A channel
    // that ends first breaks the call instead of passing a cut body on.
    struct State {
      std::string pending;
      int64_t left;
      bool done = false;
    };
    auto st = std::make_shared<State>(State{{}, content_length});
    cr.body_source = [ch, st](char* buf, size_t n) -> Result<size_t> {
      if (st->pending.empty()) {
        if (st->done || st->left == 0) return size_t(0);
        auto m = ch->Read();
        if (!m) {
          log::Errorf("BodyReaderError[BufferSize:{}]:{}", n, m.error().msg);
          return Err(m.error().msg);
        }
        if (m->empty() || (st->left < 0 && *m == kBodyEnd)) {
          if (st->left > 0) {
            log::Errorf("BodyReaderError[BufferSize:{}]:{}", n, "body shorter than its length");
            return Err("body shorter than its length");
          }
          st->done = true;
          return size_t(0);
        }
        st->pending = std::move(*m);
        if (st->left >= 0) {
          if (int64_t(st->pending.size()) > st->left) st->pending.resize(size_t(st->left));
          st->left -= int64_t(st->pending.size());
        }
      }
      size_t k = std::min(n, st->pending.size());
      std::memcpy(buf, st->pending.data(), k);
      st->pending.erase(0, k);
      return k;
    };
  }
  auto resp = LocalClient(s.http_timeout).Do(std::move(cr));
  if (!resp) return Err("转发失败: " + resp.error().msg);
  std::map<std::string, std::string> head;
  for (const auto& [k, v] : (*resp)->ResponseHeaders().Fields()) head.try_emplace(CanonicalHeaderKey(k), v);
  if (auto st = SendRespInfos((*resp)->Status(), head, *ch); !st) return st;
  std::string buf(kReadBufferSize, '\0');
  for (;;) {
    if (!WaitRoom(*ch)) return Ok();  // the peer went away
    auto n = (*resp)->Read(buf.data(), buf.size());
    if (!n) {
      // A reply that breaks mid-body gets no end marker: the peer sees it cut.
      return Err("转发失败: " + n.error().msg);
    }
    if (*n == 0) break;
    if (!ch->Write(std::string_view(buf.data(), *n))) return Ok();
  }
  (void)ch->Write(kBodyEnd);
  return Ok();
}

// Handshake fields the websocket client writes itself: a head's own are left out.
bool WsHandshakeOwned(std::string_view lower) {
  return lower == "upgrade" || lower == "connection" || lower == "sec-websocket-key" ||
         lower == "sec-websocket-version" || lower == "sec-websocket-extensions";
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): what a
// websocket text message must hold.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < more) return false;
    if (*p < lo || *p > hi) return false;
    for (int i = 1; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += more;
  }
  return true;
}

// Runs `body` on a thread of its own, then `after`, even when `body` crashed (the
// crash is logged with the channel's label).
template <class Body, class After>
std::thread GuardedThread(std::string label, Body body, After after) {
  return std::thread([label = std::move(label), body = std::move(body), after = std::move(after)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log::Debugf("数据通道[{}]panic: {}", label, e.what());
    }
    try {
      after();
    } catch (const std::exception& e) {
      log::Debugf("数据通道[{}]panic: {}", label, e.what());
    }
  });
}

// One websocket to the local server, relayed message by message: each websocket
// message (text or binary) becomes one frame towards the peer, each non-empty frame
// of the peer one websocket message. Either side's end ends the other: the peer's
// close closes the websocket with a close frame, the websocket's end (a close frame,
// a broken connection, a message over the bound) closes the channel once the last
// frames have gone out, and so does a frame that the channel refuses.
Status WSProxy(const std::shared_ptr<Channel>& ch, const TvlRequest& req, const ProxySettings& s) {
  auto parts = SplitURL(req.url);
  if (!parts) {
    ch->Close();
    return Err("解析URL失败: " + parts.error().msg);
  }
  web::WsDialOptions o;
  o.handshake_timeout = s.ws_handshake;
  o.write_timeout = s.http_timeout;
  o.max_message = kMaxWsMessage;
  for (const auto& [k, v] : req.headers) {
    if (!ValidToken(k) || v.find_first_of("\r\n") != std::string::npos) continue;  // never a split header
    std::string lk = Lower(k);
    if (ClientOwned(lk) || WsHandshakeOwned(lk)) continue;
    o.headers.Set(CanonicalHeaderKey(k), v);
  }
  auto dialed =
      web::DialWebSocket(fmt::format("ws://{}:{}{}?{}", s.http_host, s.http_port, parts->first, parts->second), std::move(o));
  if (!dialed) {
    ch->Close();
    return Err("连接ws失败: " + dialed.error().msg);
  }
  std::shared_ptr<web::WsConnection> ws = std::move(*dialed);
  std::map<std::string, std::string> head;
  for (const auto& [k, v] : ws->HandshakeHeaders().Fields()) head.try_emplace(CanonicalHeaderKey(k), v);
  if (auto st = SendRespInfos(ws->HandshakeStatus(), head, *ch); !st) {
    ws->Close();
    ch->Close();
    return st;
  }
  log::Debugf("WS转发成功:[{}][{}]", parts->first, ws->HandshakeStatus());

  // Websocket to channel.
  std::thread down = GuardedThread(
      ch->Label(),
      [ch, ws] {
        for (;;) {
          auto m = ws->Read();
          if (!m) {
            log::Debugf("WS读取数据失败: {}", m.error().msg);
            return;
          }
          if (!WaitRoom(*ch)) return;
          std::string frame;
          if (auto z = Zip(m->data, frame); !z) {
            log::Debugf("WS压缩数据失败: {}", z.error().msg);
            return;
          }
          frame.push_back('\n');
          // One message per frame: a frame the channel refuses (larger than the
          // peer takes in one message) ends the exchange instead of going missing.
          if (auto w = ch->Write(frame); !w) {
            log::Debugf("WS写入通道失败: {}", w.error().msg);
            return;
          }
        }
      },
      [ch, ws] {
        ws->Close();
        // The frames written last reach the peer before the close does.
        for (auto until = std::chrono::steady_clock::now() + kCloseLinger;
             !ch->Closed() && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ch->Close();
      });
  struct EndOnExit {
    std::thread& t;
    web::WsConnection& w;
    ~EndOnExit() {
      w.Close();  // ends the reader above
      t.join();
    }
  } end_on_exit{down, *ws};

  // Channel to websocket, on this thread.
  for (;;) {
    auto frame = ReadBytesUnGzip(*ch);
    if (!frame) break;
    if (frame->empty()) continue;
    if (!ws->Send(*frame, !ValidUTF8(*frame))) break;
  }
  return Ok();
}

Status TCPProxy(const std::shared_ptr<Channel>& ch, const TvlRequest& req, const ProxySettings& s) {
  struct CloseOnExit {
    Channel& c;
    ~CloseOnExit() { c.Close(); }
  } close_on_exit{*ch};
  const int64_t port = req.proxyPort;
  if (port <= 0 || port > 65535 || DeniedTCPPorts().contains(int(port)) || !s.tcp_ports.contains(int(port))) {
    return Err(fmt::format("连接TCP失败: port {} is not open to the tunnel", port));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("连接TCP失败: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Err(fmt::format("连接TCP失败: dial tcp :{}: {}", port, e));
  }
  struct Idle {
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point deadline;
    bool ended = false;
  } idle;
  idle.deadline = std::chrono::steady_clock::now() + s.tcp_first;
  auto rearm = [&] {
    std::lock_guard lk(idle.mu);
    idle.deadline = std::chrono::steady_clock::now() + s.tcp_idle;
  };
  auto end = [&] {
    {
      std::lock_guard lk(idle.mu);
      idle.ended = true;
    }
    idle.cv.notify_all();
  };
  auto guarded = [&](auto body) {
    return std::thread([&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        log::Debugf("数据通道[{}]panic: {}", ch->Label(), e.what());
      }
      end();
    });
  };
  std::thread to_tcp = guarded([&] {
    for (;;) {
      rearm();
      auto m = ch->Read();
      if (!m) return;
      for (size_t off = 0; off < m->size();) {
        ssize_t w = ::send(fd, m->data() + off, m->size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += size_t(w);
      }
    }
  });
  std::thread to_channel = guarded([&] {
    std::string buf(kReadBufferSize, '\0');
    for (;;) {
      if (!WaitRoom(*ch)) return;
      rearm();
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (!ch->Write(std::string_view(buf.data(), size_t(n)))) return;
    }
  });
  {
    std::unique_lock lk(idle.mu);
    while (!idle.ended) {
      auto d = idle.deadline;
      if (idle.cv.wait_until(lk, d) == std::cv_status::timeout && idle.deadline <= std::chrono::steady_clock::now()) {
        break;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ch->Close();
  to_tcp.join();
  to_channel.join();
  ::close(fd);
  return Ok();
}

}  // namespace

std::string_view ProxyModeText(int64_t mode) {
  switch (mode) {
    case kModeHTTP: return "HTTP";
    case kModeWS: return "WS";
    case kModeTCP: return "TCP";
    default: return "Unknown";
  }
}

const std::set<int>& DeniedTCPPorts() {
  static const std::set<int> ports{40000, 40110, 40051, 2019, 4222, 6432, 40080, 40100, 40101, 40443};
  return ports;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string o(name);
  bool upper = true;
  for (auto& c : o) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return o;
}

Result<std::string> ReadBytesUnGzip(Channel& ch) {
  std::string gz;
  for (;;) {
    auto m = ch.Read();
    if (!m) return std::unexpected(m.error());
    if (m->size() > kReadBufferSize) return Err("io: short buffer");
    if (m->empty() || (*m)[0] == '\n') break;
    if (gz.size() + m->size() > kMaxFrameCompressed) return Err("frame too large");
    gz += *m;
  }
  return Unzip(gz, kMaxFrameBytes);
}

Status WriteFrame(Channel& ch, std::string_view content) {
  std::string buf;
  if (auto z = Zip(content, buf); !z) return Err("压缩响应头失败: " + z.error().msg);
  buf.push_back('\n');
  if (auto w = ch.Write(buf); !w) return Err("返回响应头失败: " + w.error().msg);
  return Ok();
}

Status SendRespInfos(int status, const std::map<std::string, std::string>& headers, Channel& ch) {
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [k, v] : headers) h[k] = v;
  std::string text;
  try {
    text = nlohmann::json{{"statusCode", status}, {"headers", h}}.dump();
  } catch (const std::exception& e) {
    return Err(std::string("序列化响应头失败: ") + e.what());
  }
  return WriteFrame(ch, text);
}

Status DoProxy(const std::shared_ptr<Channel>& ch, const ProxySettings& s) {
  auto raw = ReadBytesUnGzip(*ch);
  if (!raw) {
    log::Debugf("读取请求失败: {}", raw.error().msg);
    ch->Close();
    return Err("读取请求失败: " + raw.error().msg);
  }
  auto req = ParseHead(*raw);
  if (!req) {
    ch->Close();
    return Err("解析请求失败: " + req.error().msg);
  }
  switch (req->proxyMode) {
    case kModeHTTP: return HTTPProxy(ch, *req, s);
    case kModeTCP: return TCPProxy(ch, *req, s);
    case kModeWS: return WSProxy(ch, *req, s);
    default: return Ok();  // nothing; the channel stays open
  }
}

void AddDataChannelHandler(std::shared_ptr<Channel> ch, std::shared_ptr<const ProxySettings> s) {
  const std::string label = ch->Label();
  ch->OnClose([label] { log::Debugf("数据通道[{}]关闭", label); });
  std::weak_ptr<Channel> weak = ch;
  ch->OnOpen([weak, s, label] {
    auto c = weak.lock();
    if (!c) return;
    try {
      if (auto st = DoProxy(c, *s); !st) log::Debugf("数据通道[{}]代理失败: {}", label, st.error().msg);
    } catch (const std::exception& e) {
      log::Debugf("数据通道[{}]panic: {}", label, e.what());
      c->Close();
    }
  });
}

}  // namespace tvl::core::rtctunnel
