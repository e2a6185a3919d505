// HTTP/2: the same routes served to a real HTTP/2 client (curl, with prior
// knowledge on a plain listener and through ALPN on a TLS one), and stream-level
// behaviour (resets, a crash on one stream) through a small nghttp2 client.
// Many parallel transfers go over TLS: this curl fails them with prior knowledge
// before it sends the second request (its own fault; the nghttp2 client below
// multiplexes over a plain connection).
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"
#include "common/sutils/cmd.h"
#include "common/web/h2_session.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"

namespace tvl::web {
namespace {

using testing::TestServer;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/h2testXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct CurlResult {
  int status = 0;
  std::string version;  // "2" or "1.1"
  std::string body;
  std::string headers;
  bool ok = false;
  std::string err;
};

// Runs curl with args, for at most `limit_s` seconds; the status and protocol version
// come from -w, headers from -D.
CurlResult Curl(std::vector<std::string> args, const std::string& hdr_file, int limit_s = 20) {
  std::vector<std::string> full = {"-sS", "--max-time", std::to_string(limit_s), "-D", hdr_file,
                                   "-w", "\n%{http_version} %{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("curl", full), std::chrono::seconds(limit_s + 10)));
  CurlResult out;
  out.ok = r.ok();
  out.err = r.err;
  auto nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    std::string tail = r.out.substr(nl + 1);
    out.body = r.out.substr(0, nl);
    auto sp = tail.find(' ');
    if (sp != std::string::npos) {
      out.version = tail.substr(0, sp);
      out.status = std::atoi(tail.c_str() + sp + 1);
    }
  }
  std::ifstream f(hdr_file);
  out.headers.assign(std::istreambuf_iterator<char>(f), {});
  for (auto& c : out.headers) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The routes every test serves.
std::shared_ptr<App> TestApp(const std::string& file) {
  auto app = std::make_shared<App>();
  app->GET("/json", [](Context& c) { c.JSON(200, {{"hello", "world"}, {"proto", c.Method()}}); });
  app->Any("/any", [](Context& c) { c.JSON(200, {{"hello", "world"}, {"proto", c.Method()}}); });
  app->Root().HandleNonBlocking("GET", "/ready", [](Context& c) { c.String(200, "ready"); });
  app->POST("/echo", [](Context& c) {
    auto b = c.Body(4u << 20);
    if (!b) return;
    c.Data(200, "application/octet-stream", *b);
  });
  app->GET("/header", [](Context& c) { c.String(200, c.Header(c.Query("name"))); });
  app->GET("/stream", [](Context& c) {
    c.Stream(200, "text/plain", [](StreamWriter& w) -> Status {
      std::string all = Pattern(200 * 1024);
      for (size_t off = 0; off < all.size(); off += 1000)
        if (auto st = w.Write(std::string_view(all).substr(off, 1000)); !st) return st;
      return Ok();
    });
  });
  app->GET("/file", [file](Context& c) { c.File(file); });
  app->GET("/crash", [](Context&) { throw std::runtime_error("handler fault"); });
  app->GET("/slow", [](Context& c) {
    {
      concurrent::ScopedBlocking blocking;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    c.String(200, c.RemoteAddr());
  });
  return app;
}

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path + "/data.bin";
    std::ofstream(file, std::ios::binary) << Pattern(300 * 1024);
    ServerOptions opts;
    opts.body_memory_budget = 2u << 20;
    srv = std::make_unique<TestServer>(TestApp(file), opts);
    srv->Start();
  }
  CurlResult H2(std::vector<std::string> args) {
    args.insert(args.begin(), "--http2-prior-knowledge");
    return Curl(std::move(args), dir.path + "/h");
  }
  TempDir dir;
  std::string file;
  std::unique_ptr<TestServer> srv;
};

TEST_F(H2Test, RoutesAnswerOverPriorKnowledge) {
  std::string big = Pattern(1u << 20);  // more than the stream's receive window
  std::string big_file = dir.path + "/big.in";
  std::ofstream(big_file, std::ios::binary) << big;
  std::string over_file = dir.path + "/over.in";
  std::ofstream(over_file, std::ios::binary) << Pattern(3u << 20);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;         // exact, unless empty
    std::string header_part;  // in the reply head (lower case)
  } cases[] = {
      {"json", {srv->URL("/json")}, 200, "{\"hello\":\"world\",\"proto\":\"GET\"}\n", "content-type: application/json"},
      {"non-blocking route", {srv->URL("/ready")}, 200, "ready", "content-length: 5"},
      {"missing", {srv->URL("/none")}, 404, "", ""},
      {"head", {"-I", srv->URL("/any")}, 200, "", "content-length: 33"},
      {"small body", {"--data-binary", "abc", srv->URL("/echo")}, 200, "abc", ""},
      {"large body", {"--data-binary", "@" + big_file, srv->URL("/echo")}, 200, big, ""},
      {"body over the memory budget", {"--data-binary", "@" + over_file, srv->URL("/echo")}, 503, "", ""},
      {"authority as host", {srv->URL("/header?name=host")}, 200, "127.0.0.1:" + std::to_string(srv->port), ""},
      {"split cookies joined", {"-H", "cookie: a=1", "-H", "cookie: b=2", srv->URL("/header?name=cookie")}, 200,
       "a=1; b=2", ""},
      {"identity header twice", {"-H", "x-username: a", "-H", "x-username: b", srv->URL("/json")}, 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = H2(c.args);
    EXPECT_EQ(r.version, "2") << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.body.empty()) { EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes, want " << c.body.size(); }
    if (!c.header_part.empty()) { EXPECT_NE(r.headers.find(c.header_part), std::string::npos) << r.headers; }
  }
}

TEST_F(H2Test, StreamedAndFileReplies) {
  std::string whole = Pattern(300 * 1024);
  auto s = H2({srv->URL("/stream")});
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.body == Pattern(200 * 1024)) << s.body.size();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string header_part;
  } cases[] = {
      {"whole file", {}, 200, whole, "accept-ranges: bytes"},
      {"range", {"-r", "10-19"}, 206, whole.substr(10, 10), "content-range: bytes 10-19/307200"},
      {"suffix range", {"-r", "-5"}, 206, whole.substr(whole.size() - 5), "content-length: 5"},
      {"range past the end", {"-r", "400000-"}, 416, "", "content-range: bytes */307200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(srv->URL("/file"));
    auto r = H2(args);
    EXPECT_EQ(r.version, "2") << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes, want " << c.body.size();
    EXPECT_NE(r.headers.find(c.header_part), std::string::npos) << r.headers;
  }
}

// ---- A small nghttp2 client over a blocking socket --------------------------------

class H2Client {
 public:
  struct Reply {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };
  // `settings`: the client's SETTINGS (none: nghttp2's defaults).
  explicit H2Client(int port, std::vector<nghttp2_settings_entry> settings = {}) : fd_(testing::Dial(port)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<H2Client*>(u)->replies_[f->hd.stream_id].status =
                std::atoi(std::string(reinterpret_cast<const char*>(v), vl).c_str());
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<H2Client*>(u)->replies_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t e, void* u) {
      auto& r = static_cast<H2Client*>(u)->replies_[id];
      r.closed = true;
      r.error = e;
      return 0;
    });
    nghttp2_session_client_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~H2Client() {
    nghttp2_session_del(ng_);
    if (fd_ >= 0) close(fd_);
  }
  int32_t Get(const std::string& path) {
    std::string auth = "127.0.0.1";
    nghttp2_nv nv[] = {Nv(":method", "GET"), Nv(":scheme", "http"), Nv(":authority", auth), Nv(":path", path)};
    return nghttp2_submit_request(ng_, nullptr, nv, 4, nullptr, nullptr);
  }
  // A request with extra header fields (lower-case names) and a body; `more`: the
  // body goes on with what Feed adds.
  int32_t Send(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& fields, std::string body,
               bool more = false) {
    std::string auth = "127.0.0.1";
    std::vector<nghttp2_nv> nv = {Nv(":method", method), Nv(":scheme", "http"), Nv(":authority", auth),
                                  Nv(":path", path)};
    for (const auto& [k, v] : fields) nv.push_back(Nv(k, v));
    auto src = std::make_unique<Body>(Body{std::move(body), 0, more});
    nghttp2_data_provider prd{};
    prd.source.ptr = src.get();
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* s, void*) -> ssize_t {
      auto* b = static_cast<Body*>(s->ptr);
      size_t n = std::min(len, b->data.size() - b->pos);
      std::memcpy(buf, b->data.data() + b->pos, n);
      b->pos += n;
      if (b->pos == b->data.size()) {
        if (b->more && n == 0) return NGHTTP2_ERR_DEFERRED;
        if (!b->more) *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return ssize_t(n);
    };
    int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), &prd, nullptr);
    sent_[id] = src.get();
    bodies_.push_back(std::move(src));
    return id;
  }
  // Adds to a body sent with `more`; `end`: nothing comes after these bytes.
  void Feed(int32_t id, std::string_view bytes, bool end) {
    Body& b = *sent_.at(id);
    b.data.append(bytes);
    b.more = !end;
    nghttp2_session_resume_data(ng_, id);
  }
  // Bytes of a request body handed to the connection so far.
  size_t BodySent(int32_t id) const { return sent_.at(id)->pos; }
  // What the server lets the client send on a stream now.
  int32_t SendWindow(int32_t id) const { return nghttp2_session_get_stream_remote_window_size(ng_, id); }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Opens the connection's own window as wide as it goes.
  void OpenConnectionWindow() {
    nghttp2_submit_window_update(ng_, NGHTTP2_FLAG_NONE, 0, (1 << 30) - 1);
  }
  // Writes the frames queued so far without reading anything.
  bool SendPending() {
    const uint8_t* d;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(ng_, &d)) > 0)
      if (!testing::SendAll(fd_, std::string_view(reinterpret_cast<const char*>(d), size_t(n)))) return false;
    return n == 0;
  }
  // True once the server closed the connection (seen by RunUntil).
  bool Gone() const { return gone_; }
  // Exchanges frames until pred holds or 10 s pass; false on a time-out or a broken connection.
  bool RunUntil(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      const uint8_t* d;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(ng_, &d)) > 0)
        if (!testing::SendAll(fd_, std::string_view(reinterpret_cast<const char*>(d), size_t(n)))) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        gone_ = true;
        return false;
      }
      if (nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(buf), size_t(got)) < 0) return false;
    }
    return true;
  }
  Reply& operator[](int32_t id) { return replies_[id]; }

 private:
  static nghttp2_nv Nv(std::string_view n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  }
  int fd_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, Reply> replies_;
  // A request body being sent: its bytes, how far it went, whether more may come.
  struct Body {
    std::string data;
    size_t pos = 0;
    bool more = false;
  };
  std::vector<std::unique_ptr<Body>> bodies_;
  std::map<int32_t, Body*> sent_;
  bool gone_ = false;
};

