// The tunnel between the core's tunnel object and a second webrtcbin in the test
// process, ICE on 127.0.0.1 only, STUN and TURN through a local coturn: signalling of
// both generations, HTTP, websockets and TCP over data channels, the refusals, the
// link cap and the end of peers that go away.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/natsasync/base64.h"
#include "common/sutils/testing/ports.h"
#include "common/web/client.h"
#include "common/web/tests/test_util.h"
#include "common/web/websocket.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/testing/peer.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/testing/turn_server.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/webrtc.h"

namespace tvl::core::rtctunnel {
namespace {

using namespace std::chrono_literals;
using testing::TestPeer;
namespace wt = web::testing;

// Polls `f` for at most `limit`.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  // The condition is tried once more after the deadline, so a change during the last 20 ms sleep
  // still counts and f runs at least once even with a zero limit. Since f may run many times on
  // the calling thread, it should only observe and must take its own locks.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// An offer that inflates past the signalling bound.
std::string GzipBomb() {
  // 2u << 20 is 2,097,152 bytes of one repeated letter, which gzip shrinks to a few kilobytes. The
  // request body therefore stays small and the size appears only on inflating.
  std::string gz;
  EXPECT_TRUE(Zip(R"({"type":"offer","sdp":")" + std::string(2u << 20, 'a') + "\"}", gz).has_value());
  return natsasync::Base64Encode(gz);
}

// Collects the core log's entries while it lives (and writes nothing).
class LogCapture {
 public:
  // The log core owns the sink and this object keeps a bare pointer for reading. That pointer is
  // good only while the sink is installed, so nothing else may replace the sink during the
  // capture's life.
  LogCapture() {
    auto sink = std::make_unique<Sink>();
    sink_ = sink.get();
    prev_ = log::Core().SetSink(std::move(sink));
  }
  // Putting the earlier sink back ends the life of the capturing one, so Has must not be called
  // after this. Lines logged later, such as those from the fixture's teardown, go to the earlier
  // sink again.
  ~LogCapture() { log::Core().SetSink(std::move(prev_)); }
  // Entries arrive from other threads, hence the lock, and a line may be written slightly after
  // the event that a test sees. Callers that can't be sure of the order poll this through
  // Eventually.
  bool Has(std::string_view text) const {
    std::lock_guard lk(sink_->mu);
    return sink_->text.find(text) != std::string::npos;
  }