// A client that stops taking a reply (it grants no flow-control window, or stops
// reading its socket) loses its connection once nothing has gone out for the I/O
// time-out: the reply's body is freed and a streamed reply's producer is told.
TEST(H2Streams, AStalledClientLosesItsConnection) {
  auto app = std::make_shared<App>();
  app->GET("/big", [](Context& c) { c.Data(200, "application/octet-stream", std::string(32u << 20, 'b')); });
  auto stopped = std::make_shared<std::promise<std::string>>();
  app->GET("/endless", [stopped](Context& c) {
    c.Stream(200, "text/plain", [stopped](StreamWriter& w) -> Status {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < until;) {
        if (auto st = w.Write(std::string(16u << 10, 'x')); !st) {
          stopped->set_value(st.error().msg);
          return st;
        }
      }
      stopped->set_value("never stopped");
      return Ok();
    });
  });
  ServerOptions opts;
  opts.io_timeout = std::chrono::seconds(1);
  TestServer srv(app, opts);
  srv.Start();

  const uint32_t kMaxWindow = (1u << 31) - 1;
  // A streamed reply's own write deadline may come first and reset just its stream;
  // a buffered one has no producer waiting, so its connection must close.
  struct Case {
    std::string name, path;
    uint32_t window;  // the client's stream window
    bool reads;       // whether the client keeps reading its socket
    bool stream_reset_enough;
  } cases[] = {
      {"buffered reply, no window granted", "/big", 0, true, false},
      {"buffered reply, socket no longer read", "/big", kMaxWindow, false, false},
      {"streamed reply, no window granted", "/endless", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, c.window};
    H2Client cl(srv.port, {window});
    if (c.window) cl.OpenConnectionWindow();
    int32_t id = cl.Get(c.path);
    ASSERT_TRUE(cl.SendPending());
    if (c.reads) {
      // Reads until the server ends the exchange (RunUntil gives up after 10 s).
      bool reset = cl.RunUntil([&] { return cl[id].closed; });
      if (reset) {
        EXPECT_TRUE(c.stream_reset_enough) << "the reply completed or was reset where the connection should close";
        EXPECT_NE(cl[id].error, 0u) << "the reply must not have completed";
        continue;
      }
      EXPECT_TRUE(cl.Gone()) << "neither the stream nor the connection ended";
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (srv.server->OpenConnections() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(srv.server->OpenConnections(), 0u);
  }
  auto fut = stopped->get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Told by the closed connection, or by its own write deadline, whichever came first.
  EXPECT_NE(fut.get(), "never stopped");
}

TEST(H2Proxy, ReverseProxyOverAStream) {
  auto up = std::make_shared<App>();
  up->POST("/up/echo", [](Context& c) {
    auto b = c.Body();
    c.Data(201, "text/plain", "got " + (b ? *b : std::string("?")) + " at " + c.Target());
  });
  TestServer upstream(up);
  upstream.Start();
  auto app = std::make_shared<App>();
  std::string base = upstream.URL("");
  app->Any("/p/*rest", [base](Context& c) {
    ProxyOptions o;
    o.target = c.Param("rest") + "?" + c.RawQuery();
    if (auto st = ReverseProxy(c, base + "/up", o); !st) c.String(500, st.error().msg);
  });
  TestServer srv(app);
  srv.Start();
  TempDir dir;
  auto r = Curl({"--http2-prior-knowledge", "--data-binary", "abc", srv.URL("/p/echo?x=1")}, dir.path + "/h");
  EXPECT_EQ(r.version, "2") << r.err;
  EXPECT_EQ(r.status, 201) << r.err;
  EXPECT_EQ(r.body, "got abc at /up/echo?x=1");
}

TEST(H2Streams, ResetAndCrashStayOnTheirStream) {
  auto app = std::make_shared<App>();
  app->GET("/json", [](Context& c) { c.JSON(200, {{"ok", true}}); });
  app->GET("/crash", [](Context&) { throw std::runtime_error("handler fault"); });
  auto gone = std::make_shared<std::promise<std::string>>();
  app->GET("/endless", [gone](Context& c) {
    c.Stream(200, "text/plain", [gone, &c](StreamWriter& w) -> Status {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (std::chrono::steady_clock::now() < until) {
        if (auto st = w.Write(std::string(1024, 'x')); !st) {
          gone->set_value(st.error().msg + (c.ClientGone() ? " (client gone)" : ""));
          return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      gone->set_value("never stopped");
      return Ok();
    });
  });
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  int32_t endless = cl.Get("/endless");
  int32_t crash = cl.Get("/crash");
  int32_t json = cl.Get("/json");
  ASSERT_TRUE(cl.RunUntil([&] { return cl[endless].body.size() >= 4096 && cl[crash].closed && cl[json].closed; }));
  EXPECT_EQ(cl[crash].status, 500);
  EXPECT_EQ(cl[json].status, 200);
  EXPECT_EQ(cl[json].body, "{\"ok\":true}\n");
  EXPECT_EQ(cl[endless].status, 200);
  EXPECT_FALSE(cl[endless].closed);

  cl.Reset(endless);
  auto fut = gone->get_future();
  ASSERT_TRUE(cl.RunUntil([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(fut.get(), "stream closed by the client (client gone)");

  // The connection still serves new streams.
  int32_t again = cl.Get("/json");
  ASSERT_TRUE(cl.RunUntil([&] { return cl[again].closed; }));
  EXPECT_EQ(cl[again].status, 200);
  EXPECT_EQ(cl[again].error, 0u);
}

// Streams that follow one another on a connection are served by the same context,
// reset in between: nothing one stream left in it (headers, body, values, language,
// reply headers and body, a crash) reaches the next. The routes run on the I/O
// thread, so a stream's context is back for reuse before the next one begins.
TEST(H2Streams, AContextServesTheNextStreamClean) {
  auto addr = [](const Context& c) { return std::to_string(reinterpret_cast<uintptr_t>(&c)); };
  auto litter = [addr](Context& c) {
    (void)c.Body();
    (void)c.Language();
    c.Set("leftover", 1);
    c.MutableRequestHeaders().Set("x-injected", "1");
    c.SetHeader("X-Leak", "1");
    c.SetStatus(201);
    return addr(c);
  };
  auto app = std::make_shared<App>();
  auto last = std::make_shared<std::string>();  // the context of the last littering stream
  app->Root().HandleNonBlocking("POST", "/first/buffer/:id", [=](Context& c) {
    *last = litter(c);
    c.String(201, "first");
  });
  app->Root().HandleNonBlocking("POST", "/first/crash/:id", [=](Context& c) {
    *last = litter(c);
    throw std::runtime_error("handler fault");
  });
  app->Root().HandleNonBlocking("GET", "/probe", [addr](Context& c) {
    auto body = c.Body();
    c.JSON(200, {{"ctx", addr(c)},
                 {"secret", c.Header("x-secret")},
                 {"injected", c.RequestHeaders().Has("x-injected")},
                 {"probe", c.Header("x-probe")},
                 {"value", c.Get("leftover") != nullptr},
                 {"body", body ? *body : "<error>"},
                 {"params", c.Params().size()},
                 {"language", c.Language()},
                 {"status", c.Status()},
                 {"written", c.Written()},
                 {"reply_headers", c.ResponseHeaders().Size()}});
  });
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  for (std::string path : {"/first/buffer/7", "/first/crash/7", "/first/buffer/8"}) {
    SCOPED_TRACE(path);
    int32_t first = cl.Send("POST", path + "?q=1",
                            {{"x-secret", "s3cret"}, {"accept-language", "fr-FR"}, {"content-length", "5"}}, "bbbbb");
    ASSERT_TRUE(cl.RunUntil([&] { return cl[first].closed; }));
    EXPECT_EQ(cl[first].status, path.find("crash") != std::string::npos ? 500 : 201);
    int32_t probe = cl.Send("GET", "/probe", {{"x-probe", "yes"}}, "");
    ASSERT_TRUE(cl.RunUntil([&] { return cl[probe].closed; }));
    ASSERT_EQ(cl[probe].status, 200);
    auto seen = nlohmann::json::parse(cl[probe].body);
    EXPECT_EQ(seen["ctx"], *last);  // the same context, reset
    EXPECT_EQ(seen["secret"], "");
    EXPECT_EQ(seen["injected"], false);
    EXPECT_EQ(seen["probe"], "yes");
    EXPECT_EQ(seen["value"], false);
    EXPECT_EQ(seen["body"], "");
    EXPECT_EQ(seen["params"], 0);
    EXPECT_EQ(seen["language"], "");
    EXPECT_EQ(seen["status"], 200);
    EXPECT_EQ(seen["written"], false);
    EXPECT_EQ(seen["reply_headers"], 0);
  }
}

// ---- TLS: HTTP/2 where the listener offers it through ALPN ---------------------------

// A TLS listener offering h2 beside HTTP/1.1; its certificate in dir.
struct TlsH2Server {
  TempDir dir;
  TestServer srv;
  std::vector<int> ports;  // [0]: offers h2 and http/1.1; [1]: no ALPN
  explicit TlsH2Server(std::shared_ptr<App> app) : srv(std::move(app)) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir.path +
                      "/k.pem -out " + dir.path + "/c.pem 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto p = srv.server->ApplyListeners({
        ListenerConfig{.host = "127.0.0.1", .port = 0, .tls = true, .cert_file = dir.path + "/c.pem",
                       .key_file = dir.path + "/k.pem", .alpn = {"h2", "http/1.1"}, .mark_tunnelled = false},
        ListenerConfig{.host = "127.0.0.1", .port = 0, .tls = true, .cert_file = dir.path + "/c.pem",
                       .key_file = dir.path + "/k.pem", .alpn = {}, .mark_tunnelled = false},
    });
    EXPECT_TRUE(p.has_value()) << p.error().msg;
    if (p) ports = *p;
    srv.server->Start();
  }
  std::string URL(int i, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(ports.at(size_t(i))) + path;
  }
};

TEST(H2Tls, ManyStreamsShareOneConnection) {
  TlsH2Server ts(TestApp("/nonexistent"));
  ASSERT_EQ(ts.ports.size(), 2u);
  const int n = 30;
  std::vector<std::string> args = {"-sS", "-k", "--http2", "--max-time", "20", "--parallel", "--parallel-max", "30"};
  for (int i = 0; i < n; ++i)
    args.insert(args.end(), {"-o", ts.dir.path + "/o" + std::to_string(i), ts.URL(0, "/slow")});
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("curl", args), std::chrono::seconds(30)));
  ASSERT_TRUE(r.ok()) << r.err;
  std::set<std::string> peers;
  for (int i = 0; i < n; ++i) {
    std::ifstream f(ts.dir.path + "/o" + std::to_string(i));
    std::string peer((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
    peers.insert(peer);
  }
  EXPECT_EQ(peers.size(), 1u) << "the requests came over " << peers.size() << " connections";
}

TEST(H2Tls, ChosenThroughAlpn) {
  auto app = std::make_shared<App>();
  app->GET("/json", [](Context& c) { c.JSON(200, {{"tls", c.IsTLS()}}); });
  TlsH2Server ts(app);
  ASSERT_EQ(ts.ports.size(), 2u);
  struct Case {
    std::string name;
    int listener;
    std::string version;
  } cases[] = {{"offers h2", 0, "2"}, {"offers no ALPN", 1, "1.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl({"--http2", "-k", ts.URL(c.listener, "/json")}, ts.dir.path + "/h");
    EXPECT_EQ(r.version, c.version) << r.err;
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, "{\"tls\":true}\n");
  }
}

// ---- Request bodies streamed to the handler ----

// The byte at offset i of the generated bodies.
char BodyByte(uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 9) ^ (i >> 17)); }
std::string BodyOfSize(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = BodyByte(i);
  return s;
}
long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A route that moves its body into a sink checking every byte (generated ones, or
// zeros for "?zeros"), answering "<bytes> intact|corrupt"; `peak_kib`, when given,
// keeps the highest resident size seen while it writes, `written` the bytes the
// sink has taken.
void SinkRoute(App& app, std::atomic<long>* peak_kib = nullptr, std::atomic<uint64_t>* written = nullptr) {
  app.PUT("/sink", [peak_kib, written](Context& c) {
    const bool zeros = c.HasQuery("zeros");
    uint64_t at = 0;
    bool intact = true;
    BodySink s;
    s.write = [&](std::string_view piece) -> Status {
      for (size_t k = 0; k < piece.size(); ++k)
        if (piece[k] != (zeros ? '\0' : BodyByte(at + k))) {
          intact = false;
          break;
        }
      at += piece.size();
      if (written) *written = at;
      if (peak_kib) {
        long now = ResidentKiB();
        for (long p = peak_kib->load(); now > p && !peak_kib->compare_exchange_weak(p, now);) {
        }
      }
      return Ok();
    };
    auto n = c.ReceiveBody(s);
    if (!n) return c.String(500, n.error().msg);
    c.String(200, fmt::format("{} {}", *n, intact ? "intact" : "corrupt"));
  });
}

// Uploads through curl over HTTP/2 (plain, and on TLS) reach the handler's sink
// whole, whatever their size; a gibibyte passes with the process's memory staying
// near where it was.
TEST(H2Bodies, UploadsStreamIntoTheSink) {
  TempDir dir;
  auto app = std::make_shared<App>();
  std::atomic<long> peak{0};
  SinkRoute(*app, &peak);
  TestServer srv(app);
  srv.Start();
  const size_t kMiB = 1u << 20;
  for (size_t n : {size_t(0), size_t(1), size_t(60000), kMiB - 1, kMiB + 1, 5 * kMiB + 3}) {
    SCOPED_TRACE(n);
    std::string file = dir.path + "/in.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << BodyOfSize(n);
    auto r = Curl({"--http2-prior-knowledge", "-T", file, srv.URL("/sink")}, dir.path + "/h");
    EXPECT_EQ(r.version, "2") << r.err;
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, fmt::format("{} intact", n));
  }
  {
    // Over TLS, HTTP/2 chosen through ALPN.
    auto tls_app = std::make_shared<App>();
    SinkRoute(*tls_app);
    TlsH2Server ts(tls_app);
    const size_t n = 5 * kMiB + 3;
    std::string file = dir.path + "/tls.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << BodyOfSize(n);
    auto r = Curl({"--http2", "-k", "-T", file, ts.URL(0, "/sink")}, dir.path + "/h");
    EXPECT_EQ(r.version, "2") << r.err;
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, fmt::format("{} intact", n));
  }
  // A sparse gibibyte of zeros.
  std::string big = dir.path + "/big.bin";
  { std::ofstream(big, std::ios::binary) << ""; }
  std::filesystem::resize_file(big, 1024 * kMiB);
  const long start = ResidentKiB();
  peak = start;
  // A gibibyte may take a while on a loaded machine.
  auto r = Curl({"--http2-prior-knowledge", "-T", big, srv.URL("/sink?zeros=1")}, dir.path + "/h", 150);
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.body, fmt::format("{} intact", 1024 * kMiB));
  EXPECT_LT(peak.load() - start, 16 * 1024) << "resident KiB grew from " << start << " to " << peak.load();
}

// Eight uploads at once on one connection, each intact.
TEST(H2Bodies, ParallelUploadsOnOneConnection) {
  auto app = std::make_shared<App>();
  SinkRoute(*app);
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  const size_t n = (3u << 20) + 11;
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(cl.Send("PUT", "/sink", {}, BodyOfSize(n)));
  ASSERT_TRUE(cl.RunUntil([&] {
    for (int32_t id : ids)
      if (!cl[id].closed) return false;
    return true;
  }));
  for (int32_t id : ids) {
    EXPECT_EQ(cl[id].status, 200);
    EXPECT_EQ(cl[id].body, fmt::format("{} intact", n));
  }
}

// Two uploads on one connection: one whose sink blocks holds its own stream (the
// client may send it no more than its window past what the handler took) and not
// the other, which finishes meanwhile; released, it finishes too, both intact.
TEST(H2Bodies, ASlowSinkHoldsItsStreamNotTheConnection) {
  auto app = std::make_shared<App>();
  std::promise<void> release;
  std::shared_future<void> hold = release.get_future().share();
  SinkRoute(*app);
  app->PUT("/slow", [hold](Context& c) {
    BodySink s;
    uint64_t at = 0;
    bool intact = true;
    s.write = [&](std::string_view piece) -> Status {
      hold.wait();
      for (size_t k = 0; k < piece.size() && intact; ++k) intact = piece[k] == BodyByte(at + k);
      at += piece.size();
      return Ok();
    };
    auto n = c.ReceiveBody(s);
    if (!n) return c.String(500, n.error().msg);
    c.String(200, fmt::format("{} {}", *n, intact ? "intact" : "corrupt"));
  });
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  const size_t kMiB = 1u << 20;
  int32_t slow = cl.Send("PUT", "/slow", {}, BodyOfSize(8 * kMiB));
  int32_t fast = cl.Send("PUT", "/sink", {}, BodyOfSize(6 * kMiB + 7));
  ASSERT_TRUE(cl.RunUntil([&] { return cl[fast].closed && cl.SendWindow(slow) == 0; }));
  EXPECT_EQ(cl[fast].status, 200);
  EXPECT_EQ(cl[fast].body, fmt::format("{} intact", 6 * kMiB + 7));
  EXPECT_FALSE(cl[slow].closed);
  // The piece the sink holds, the one filled behind it, and one window.
  EXPECT_LE(cl.BodySent(slow), 3 * kMiB);
  release.set_value();
  ASSERT_TRUE(cl.RunUntil([&] { return cl[slow].closed; }));
  EXPECT_EQ(cl[slow].status, 200);
  EXPECT_EQ(cl[slow].body, fmt::format("{} intact", 8 * kMiB));
}