 private:
  struct Sink : log::LineSink {
    void Write(std::string_view entry) override {
      // Entries are joined with no separator added here, so a search sees one long text and relies
      // on distinctive wording, such as a channel label, to tell lines apart.
      std::lock_guard lk(mu);
      text += entry;
    }
    mutable std::mutex mu;
    std::string text;
  };
  Sink* sink_ = nullptr;
  std::unique_ptr<log::LineSink> prev_;
};

// A TCP echo server on 127.0.0.1 (one thread per connection).
class EchoServer {
 public:
  // The socket and its port exist before the thread starts, so Port() is right as soon as the
  // object is built and the thread finds fd_ already set.
  EchoServer() {
    fd_ = sutils::testing::LoopbackSocket(true, &port_);
    th_ = std::thread([this] {
      for (;;) {
        // Any accept error ends the loop. The destructor relies on that: shutting down the
        // listening socket makes this blocked call fail.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Counted on accept, before a byte is read, so even a connection that sends nothing shows
        // up in Accepted().
        accepted_++;
        // The detached thread holds just its own descriptor by value and no pointer to the server,
        // so it may outlive the EchoServer. It ends when recv reports the end of the stream or an
        // error.
        std::thread([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            std::string up(buf, size_t(n));
            // The answer is in upper case so that a reply can be told from the request's own bytes
            // coming back. The cast matters because toupper is undefined for a negative char.
            for (auto& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            ::send(c, up.data(), up.size(), MSG_NOSIGNAL);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The shutdown has to come before the join: the thread sits in accept4 and would otherwise keep
  // the destructor waiting for good.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
};

// Two web servers surround the tunnel under test: signal_ takes the offers, answers and
// candidates, and local_ is the target that the tunnel's data channels reach. Handlers and
// callbacks run on other threads and record what they see in the vectors guarded by mu_, which the
// test bodies read under the same lock.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but gtest still runs TearDown, which copes because
    // resetting an empty unique_ptr does nothing.
    ASSERT_TRUE(turn_.Ready()) << "turnserver did not start";
    // The local server the HTTP mode reaches.
    auto app = std::make_shared<web::App>();
    // Echoes what the request looked like on arrival. The JSON library sorts object keys, so the
    // reply reads method, query, target, test, and the expected texts in the cases must keep that
    // order. Two Set-Cookie values are sent to see what a reply head makes of a repeated header.
    app->GET("/echo/*rest", [](web::Context& c) {
      c.SetHeader("Set-Cookie", "a=1");
      c.ResponseHeaders().Add("Set-Cookie", "b=2");
      c.JSON(200, nlohmann::json{{"method", c.Method()},
                                 {"target", c.Target()},
                                 {"query", c.RawQuery()},
                                 {"test", c.Header("x-test")}});
    });
    app->POST("/upload", [](web::Context& c) {
      // A body that can't be read becomes a visible marker text, so the failure shows in the body
      // comparison instead of passing for an empty upload.
      auto b = c.Body();
      c.JSON(201, nlohmann::json{{"body", b ? *b : std::string("<error>")}});
    });
    app->GET("/big", [](web::Context& c) {
      c.Stream(200, "application/octet-stream", [](web::StreamWriter& w) -> Status {
        // Twenty parts of 10,000 bytes make 200,000 in all, and the first byte of each part runs
        // from 'a' to 't', so a lost or swapped part can be found by offset.
        std::string part(10000, 'x');
        for (int i = 0; i < 20; ++i) {
          part[0] = char('a' + i);
          if (auto s = w.Write(part); !s) return s;
        }
        return Ok();
      });
    });
    app->GET("/broken", [](web::Context& c) {
      // The error comes after 5,000 bytes have been written under status 200. The status can no
      // longer tell of the failure, so the peer can learn of it only from how the reply ends.
      c.Stream(200, "text/plain", [](web::StreamWriter& w) -> Status {
        if (auto s = w.Write(std::string(5000, 'p')); !s) return s;
        return Err("the disk went away");
      });
    });
    app->GET("/missing", [](web::Context& c) { c.String(404, "no such thing"); });
    // A websocket that greets with a binary "hello", answers each message with its
    // type and content, closes (4000) on "close", sends a large text on "big" and a
    // binary message of <n> bytes that do not compress on "noise<n>".
    app->GET("/wsecho", [this](web::Context& c) {
      {
        // The lock covers just the record and is released before the upgrade, because on_close
        // takes the same non-recursive mutex.
        std::lock_guard lk(mu_);
        ws_handshakes_.push_back({{"x-test", c.Header("x-test")},
                                  {"upgrade", c.Header("upgrade")},
                                  {"extensions", c.Header("sec-websocket-extensions")},
                                  {"host", c.Header("host")},
                                  {"query", c.RawQuery()}});
      }
      web::WebSocketHandlers h;
      h.on_open = [](const std::shared_ptr<web::WebSocket>& ws) { ws->SendBinary("hello"); };
      h.on_message = [](const std::shared_ptr<web::WebSocket>& ws, std::string_view m, bool binary) {
        if (m == "close") return ws->Close(4000, "bye");
        if (m.starts_with("noise")) {
          // The digits after "noise" are the length: "noise60000" gives 60,000 bytes. The text
          // must go on with a number, as std::stoul throws otherwise.
          std::string r(std::stoul(std::string(m.substr(5))), '\0');
          uint32_t x = 12345;
          for (auto& b : r) {
            // A linear congruential generator with a fixed seed, so each run sends the same bytes;
            // the unsigned product wraps modulo 2^32 by design. The top byte is used because the
            // low bits of such a generator repeat quickly. From 12345 the first step gives
            // 87628868, and shifting that right by 24 gives 5 as the first byte.
            x = x * 1664525u + 1013904223u;
            b = char(x >> 24);
          }
          ws->SendBinary(std::move(r));
          return;
        }
        if (m == "big") {
          std::string big(200000, 'a');
          // The alphabet repeats every 26 bytes, so the message starts with "abc" and compresses
          // very well, unlike the noise of the same length.
          for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
          ws->SendText(std::move(big));
          return;
        }
        // The prefix reports which message type the tunnel chose, something the peer can't see
        // otherwise, as its frames carry no type.
        std::string out = (binary ? "B:" : "T:") + std::string(m);
        binary ? ws->SendBinary(std::move(out)) : ws->SendText(std::move(out));
      };
      h.on_close = [this](const std::shared_ptr<web::WebSocket>&, int code) {
        std::lock_guard lk(mu_);
        ws_closes_.push_back(code);
      };
      c.UpgradeWebSocket(std::move(h));
    });
    // This server has to exist before the settings are filled in, because the proxy's HTTP port is
    // taken from it.
    local_ = std::make_unique<wt::TestServer>(app);
    local_->Start();

    TunnelSettings s;
    s.relay_host = "127.0.0.1";
    s.relay_port = turn_.Port();
    s.relay_user = turn_.User();
    s.relay_credential = turn_.Credential();
    s.local_addresses = {"127.0.0.1"};
    // The cap test depends on this number: it takes six server offers and expects the seventh to
    // be refused.
    s.max_peers = 6;
    s.connect_timeout = 60s;
    s.proxy.http_host = "127.0.0.1";
    s.proxy.http_port = local_->port;
    // Apart from the echo port, these are ports that the TCP test expects to be refused. They are
    // listed on purpose, to show that a place on the allow list is not enough for them.
    s.proxy.tcp_ports = {echo_.Port(), 40000, 6432, 4222, 2019, 40110};
    // Short enough for the idle echo channel to close well within the 15 s that the TCP test waits
    // for it.
    s.proxy.tcp_idle = 1500ms;
    s.proxy.tcp_first = 3s;
    // Records the request and reports success, so no real firewall is touched. The call may come
    // from a tunnel thread, hence the lock.
    s.allow_ports = [this](const std::vector<osentity::PortsReqEntity>& p) -> Status {
      std::lock_guard lk(mu_);
      for (auto& e : p) allowed_.push_back(e);
      return Ok();
    };
    s.disable_ports = [this](const std::vector<int64_t>& p) -> Status {
      std::lock_guard lk(mu_);
      for (auto e : p) disabled_.push_back(e);
      return Ok();
    };
    peer_cfg_.stun_server = "stun://127.0.0.1:" + std::to_string(turn_.Port());
    peer_cfg_.local_addresses = {"127.0.0.1"};
    // Copied before the move below empties s. Tests build replacement tunnels from this copy, and
    // those keep the same recording callbacks.
    settings_ = s;
    tunnel_ = std::make_unique<WebRTC>(std::move(s));

    // The six routes as the core registers them (its login check is the program test's).
    auto sig = std::make_shared<web::App>();
    // The handlers look up tunnel_ through the fixture at request time, so a test may put a new
    // tunnel in its place and go on using the same signalling server.
    sig->POST(std::string(kRouteOffer), [this](web::Context& c) { tunnel_->ClientOfferRequest(c); });
    sig->POST(std::string(kRouteAnswer), [this](web::Context& c) { tunnel_->ClientAnswerResponse(c); });
    sig->POST(std::string(kRouteClientOffer), [this](web::Context& c) { tunnel_->ClientOfferRequestV2(c); });
    sig->GET(std::string(kRouteServerOffer), [this](web::Context& c) { tunnel_->RequestServerOffer(c); });
    sig->POST(std::string(kRouteServerOfferReply), [this](web::Context& c) { tunnel_->ClientAnswerResponseV2(c); });
    sig->POST(std::string(kRouteCandidate), [this](web::Context& c) { tunnel_->AddCandidate(c); });
    signal_ = std::make_unique<wt::TestServer>(sig);
    signal_->Start();
  }
  // The explicit resets matter. mu_ and the vectors are declared after the tunnel and the servers,
  // so they would be destroyed first, while callbacks could still lock and append. The signalling
  // handlers dereference tunnel_, so no signalling request may be running at this point; Post and
  // Get return only once theirs is over.
  void TearDown() override {
    tunnel_.reset();
    signal_.reset();
    local_.reset();
  }

  nlohmann::json Post(std::string_view path, const nlohmann::json& body) { return PostRaw(path, body.dump()); }
  // Takes the body as raw text so that malformed JSON can be sent too. A failed request or an
  // unreadable reply comes back as JSON null, and indexing that with a key yields null again, so a
  // comparison fails with a message instead of throwing.
  nlohmann::json PostRaw(std::string_view path, const std::string& body) {
    auto r = client_.Do(web::ClientRequest{"POST", signal_->URL(std::string(path)), {}, body, nullptr, 30s});
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : nlohmann::json();
  }
  nlohmann::json Get(std::string_view path) {
    auto r = client_.Do(web::ClientRequest{"GET", signal_->URL(std::string(path)), {}, "", nullptr, 30s});
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : nlohmann::json();
  }

  // A connected version-2 link made from the peer's offer; its bizUUID.
  std::string ConnectV2(TestPeer& peer) {
    // Uses EXPECT with early returns because gtest's ASSERT macros need a void function. Failed
    // signalling returns an empty string, which callers must check. A link that is signalled but
    // does not connect still returns its bizUUID, with the failure recorded. No candidate is sent
    // separately on this path.
    auto offer = peer.Offer();
    EXPECT_TRUE(offer.has_value()) << (offer ? "" : offer.error().msg);
    if (!offer) return "";
    auto r = Post(kRouteClientOffer, {{"clientOffer", *offer}});
    EXPECT_EQ(r["code"], "A00200") << r.dump();
    if (r["code"] != "A00200") return "";
    EXPECT_TRUE(peer.Apply(r["data"]["answerToClientOffer"].get<std::string>()).has_value());
    EXPECT_TRUE(peer.Connected()) << "state " << StateName(peer->State());
    return r["data"]["bizUUID"].get<std::string>();
  }

  // Declared first, so the TURN server is up before the other members and is destroyed after them.
  testing::TurnServer turn_;
  EchoServer echo_;
  std::unique_ptr<wt::TestServer> local_, signal_;
  std::unique_ptr<WebRTC> tunnel_;
  TunnelSettings settings_;
  StackConfig peer_cfg_;
  web::Client client_;
  // Guards the four vectors below, which server and tunnel threads append to.
  std::mutex mu_;
  std::vector<osentity::PortsReqEntity> allowed_;
  std::vector<int64_t> disabled_;
  std::vector<std::map<std::string, std::string>> ws_handshakes_;  // what each websocket handshake carried
  std::vector<int> ws_closes_;                                     // the close code of each websocket
};

// Version 2, the client's offer: HTTP exchanges of every shape over data channels.
TEST_F(TunnelTest, HttpExchangesTravelOverDataChannels) {
  TestPeer peer(peer_cfg_);
  std::string biz = ConnectV2(peer);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
  ASSERT_EQ(biz.size(), 36u);
  EXPECT_TRUE(tunnel_->HasLinkedConn(biz));

  // One exchange per channel. The scheme and host in the URL are expected to be dropped, and
  // "a%2Fb" must stay escaped, since decoding it would turn one path segment into two. The end
  // marker "0\r\n\r\n" is itself 5 bytes, so in the case with content-length 5 the length has to
  // win over the marker for the body to get through.
  struct Case {
    std::string name;
    nlohmann::json head;
    std::vector<std::string> body;  // messages after the head
    int status;
    std::string want_body;          // "" : not compared
    // Whether the reply finished with the end marker. It is what tells a complete reply from one
    // cut short, since the channel closes in both cases.
    bool ended;
  } cases[] = {
      {"GET keeps the escaped path and the query, sets headers canonically",
       {{"method", "GET"}, {"url", "https://ignored.example/echo/a%2Fb?x=1&y=%20"}, {"headers", {{"x-test", "v"}}}},
       {}, 200, R"({"method":"GET","query":"x=1&y=%20","target":"/echo/a%2Fb?x=1&y=%20","test":"v"})" "\n", true},
      {"no proxyMode and no query: a lone question mark",
       {{"method", "GET"}, {"url", "/echo/plain"}}, {}, 200,
       R"({"method":"GET","query":"","target":"/echo/plain?","test":""})" "\n", true},
      {"a body in messages up to the end marker",
       {{"method", "POST"}, {"url", "/upload"}}, {"hello ", "world", "0\r\n\r\n"}, 201,
       R"({"body":"hello world"})" "\n", true},
      {"a body that is exactly the end marker, with its length",
       {{"method", "POST"}, {"url", "/upload"}, {"headers", {{"content-length", "5"}}}}, {"0\r\n\r\n"}, 201,
       R"({"body":"0\r\n\r\n"})" "\n", true},
      {"the marker inside a longer message is data",
       {{"method", "POST"}, {"url", "/upload"}}, {"a0\r\n\r\nb", "0\r\n\r\n"}, 201, R"({"body":"a0\r\n\r\nb"})" "\n", true},
      {"an error status is relayed like any reply",
       {{"method", "GET"}, {"url", "/missing"}}, {}, 404, "no such thing", true},
      {"a reply that breaks mid-body gets no end marker",
       {{"method", "GET"}, {"url", "/broken"}}, {}, 200, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = peer.Open("req-" + std::to_string(n++));
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(TestPeer::SendHead(*ch, c.head, 7).has_value());  // the head in several messages
    // One Write is one channel message, and the boundaries matter: the marker counts only when it
    // is a message by itself, so the entries must not be joined.
    for (const auto& m : c.body) ASSERT_TRUE(ch->Write(m).has_value());
    auto ex = TestPeer::ReadReply(ch);
    ASSERT_TRUE(ex.head_ok);
    EXPECT_EQ(ex.head["statusCode"], c.status) << ex.head.dump();
    EXPECT_EQ(ex.ended, c.ended);
    EXPECT_TRUE(ex.closed);
    // The broken reply leaves this empty, because the part of its 5,000 bytes that gets through
    // before the failure is not fixed.
    if (!c.want_body.empty()) {
      EXPECT_EQ(ex.body, c.want_body);
    }
    if (c.head["url"] == "/echo/plain") {
      EXPECT_EQ(ex.head["headers"]["Set-Cookie"], "a=1");  // the first value only
    }
  }

  // A large reply arrives whole, in messages of at most 32 KiB.
  auto ch = peer.Open("big");
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(TestPeer::SendHead(*ch, {{"method", "GET"}, {"url", "/big"}}).has_value());
  auto ex = TestPeer::ReadReply(ch);
  EXPECT_TRUE(ex.ended);
  ASSERT_EQ(ex.body.size(), 200000u);
  // Checks order as well as size: for i = 3 the byte at offset 30,000 must be 'd'.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ex.body[size_t(i) * 10000], char('a' + i));
  for (auto s : ex.sizes) EXPECT_LE(s, kReadBufferSize);
}

// TCP mode reaches an allowed port and never a local service port; mode 7 does
// nothing; a head that is not a frame ends the channel.
TEST_F(TunnelTest, TcpModeKeepsToItsAllowListAndOtherModesAreInert) {
  TestPeer peer(peer_cfg_);
  ASSERT_FALSE(ConnectV2(peer).empty());

  auto ch = peer.Open("tcp");
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(TestPeer::SendHead(*ch, {{"proxyMode", 2}, {"proxyPort", echo_.Port()}}).has_value());
  ASSERT_TRUE(ch->Write("ping").has_value());
  // The last argument is false where raw channel bytes are wanted, as TCP mode adds no framing.
  // The websocket test passes true to read whole decoded frames.
  auto got = TestPeer::ReadWithin(ch, 10s, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "PING");
  // Idle in both directions: the proxy closes both sides.
  EXPECT_FALSE(TestPeer::ReadWithin(ch, 15s, false).has_value());
  EXPECT_TRUE(ch->Closed());

  // The first five ports are on the allow list from SetUp and must be refused all the same; the
  // last is the echo port's neighbour, which the list does not name. The result of the write is
  // ignored, since the channel may already be closing.
  for (int port : {40000, 6432, 4222, 2019, 40110, echo_.Port() + 1}) {
    SCOPED_TRACE(port);
    auto c = peer.Open("tcp-" + std::to_string(port));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(TestPeer::SendHead(*c, {{"proxyMode", 2}, {"proxyPort", port}}).has_value());
    (void)c->Write("ping");
    EXPECT_FALSE(TestPeer::ReadWithin(c, 10s, false).has_value());
  }
  // Still the one connection made for "ping", so none of the refused heads was led to the echo
  // server.
  EXPECT_EQ(echo_.Accepted(), 1);

  struct Case {
    std::string name;
    std::vector<std::string> messages;
    // Picks the waiting time and says who is expected to close the channel.
    bool stays_open;
  } cases[] = {
      {"mode 7 does nothing", {}, true},
      {"a head that is not gzip", {"plain text", "\n"}, false},
      {"a head message over 32 KiB", {std::string(40000, 'g'), "\n"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = peer.Open(c.name);
    ASSERT_NE(x, nullptr);
    // The mode 7 head must be a well-formed one, so it goes through SendHead. The other cases
    // write their raw bytes as messages, because they test what happens when the head itself can't
    // be read: 40,000 bytes is over the 32,768 limit.
    if (c.name.starts_with("mode 7")) {
      ASSERT_TRUE(TestPeer::SendHead(*x, {{"proxyMode", 7}, {"url", "/echo/x"}}).has_value());
    }
    for (auto& m : c.messages) ASSERT_TRUE(x->Write(m).has_value());
    // Silence can be shown only by waiting out the whole limit, so the inert case gets a short 2
    // s. The others should end early, and 10 s is just their upper bound.
    auto r = TestPeer::ReadWithin(x, c.stays_open ? 2s : 10s, false);
    EXPECT_FALSE(r.has_value());
    if (c.stays_open) {
      EXPECT_TRUE(x->Closed());  // closed by ReadWithin's time limit, not by the server
    }
  }
}

// WS mode: one websocket to the local server; messages of both types both ways; the
// end of either side ends the other; a handshake that fails ends the channel with
// no reply head.
TEST_F(TunnelTest, WsModeRelaysMessagesAndEitherEndClosesTheOther) {
  // Declared before the peer, so it catches the lines of the whole connection and is still in
  // place when the peer is destroyed.
  LogCapture logs;
  TestPeer peer(peer_cfg_);
  ASSERT_FALSE(ConnectV2(peer).empty());
  // Returns a copy made under the lock, so the checks can count and index without holding mu_
  // while the server thread appends.
  auto closes = [&] {
    std::lock_guard lk(mu_);
    return ws_closes_;
  };

  auto ch = peer.Open("ws-1");
  ASSERT_NE(ch, nullptr);
  // Apart from x-test, these headers belong to the handshake that the tunnel makes itself, and
  // passing them on would spoil it. Their odd letter case checks that names are matched without
  // regard to case.
  nlohmann::json head{{"proxyMode", 1},
                      {"url", "https://ignored.example/wsecho?room=1&x=%20"},
                      {"headers",
                       {{"x-test", "v"},
                        {"UpGrade", "h2c"},
                        {"sec-websocket-EXTENSIONS", "permessage-deflate"},
                        {"Connection", "close"},
                        {"Host", "elsewhere.example"}}}};
  ASSERT_TRUE(TestPeer::SendHead(*ch, head, 7).has_value());
  auto reply = TestPeer::ReadWithin(ch, 20s, true);
  ASSERT_TRUE(reply.has_value()) << "no reply head";
  auto rh = nlohmann::json::parse(*reply, nullptr, false);
  EXPECT_EQ(rh["statusCode"], 101) << *reply;
  // The name is expected in canonical form, with a capital only at the start of each part between
  // hyphens: "Websocket", not "WebSocket".
  EXPECT_TRUE(rh["headers"].contains("Sec-Websocket-Accept")) << *reply;
  EXPECT_EQ(TestPeer::ReadWithin(ch, 10s, true), std::optional<std::string>("hello"));  // the binary greeting
  {
    std::lock_guard lk(mu_);
    // Fatal on purpose, since the next line indexes the first record.
    ASSERT_EQ(ws_handshakes_.size(), 1u);
    auto& hs = ws_handshakes_[0];
    EXPECT_EQ(hs["x-test"], "v");
    EXPECT_EQ(hs["upgrade"], "websocket");
    // The extension offered in the head must not reach the local server: agreeing to compression
    // for a peer that is not an end of this websocket would change the bytes on the wire.
    EXPECT_EQ(hs["extensions"], "");
    EXPECT_EQ(hs["host"], "127.0.0.1:" + std::to_string(local_->port));
    EXPECT_EQ(hs["query"], "room=1&x=%20");
  }

  // The tunnel has to derive the message type from the content: valid UTF-8 goes as text, anything
  // else as binary. Explicit lengths keep the zero byte inside the strings, 3 bytes sent and 5
  // expected with "B:" in front. The bytes ED A0 80 would decode to U+D800, a surrogate, which
  // UTF-8 does not allow.
  struct Case {
    std::string name, send, want;
  } cases[] = {
      {"text", "hi", "T:hi"},
      {"UTF-8 text", "\xe6\x97\xa5\xe6\x9c\xac", "T:\xe6\x97\xa5\xe6\x9c\xac"},
      {"bytes that are not UTF-8 go as binary", std::string("\xff\x00\x01", 3), std::string("B:\xff\x00\x01", 5)},
      {"a surrogate is not UTF-8", "\xed\xa0\x80", "B:\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TestPeer::SendFrame(*ch, c.send, 3).has_value());
    EXPECT_EQ(TestPeer::ReadWithin(ch, 10s, true), std::optional<std::string>(c.want));
  }
  // An empty frame is skipped.
  ASSERT_TRUE(TestPeer::SendFrame(*ch, "").has_value());
  // Serves as a probe for the empty frame before it. Had that frame been forwarded, the echo would
  // have answered "T:" first and the next read would not be "T:after".
  ASSERT_TRUE(TestPeer::SendFrame(*ch, "after").has_value());
  EXPECT_EQ(TestPeer::ReadWithin(ch, 10s, true), std::optional<std::string>("T:after"));
  // Large messages arrive whole, each as one frame.
  ASSERT_TRUE(TestPeer::SendFrame(*ch, "big").has_value());
  auto big = TestPeer::ReadWithin(ch, 10s, true);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 200000u);
  EXPECT_EQ(big->substr(0, 3), "abc");
  ASSERT_TRUE(TestPeer::SendFrame(*ch, "noise60000").has_value());
  auto noise = TestPeer::ReadWithin(ch, 10s, true);
  ASSERT_TRUE(noise.has_value());
  // Noise does not shrink, so this frame stays close to 60,000 bytes, just under the 65,536 a
  // channel message may hold. The 200,000 letters above fit only because they compress.
  EXPECT_EQ(noise->size(), 60000u);
  // No websocket has ended so far, so the counts of 1, 2 and 3 below each stand for one more
  // ending.
  EXPECT_TRUE(closes().empty());

  // The local server closes: the channel closes.
  ASSERT_TRUE(TestPeer::SendFrame(*ch, "close").has_value());
  // ReadWithin also returns nothing when its own 15 s run out. The elapsed time tells the two
  // apart: under 10 s means that the channel was really closed from the other end.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(TestPeer::ReadWithin(ch, 15s, true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the channel stayed open";
  EXPECT_TRUE(Eventually([&] { return closes().size() == 1; }, 10s));

  // The peer closes: the websocket closes with a close frame.
  auto ch2 = peer.Open("ws-2");
  ASSERT_NE(ch2, nullptr);
  ASSERT_TRUE(TestPeer::SendHead(*ch2, {{"proxyMode", 1}, {"url", "/wsecho"}}).has_value());
  // The first frame on a websocket channel is the reply head; the greeting follows it. Both are
  // read here so that the later checks start from an empty channel.
  ASSERT_TRUE(TestPeer::ReadWithin(ch2, 20s, true).has_value());
  EXPECT_EQ(TestPeer::ReadWithin(ch2, 10s, true), std::optional<std::string>("hello"));
  ch2->Close();
  ASSERT_TRUE(Eventually([&] { return closes().size() == 2; }, 10s)) << "the websocket stayed open";
  // 1000 is the normal closure code, so the local server got a proper close frame and not just a
  // dropped connection.
  EXPECT_EQ(closes()[1], 1000);

  // A message whose frame is larger than the channel takes in one message (64 KiB
  // between two webrtcbins) ends the exchange rather than going missing.
  auto ch3 = peer.Open("ws-3");
  ASSERT_NE(ch3, nullptr);
  ASSERT_TRUE(TestPeer::SendHead(*ch3, {{"proxyMode", 1}, {"url", "/wsecho"}}).has_value());
  ASSERT_TRUE(TestPeer::ReadWithin(ch3, 20s, true).has_value());
  EXPECT_EQ(TestPeer::ReadWithin(ch3, 10s, true), std::optional<std::string>("hello"));
  ASSERT_TRUE(TestPeer::SendFrame(*ch3, "noise200000").has_value());
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(TestPeer::ReadWithin(ch3, 15s, true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the channel stayed open";
  EXPECT_TRUE(Eventually([&] { return closes().size() == 3; }, 10s)) << "the websocket stayed open";
  // Ties the ending to the failed write on the channel; the closed channel and websocket alone
  // would not tell the cause.
  EXPECT_TRUE(logs.Has("WS写入通道失败: "));

  // The error text holds the start of the message that the log must show. "/echo/x" exists but
  // answers as plain HTTP, hence status 200 in its error, while "no-path" fails at parsing the
  // URL.
  struct Refusal {
    std::string name, url, error;
  } refusals[] = {
      {"no such route", "/nows", "连接ws失败: bad handshake: status 404"},
      {"a route that does not upgrade", "/echo/x", "连接ws失败: bad handshake: status 200"},
      {"a URL without a path", "no-path", "解析URL失败: "},
  };
  int n = 0;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::string label = "ws-refused-" + std::to_string(n++);
    auto x = peer.Open(label);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(TestPeer::SendHead(*x, {{"proxyMode", 1}, {"url", r.url}}).has_value());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TestPeer::ReadWithin(x, 15s, true).has_value());  // no reply head
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the channel stayed open";
    // The label is part of the expected line and differs per case, so a line logged for an earlier
    // refusal can't satisfy this one.
    std::string line = "数据通道[" + label + "]代理失败: " + r.error;
    EXPECT_TRUE(Eventually([&] { return logs.Has(line); }, 5s)) << line;
  }
  // The refused handshakes add nothing here: on_close runs for websockets that were opened, and
  // these were not.
  EXPECT_EQ(closes().size(), 3u);
}

// Version 2, the server's offer: the client answers it and trickles a candidate; the
// routes' refusals carry their messages.
TEST_F(TunnelTest, ServerOfferAnswerCandidatesAndRefusals) {
  auto r = Get(kRouteServerOffer);
  ASSERT_EQ(r["code"], "A00200") << r.dump();
  std::string biz = r["data"]["bizUUID"];
  std::string offer = r["data"]["serverOffer"];
  // A well-formed host candidate, used twice below with different results. What decides is the
  // state of the link, not the text.
  auto cand = SDPEncode(nlohmann::json{{"candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host"},
                                       {"sdpMLineIndex", 0}});
  // Before the client's answer the peer connection has no remote description.
  EXPECT_EQ(Post(kRouteCandidate, {{"bizUUID", biz}, {"candidate", *cand}})["msg"], kMsgCandidate);

  TestPeer peer(peer_cfg_);
  auto answer = peer.Answer(offer);
  ASSERT_TRUE(answer.has_value()) << answer.error().msg;
  auto a = Post(kRouteServerOfferReply, {{"bizUUID", biz}, {"answerToServerOffer", *answer}});
  EXPECT_EQ(a["code"], "A00200") << a.dump();
  EXPECT_EQ(a["data"], nullptr);
  // The same candidate that was refused before is accepted now, because the answer has given the
  // peer connection its remote description.
  EXPECT_EQ(Post(kRouteCandidate, {{"bizUUID", biz}, {"candidate", *cand}})["code"], "A00200");
  ASSERT_TRUE(peer.Connected());
  auto ch = peer.Open("over-server-offer");
  ASSERT_NE(ch, nullptr);
  // The head names no method, yet the GET route answers, so a missing method is handled as GET.
  ASSERT_TRUE(TestPeer::SendHead(*ch, {{"url", "/echo/s"}}).has_value());
  EXPECT_EQ(TestPeer::ReadReply(ch).head["statusCode"], 200);

  // A link made from the client's offer already has both descriptions.
  TestPeer other(peer_cfg_);
  // Used below to show that a late answer to such a link is refused, even when the answer itself
  // is well formed.
  std::string biz2 = ConnectV2(other);
  ASSERT_FALSE(biz2.empty());

  auto bomb = GzipBomb();
  // The bodies are raw text, so they can break at any layer. The expected messages also fix the
  // order of the checks: JSON first, then the link, then the content. For example, the candidate
  // "x" for an unknown link reports the missing link, while the undecodable "!!" for a known one
  // reports the candidate.
  struct Case {
    std::string name, path, body, msg;
  } cases[] = {
      {"offer: not JSON", std::string(kRouteOffer), "{", std::string(kMsgParam)},
      {"offer: a number for text", std::string(kRouteOffer), R"({"bizUUID":1})", std::string(kMsgParam)},
      {"answer: not JSON", std::string(kRouteAnswer), "[", std::string(kMsgParam)},
      {"answer: unknown link", std::string(kRouteAnswer), R"({"bizUUID":"nope","answerToServerOffer":"x"})",
       std::string(kMsgNoLink)},
      {"client offer: not JSON", std::string(kRouteClientOffer), "", std::string(kMsgParam)},
      {"client offer: not base64", std::string(kRouteClientOffer), R"({"clientOffer":"%%%"})",
       std::string(kMsgLinkFailed)},
      {"client offer: a gzip bomb", std::string(kRouteClientOffer),
       nlohmann::json{{"clientOffer", bomb}}.dump(), std::string(kMsgLinkFailed)},
      {"reply: not JSON", std::string(kRouteServerOfferReply), "x", std::string(kMsgParam)},
      {"reply: unknown link", std::string(kRouteServerOfferReply), R"({"bizUUID":"nope"})", std::string(kMsgNoLink)},
      {"reply: a link with both descriptions", std::string(kRouteServerOfferReply),
       nlohmann::json{{"bizUUID", biz2}, {"answerToServerOffer", *answer}}.dump(), std::string(kMsgAnswer)},
      {"reply: garbage answer", std::string(kRouteServerOfferReply),
       nlohmann::json{{"bizUUID", biz}, {"answerToServerOffer", "AAAA"}}.dump(), std::string(kMsgAnswer)},
      {"candidate: not JSON", std::string(kRouteCandidate), "{]", std::string(kMsgParam)},
      {"candidate: unknown link", std::string(kRouteCandidate), R"({"bizUUID":"nope","candidate":"x"})",
       std::string(kMsgNoLink)},
      {"candidate: not a candidate", std::string(kRouteCandidate),
       nlohmann::json{{"bizUUID", biz}, {"candidate", *SDPEncode(nlohmann::json{{"candidate", "rm -rf"}})}}.dump(),
       std::string(kMsgCandidate)},
      {"candidate: undecodable", std::string(kRouteCandidate),
       nlohmann::json{{"bizUUID", biz}, {"candidate", "!!"}}.dump(), std::string(kMsgCandidate)},
  };
  // Taken after the links above were made, so any difference at the end comes from the refused
  // requests.
  size_t peers = tunnel_->LivePeers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PostRaw(c.path, c.body);
    EXPECT_EQ(got["code"], "A00500") << got.dump();
    EXPECT_EQ(got["msg"], c.msg) << got.dump();
    EXPECT_EQ(got["data"], nullptr);
  }
  EXPECT_EQ(tunnel_->LivePeers(), peers);  // a refused signal leaves no peer connection behind
}

// Version 1: the client's offer answered and the server's own offer answered by the
// client; a second offer for a connected link is refused unless "isTarvelle".
TEST_F(TunnelTest, VersionOneLinks) {
  // One version-1 request sets up two peer connections under a single bizUUID: this peer takes the
  // answer to its own offer, and a second one answers the offer that the server sends along. An
  // empty bizUUID asks the server to create one.
  TestPeer answering(peer_cfg_);
  auto offer = answering.Offer();
  ASSERT_TRUE(offer.has_value());
  auto r = Post(kRouteOffer, {{"bizUUID", ""}, {"clientOffer", *offer}});
  ASSERT_EQ(r["code"], "A00200") << r.dump();
  std::string biz = r["data"]["bizUUID"];
  EXPECT_EQ(biz.size(), 36u);
  ASSERT_FALSE(r["data"]["answerToClientOffer"].get<std::string>().empty());
  ASSERT_FALSE(r["data"]["serverOffer"].get<std::string>().empty());
  ASSERT_TRUE(answering.Apply(r["data"]["answerToClientOffer"]).has_value());

  TestPeer offered(peer_cfg_);
  auto answer = offered.Answer(r["data"]["serverOffer"]);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Post(kRouteAnswer, {{"bizUUID", biz}, {"answerToServerOffer", *answer}})["code"], "A00200");
  // Both halves are signalled before either is waited for, so the two connections can come up side
  // by side.
  ASSERT_TRUE(answering.Connected());
  ASSERT_TRUE(offered.Connected());
  for (TestPeer* p : {&answering, &offered}) {
    auto ch = p->Open("v1");
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(TestPeer::SendHead(*ch, {{"url", "/echo/v1"}}).has_value());
    EXPECT_EQ(TestPeer::ReadReply(ch).head["statusCode"], 200);
  }

  TestPeer again(peer_cfg_);
  // A valid offer, so the refusal below can only be about the link that already exists.
  auto offer2 = again.Offer();
  ASSERT_TRUE(offer2.has_value());
  auto refused = Post(kRouteOffer, {{"bizUUID", biz}, {"clientOffer", *offer2}});
  EXPECT_EQ(refused["code"], "A00500");
  EXPECT_EQ(refused["msg"], kMsgLinkExists);

  // A client offer that is not Base64 still gets the server's own offer.
  auto half = Post(std::string(kRouteOffer) + "?isTarvelle=true", {{"bizUUID", biz}, {"clientOffer", "%%%"}});
  // The flag in the query lets the request past the check that refused the previous one. The
  // unreadable offer then costs just its own half: the answer is an empty string and the server's
  // offer is still present.
  ASSERT_EQ(half["code"], "A00200") << half.dump();
  EXPECT_EQ(half["data"]["bizUUID"], biz);
  EXPECT_EQ(half["data"]["answerToClientOffer"], "");
  EXPECT_FALSE(half["data"]["serverOffer"].get<std::string>().empty());
}

// Peers that go away free their sessions: one that never connects after signalling,
// and one that closes its end; the firewall ports opened for relay candidates are
// closed again; the cap refuses peers beyond it.
TEST_F(TunnelTest, PeersThatGoAwayFreeTheirSessionsAndTheCapHolds) {
  // Short limits for the first part.
  TunnelSettings s = settings_;
  // Both limits are far below the 30 s polls that wait for them to act, and 8 s still leaves time
  // for a real connection in the second part.
  s.connect_timeout = 8s;
  s.idle_timeout = 3s;
  // The new tunnel is built before the assignment destroys the one from SetUp, so the two overlap
  // for a moment. The signalling routes use the new one from here on.
  tunnel_ = std::make_unique<WebRTC>(std::move(s));

  std::string biz;
  {
    TestPeer silent(peer_cfg_);
    auto offer = silent.Offer();
    ASSERT_TRUE(offer.has_value());
    // The offer text is already made, so the server can still answer it. Signalling succeeds
    // although no one is left to connect.
    silent->Close();  // gone before the answer arrives
    auto r = Post(kRouteClientOffer, {{"clientOffer", *offer}});
    ASSERT_EQ(r["code"], "A00200");
    biz = r["data"]["bizUUID"];
  }
  EXPECT_TRUE(tunnel_->HasLinkedConn(biz));
  // The link goes after the connect limit.
  EXPECT_TRUE(Eventually([&] { return !tunnel_->HasLinkedConn(biz); }, 30s));
  auto cand = SDPEncode(nlohmann::json{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}});
  // The link must be gone from signalling too: the lookup fails before the candidate is looked at.
  EXPECT_EQ(Post(kRouteCandidate, {{"bizUUID", biz}, {"candidate", *cand}})["msg"], kMsgNoLink);

  {
    // A connected peer that vanishes says nothing the stack notices: it goes when idle.
    TestPeer leaving(peer_cfg_);
    std::string b = ConnectV2(leaving);
    ASSERT_FALSE(b.empty());
    // A full exchange first shows that the link really worked, so its later removal comes from the
    // peer's leaving and not from a failed connection.
    auto ch = leaving.Open("last");
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(TestPeer::SendHead(*ch, {{"url", "/echo/last"}}).has_value());
    EXPECT_EQ(TestPeer::ReadReply(ch).head["statusCode"], 200);
    leaving->Close();
    EXPECT_TRUE(Eventually([&] { return !tunnel_->HasLinkedConn(b); }, 30s)) << "the vanished peer's link stayed";
  }
  // Ports are compared only after the peer connections are gone, since closing them is part of
  // ending a peer.
  EXPECT_TRUE(Eventually([&] { return tunnel_->LivePeers() == 0; }, 30s));
  // Every port opened for a relay candidate is closed again (a late opening at once).
  auto all_closed = [&] {
    std::lock_guard lk(mu_);
    for (auto& e : allowed_) {
      // Looks for the port number among those closed and does not count, so a port opened twice is
      // satisfied by one closing. With nothing opened the result is true, which is why the block
      // below insists that allowed_ is not empty.
      if (std::find(disabled_.begin(), disabled_.end(), e.Port) == disabled_.end()) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(all_closed, 10s));
  {
    std::lock_guard lk(mu_);
    ASSERT_FALSE(allowed_.empty()) << "no relay candidate opened a port";
    for (auto& e : allowed_) {
      EXPECT_EQ(e.Type, 1);
      EXPECT_EQ(e.Description, "ice-candidate");
      EXPECT_EQ(e.ForwardPort, 0);
      EXPECT_GT(e.Time, 0);
    }
  }

  // The cap: six peer connections at once.
  tunnel_ = std::make_unique<WebRTC>(settings_);
  for (int i = 0; i < 6; ++i) {
    // No one answers these offers, so a peer connection counts against the cap from the moment it
    // is created, not from when it connects.
    auto o = Get(kRouteServerOffer);
    ASSERT_EQ(o["code"], "A00200") << i;
  }
  auto over = Get(kRouteServerOffer);
  EXPECT_EQ(over["code"], "A00500");
  EXPECT_EQ(over["msg"], kMsgLinkFailed);
  // A version-1 offer that yields neither description is a failure and keeps no link.
  const size_t links = tunnel_->LinkedClients();
  // The cap is still full, so the server can't make its own offer, and "%%%" yields no answer
  // either. The same unreadable offer succeeded in the version-1 test because there was room for
  // the server's half.
  auto empty = Post(kRouteOffer, {{"bizUUID", ""}, {"clientOffer", "%%%"}});
  EXPECT_EQ(empty["code"], "A00500") << empty.dump();
  EXPECT_EQ(empty["msg"], kMsgLinkFailed);
  EXPECT_EQ(empty["data"], nullptr);
  EXPECT_EQ(tunnel_->LinkedClients(), links);
  tunnel_->CloseAll();
  // Checked without polling, so CloseAll must have released its peers by the time it returns.
  EXPECT_EQ(tunnel_->LivePeers(), 0u);
  // CloseAll ends the links but not the tunnel: the places under the cap are free again and new
  // offers are accepted.
  EXPECT_EQ(Get(kRouteServerOffer)["code"], "A00200");
}

}  // namespace
}  // namespace tvl::core::rtctunnel