// A handler that answers without reading its streamed body (here: over its limit)
// is answered at once; the rest of the body goes nowhere, and the connection
// serves the next stream.
TEST(H2Bodies, ABodyOverTheLimitIsAnsweredAtOnce) {
  auto app = std::make_shared<App>();
  app->PUT("/small", [](Context& c) {
    BodySink s;
    s.limit = 1000;
    s.write = [](std::string_view) -> Status { return Ok(); };
    auto n = c.ReceiveBody(s);
    if (n) c.String(200, "read " + std::to_string(*n));
  });
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  int32_t id = cl.Send("PUT", "/small", {{"content-length", std::to_string(32u << 20)}}, BodyOfSize(32u << 20));
  int32_t chunked = cl.Send("PUT", "/small", {}, BodyOfSize(32u << 20));
  ASSERT_TRUE(cl.RunUntil([&] { return cl[id].closed && cl[chunked].closed; }));
  EXPECT_EQ(cl[id].status, 413);
  EXPECT_EQ(cl[chunked].status, 413);
  EXPECT_EQ(cl[id].error, 0u);
  int32_t next = cl.Send("PUT", "/small", {}, "tiny");
  ASSERT_TRUE(cl.RunUntil([&] { return cl[next].closed; }));
  EXPECT_EQ(cl[next].status, 200);
  EXPECT_EQ(cl[next].body, "read 4");
}

// Two readers on one connection, one taking its body 1000 bytes at a time and one
// in pieces larger than the window, each read only once the test gives leave:
// whenever a reader waits for leave, its client has sent at most one window past
// what the reader took (the window opens as the reader takes, never ahead of it);
// given leave round by round, both bodies arrive intact.
TEST(H2Bodies, TheWindowOpensOnlyAsTheReaderTakes) {
  struct Reader {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t taken = 0, allowed = 0;
    bool parked = false;  // waiting for leave; `taken` is all it has read
  };
  std::array<Reader, 2> readers;
  auto app = std::make_shared<App>();
  app->PUT("/gated", [&readers](Context& c) {
    Reader& r = readers.at(std::stoul(c.Query("r")));
    const size_t piece = std::stoul(c.Query("piece"));
    std::vector<char> buf(piece);
    uint64_t at = 0;
    bool intact = true;
    for (;;) {
      {
        std::unique_lock lk(r.mu);
        r.parked = true;
        concurrent::ScopedBlocking blocking;
        if (!r.cv.wait_for(lk, std::chrono::seconds(30), [&] { return r.taken < r.allowed; }))
          return c.String(500, "no leave");
        r.parked = false;
      }
      auto n = c.ReadBody(buf.data(), piece);
      if (!n) return c.String(500, n.error().msg);
      for (size_t k = 0; k < *n && intact; ++k) intact = buf[k] == BodyByte(at + k);
      at += *n;
      {
        std::lock_guard lk(r.mu);
        r.taken = at;
      }
      if (*n < piece) break;  // a short read is the last
    }
    c.String(200, fmt::format("{} {}", at, intact ? "intact" : "corrupt"));
  });
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  const size_t kMiB = 1u << 20, n = 6 * kMiB + 5;
  const std::array<size_t, 2> pieces{1000, 3 * kMiB};
  std::array<int32_t, 2> ids{};
  for (size_t i = 0; i < 2; ++i)
    ids[i] = cl.Send("PUT", fmt::format("/gated?r={}&piece={}", i, pieces[i]), {}, BodyOfSize(n));
  bool within = true;
  // True once every stream is answered or waits with its reader parked and its
  // client unable to send; checks the bound on the way.
  auto settled = [&] {
    bool all = true;
    for (size_t i = 0; i < 2; ++i) {
      if (cl[ids[i]].closed) continue;
      const size_t sent = cl.BodySent(ids[i]);
      std::lock_guard lk(readers[i].mu);
      const uint64_t bound = readers[i].taken + kH2StreamWindow + (readers[i].parked ? 0 : pieces[i]);
      if (sent > bound) within = false;
      all = all && readers[i].parked && (cl.SendWindow(ids[i]) == 0 || sent == n);
    }
    return all;
  };
  while (!cl[ids[0]].closed || !cl[ids[1]].closed) {
    ASSERT_TRUE(cl.RunUntil(settled));
    for (auto& r : readers) {
      std::lock_guard lk(r.mu);
      r.allowed = r.taken + kH2StreamWindow / 2 + 1;
      r.cv.notify_all();
    }
    ASSERT_TRUE(cl.RunUntil([&] {
      settled();
      for (size_t i = 0; i < 2; ++i) {
        std::lock_guard lk(readers[i].mu);
        if (!cl[ids[i]].closed && readers[i].parked && readers[i].taken < readers[i].allowed) return false;
      }
      return true;
    }));
  }
  EXPECT_TRUE(within) << "a client was let send more than a window past what its reader took";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cl[ids[i]].status, 200);
    EXPECT_EQ(cl[ids[i]].body, fmt::format("{} intact", n));
  }
}

// A client that sends exactly one window's worth and then waits: the reader's
// piece (as large as the window) reaches the sink before the client sends more,
// and the body ends intact once it does.
TEST(H2Bodies, AWindowsWorthThenAPauseReachesTheSink) {
  auto app = std::make_shared<App>();
  std::atomic<uint64_t> written{0};
  SinkRoute(*app, nullptr, &written);
  TestServer srv(app);
  srv.Start();
  H2Client cl(srv.port);
  const std::string body = BodyOfSize(kH2StreamWindow + 4321);
  int32_t id = cl.Send("PUT", "/sink", {}, body.substr(0, kH2StreamWindow), true);
  ASSERT_TRUE(cl.RunUntil([&] { return written.load() == kH2StreamWindow; }));
  EXPECT_EQ(cl.BodySent(id), kH2StreamWindow);
  cl.Feed(id, std::string_view(body).substr(kH2StreamWindow), true);
  ASSERT_TRUE(cl.RunUntil([&] { return cl[id].closed; }));
  EXPECT_EQ(cl[id].status, 200);
  EXPECT_EQ(cl[id].body, fmt::format("{} intact", body.size()));
}

}  // namespace
}  // namespace tvl::web
