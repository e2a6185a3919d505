// The real server on 127.0.0.1: wire format, request guard, bodies, files, streams,
// websockets, TLS and graceful shutdown.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <pthread.h>
#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/tests/test_util.h"
#include "common/web/websocket.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::HeadOf;
using testing::RawExchange;
using testing::StatusOf;
using testing::TestServer;

// A handler that writes nothing still yields a complete reply: status 200 with `Content-Length:
// 0`. An unrouted path gives 404 with an empty body, so neither reply leaves the client waiting
// for bytes.
TEST(Server, ReadinessProbeAndNotFoundOnTheWire) {
  TestServer ts;
  ts.app->Group("/os").HEAD("/status/ready", [](Context&) {});
  ts.app->GET("/j", [](Context& c) { c.JSON(200, {{"msg", "<&>"}}); });
  ts.Start();

  auto head = RawExchange(ts.port, "HEAD /os/status/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(HeadOf(head).find("Content-Length: 0"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");

  auto nf = RawExchange(ts.port, "GET /os/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(nf), 404);
  EXPECT_EQ(BodyOf(nf), "");

  // HEAD of a GET-only route is not routed; HEAD of a body route sends no body.
  auto j = RawExchange(ts.port, "GET /j HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(j), "{\"msg\":\"<&>\"}\n");
  // GET routes do not answer HEAD by themselves. A path that should answer both needs both
  // registrations, as `/plain` has in the next test.
  EXPECT_EQ(StatusOf(RawExchange(ts.port, "HEAD /j HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 404);
}

// The Content-Length a HEAD answers with: the body's length, or the length the
// handler named for a body it does not send.
// A buffered reply's bytes on the wire: the status line of the request's version,
// the handler's fields in order, the connection's keep-alive, the length; replies
// with framing fields of the handler's own and fields that need trimming are
// framed alike.
TEST(Server, BufferedRepliesAreFramedExactly) {
  TestServer ts;
  ts.app->GET("/plain", [](Context& c) {
    // `Add` keeps both values as two fields in the order they were added, where `SetHeader` is
    // used elsewhere for fields that hold a single value.
    c.ResponseHeaders().Add("X-A", "1");
    c.ResponseHeaders().Add("X-A", "2");
    c.Data(200, "text/plain", "hi");
  });
  ts.app->HEAD("/plain", [](Context& c) {
    c.ResponseHeaders().Add("X-A", "1");
    c.Data(200, "text/plain", "hi");
  });
  // An empty content type means no Content-Type field at all, which is why the expected replies
  // for `/created` go straight from the status line to the Connection or Content-Length field.
  ts.app->GET("/created", [](Context& c) { c.Data(201, "", "new"); });
  // For a buffered GET reply the server counts the body itself: the handler names 99, the body is
  // "hi", and the wire shows a single `Content-Length: 2`.
  ts.app->GET("/own-length", [](Context& c) {
    c.SetHeader("Content-Length", "99");
    c.Data(200, "text/plain", "hi");
  });
  // The spaces around the value are stripped, so " v " is sent as `X-B: v`. The empty body is
  // still framed, with a length of 0.
  ts.app->GET("/trimmed", [](Context& c) {
    c.SetHeader("X-B", " v ");
    c.Data(503, "", "");
  });
  ts.Start();
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n"
       "Content-Length: 2\r\n\r\nhi"},
      {"HEAD /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"},
      {"GET /plain HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nX-A: 2\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"},
      // Kept alive, then a second request on the same connection that is not.
      {"GET /created HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /created HTTP/1.0\r\n\r\n",
       "HTTP/1.0 201 Created\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nnew"
       "HTTP/1.0 201 Created\r\nContent-Length: 3\r\n\r\nnew"},
      {"GET /created HTTP/1.1\r\nHost: x\r\n\r\nGET /created HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew"
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 3\r\n\r\nnew"},
      // Keep-alive by the Connection field's tokens in any case; Proxy-Connection
      // is not Connection.
      {"GET /created HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, Close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 3\r\n\r\nnew"},
      {"GET /created HTTP/1.0\r\nConnection: te, KEEP-ALIVE\r\n\r\nGET /created HTTP/1.0\r\n\r\n",
       "HTTP/1.0 201 Created\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nnew"
       "HTTP/1.0 201 Created\r\nContent-Length: 3\r\n\r\nnew"},
      {"GET /created HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n"
       "GET /created HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew"
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Length: 3\r\n\r\nnew"},
      {"GET /own-length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"},
      {"GET /trimmed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nX-B: v\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  // Whole replies are compared, so a new default field, a changed field order or another reason
  // phrase fails here. The last request of each case ends its connection, either by `Connection:
  // close` or by being HTTP/1.0 without keep-alive, and that end is what completes the exchange.
  for (const auto& c : cases) EXPECT_EQ(RawExchange(ts.port, c.request), c.reply) << c.request;
}

// On a HEAD route the handler may name a length without sending a body, so a valid Content-Length
// of its own is kept when the reply is empty. A body that is given is measured and then left out:
// "twelve bytes" gives 12.
TEST(Server, HeadKeepsTheLengthTheReplyWouldHave) {
  TestServer ts;
  ts.app->HEAD("/named", [](Context& c) {
    c.SetHeader("Content-Length", "123456");
    c.Empty(200);
  });
  ts.app->HEAD("/body", [](Context& c) { c.String(200, "twelve bytes"); });
  ts.app->HEAD("/none", [](Context& c) { c.Empty(200); });
  // "12x" is not a number, so it is dropped and the empty body's own length, 0, is sent in its
  // place.
  ts.app->HEAD("/bad", [](Context& c) {
    c.SetHeader("Content-Length", "12x");
    c.Empty(200);
  });
  // A 204 reply has no body by definition in HTTP, so it carries no Content-Length, not even 0.
  ts.app->HEAD("/nocontent", [](Context& c) { c.Empty(204); });
  ts.Start();
  struct Case {
    std::string path;
    std::string length;  // "" = no Content-Length at all
  } cases[] = {
      {"/named", "123456"}, {"/body", "12"}, {"/none", "0"}, {"/bad", "0"}, {"/nocontent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto raw = RawExchange(ts.port, "HEAD " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto head = HeadOf(raw);
    EXPECT_EQ(BodyOf(raw), "");
    if (c.length.empty()) {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    } else {
      // The line end is part of the search, so that an expected "12" cannot match the start of a
      // longer number such as 123456.
      EXPECT_NE(head.find("Content-Length: " + c.length + "\r\n"), std::string::npos) << head;
      // Exactly one length.
      EXPECT_EQ(head.find("Content-Length", head.find("Content-Length") + 1), std::string::npos) << head;
    }
  }
}

TEST(Server, MalformedAndOversizedRequestsGetClean4xx) {
  ServerOptions opts;
  // The limit is lowered so that the 8000-byte `X-Big` field below is well past it. Exceeding it
  // gives 431, while a head that cannot be parsed gives 400.
  opts.header_limit = 4096;
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->GET("/ok", [](Context& c) { c.String(200, "ok"); });
  ts.Start();

  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"garbage", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"bad version", "GET /ok HTTP/9\r\n\r\n", 400},
      {"huge header", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"bad content length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
  };
  // Each request goes out in an exchange of its own, so a refused one cannot affect the reply to
  // the next.
  for (const auto& c : cases) EXPECT_EQ(StatusOf(RawExchange(ts.port, c.request)), c.status) << c.name;
  // The server lives on.
  EXPECT_EQ(BodyOf(RawExchange(ts.port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "ok");
}

// Request heads are read alike however their bytes arrive: one byte a write, split
// in two at every offset, or several requests in one write (with a body between
// them); each request gets its own answer, in order.
TEST(Server, RequestHeadsReadAlikeHoweverTheyArrive) {
  TestServer ts;
  // The reply repeats everything that was parsed from the request: method, query, one header field
  // and the body. A field or body byte credited to the wrong request therefore shows up in the
  // text.
  auto echo = [](Context& c) {
    auto body = c.Body();
    c.String(200, c.Method() + " " + c.RawQuery() + " " + c.Header("X-One") + " " + (body ? *body : "<error>"));
  };
  ts.app->GET("/echo", echo);
  ts.app->POST("/echo", echo);
  ts.Start();
  const std::string first = "GET /echo?a=1 HTTP/1.1\r\nHost: x\r\nX-One: 1\r\n\r\n";
  // Each request sees its own fields, not those of the one before it.
  const std::string requests = first +
                               "POST /echo?b=2 HTTP/1.1\r\nHost: x\r\nX-One: second\r\nContent-Length: 5\r\n\r\nhello" +
                               "GET /echo?c=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The third entry ends in two spaces: one comes before the missing `X-One` and one after it,
  // then the empty body. If "second" were carried over from the request before, it would appear
  // between them.
  const std::vector<std::string> want = {"GET a=1 1 ", "POST b=2 second hello", "GET c=3  "};
  // Cuts the raw stream into replies at each status line and keeps the bodies. This works because
  // the echoed text never contains "HTTP/1.1 "; a handler that echoed the request line would break
  // the split.
  auto bodies = [](const std::string& raw) {
    std::vector<std::string> out;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;) {
      size_t next = raw.find("HTTP/1.1 ", at + 1);
      out.push_back(BodyOf(raw.substr(at, next == std::string::npos ? std::string::npos : next - at)));
      at = next;
    }
    return out;
  };
  auto exchange = [&](const std::vector<std::string>& writes) {
    int fd = testing::Dial(ts.port);
    if (fd < 0) return std::string("<connect failed>");
    int one = 1;
    // Without TCP_NODELAY the kernel may hold small writes back and join them, and the server
    // would then see fewer, larger pieces than the test means to send.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const auto& w : writes)
      if (!testing::SendAll(fd, w)) break;
    // Reading until the server closes works because the last of the three requests asks for
    // `Connection: close`; without it this would wait on a kept-alive connection.
    std::string out = testing::ReadToClose(fd);
    close(fd);
    return out;
  };
  {
    SCOPED_TRACE("one write");
    EXPECT_EQ(bodies(exchange({requests})), want);
  }
  {
    SCOPED_TRACE("one byte a write");
    std::vector<std::string> writes;
    for (char ch : requests) writes.emplace_back(1, ch);
    EXPECT_EQ(bodies(exchange(writes)), want);
  }
  // `first` is 45 bytes long, so k runs from 1 to 44 and both writes are non-empty. The cut falls
  // at every place inside the first head, including between the CR and LF of a line end, and the
  // other two requests follow in the second write.
  for (size_t k = 1; k < first.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    EXPECT_EQ(bodies(exchange({requests.substr(0, k), requests.substr(k)})), want);
  }
}

// A body framed in a way that a proxy in front could read otherwise is refused before
// any handler runs, and the connection ends there: its bytes never pass for a second
// request.
TEST(Server, UnknownOrRepeatedTransferCodingIsRefusedAndClosed) {
  TestServer ts;
  // The handlers count their calls, since the reply alone would not show whether a handler ran
  // before the request was refused. The counts are atomic because handlers run on the server's
  // threads while the test reads them.
  std::atomic<int> posts{0}, smuggled{0};
  ts.app->POST("/upload", [&posts](Context& c) {
    ++posts;
    auto body = c.Body(1 << 20);
    c.String(200, body ? "got " + *body : "error");
  });
  ts.app->GET("/admin", [&smuggled](Context& c) {
    ++smuggled;
    c.String(200, "admin");
  });
  ts.Start();
  const std::string hidden = "GET /admin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // One well-formed chunk whose data is itself a request. `hidden` is 51 bytes, hex 33, so this
  // reads "33", the 51 bytes, then the closing zero chunk.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", hidden.size(), hidden);
  struct Case {
    std::string name, te;
    std::string version = "HTTP/1.1";
    int status;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1", 400},
      {"repeated in one field", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", 400},
      {"repeated over two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", 400},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", 400},
      {"an empty field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: \r\n", "HTTP/1.1", 400},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", "HTTP/1.0", 400},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"chunked, case and spaces", "Transfer-Encoding:  Chunked \r\n", "HTTP/1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posts = 0;
    smuggled = 0;
    // `hidden` is sent twice: inside the chunk as body data, and after the body as a real second
    // request. An accepted upload must give back the first copy as text and route the second, so
    // `smuggled` is exactly 1. A refused upload must route neither.
    auto raw = RawExchange(ts.port, "POST /upload " + c.version + "\r\nHost: x\r\n" + c.te +
                                        "Connection: keep-alive\r\n\r\n" + chunk + hidden);
    EXPECT_EQ(StatusOf(raw), c.status) << raw;
    EXPECT_EQ(smuggled.load(), c.status == 200 ? 1 : 0) << raw;
    if (c.status == 200) {
      EXPECT_EQ(posts.load(), 1);
      EXPECT_NE(raw.find("got " + hidden), std::string::npos) << raw;
    } else {
      // One reply, then the end of the connection.
      EXPECT_EQ(posts.load(), 0);
      // The search starts at offset 5 to skip the reply's own status line at offset 0, so any
      // match would be a second reply.
      EXPECT_EQ(raw.find("HTTP/1.1", 5), std::string::npos) << raw;
    }
  }
}

TEST(Server, JSONBodiesAndLimits) {
  TestServer ts;
  ts.app->POST("/echo", [](Context& c) {
    // The limit is 1024 bytes. Bad JSON and a body over the limit both come back as an error, so
    // `BodyTooLarge` is what tells them apart: the first is answered here with a code, the second
    // is left to the server.
    auto j = c.ReadJSON(1024);
    if (!j) {
      if (c.BodyTooLarge()) return;  // no reply: the server answers 413
      c.JSON(200, {{"code", "A00400"}, {"msg", j.error().msg}});
      return;
    }
    c.JSON(200, {{"code", "A00200"}, {"data", *j}});
  });
  ts.Start();
  Client client;
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  } cases[] = {
      {"valid", R"({"a":[1,2],"b":"x"})", 200, "A00200"},
      {"malformed", R"({"a":)", 200, "A00400"},
      {"oversized", "[" + std::string(4000, ' ') + "]", 413, ""},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.method = "POST";
    req.url = ts.URL("/echo");
    req.body = c.body;
    req.headers.Set("Content-Type", "application/json");
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().msg;
    EXPECT_EQ((*res)->Status(), c.status) << c.name;
    auto body = (*res)->ReadAll();
    ASSERT_TRUE(body.has_value());
    // The oversized case names no code because its 413 does not come from the handler, so there is
    // no JSON of the handler's to parse. Its body, brackets around 4000 spaces, would be valid
    // JSON if it were shorter; size alone decides.
    if (!c.code.empty()) { EXPECT_EQ(nlohmann::json::parse(*body)["code"], c.code) << c.name; }
  }
  // A body over the limit sent chunked (no Content-Length) is refused as well.
  ClientRequest req;
  req.method = "POST";
  req.url = ts.URL("/echo");
  int sent = 0;
  // Four pieces of 600 bytes make 2400, and the 1024 limit is passed during the second. With no
  // length announced, the server can find this out only by counting while it reads. Returning 0
  // marks the end of the body.
  req.body_source = [&sent](char* buf, size_t n) -> Result<size_t> {
    if (sent >= 4) return size_t(0);
    ++sent;
    std::memset(buf, ' ', 600);
    return size_t(600);
  };
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ((*res)->Status(), 413);
}

TEST(Server, CrashIsAnsweredAndTheConnectionSurvives) {
  TestServer ts;
  // The second argument is the text of the exception, which the test expects back as `msg`. The
  // recovery handler chooses the status too, so a crash here is a 200 with an error code in its
  // JSON.
  ts.app->SetRecovery([](Context& c, std::string_view what, std::string_view) {
    c.JSON(200, {{"code", "A00500"}, {"data", nullptr}, {"msg", std::string(what)}});
  });
  ts.app->GET("/boom", [](Context&) { throw std::runtime_error("nil pointer"); });
  ts.app->GET("/ok", [](Context& c) { c.String(200, "ok"); });
  ts.Start();
  Client client;
  // Repeated so that a crash which left the connection or the handler pool in a bad state would
  // show in a later round, and then in the `/ok` request that follows.
  for (int i = 0; i < 3; ++i) {
    auto r = client.GetJSON(ts.URL("/boom"));
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body["code"], "A00500");
    EXPECT_EQ(r->body["msg"], "nil pointer");
  }
  auto ok = client.Do({.method = "GET", .url = ts.URL("/ok")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*(*ok)->ReadAll(), "ok");
  EXPECT_EQ(client.ConnectionsOpened(), 1u);  // one keep-alive connection throughout
}

// Shared setup for file replies: a 1000-byte file with known content, and routes that serve it, a
// missing path, a directory and a named download. The tests compare what arrives with `content_`,
// the copy kept in memory.
class FileReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path + "/data.bin";
    std::ofstream f(path_, std::ios::binary);
    // The letters repeat every 26 bytes, so a range that is off by a few bytes gives different
    // text. Offset 990, for example, is 990 % 26 = 2, the letter 'c'.
    for (int i = 0; i < 1000; ++i) content_.push_back(char('a' + i % 26));
    f << content_;
    // Closing flushes the stream; until then the file on disk could be shorter than `content_`.
    f.close();
    ts_.app->GET("/file", [this](Context& c) { c.File(path_); });
    ts_.app->HEAD("/file", [this](Context& c) { c.File(path_); });
    ts_.app->GET("/missing", [this](Context& c) { c.File(dir_.path + "/nope"); });
    ts_.app->GET("/dir", [this](Context& c) { c.File(dir_.path); });
    // The name holds both non-ASCII letters and a space, neither of which may appear raw in the
    // extended filename parameter checked below.
    ts_.app->GET("/download", [this](Context& c) { c.File(path_, {.attachment_name = "年报 2024.bin"}); });
    ts_.Start();
  }
  std::string Get(const std::string& path, const std::string& range, const std::string& method = "GET") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // An empty `range` sends no Range field at all, which is a different request from one with an
    // empty value.
    if (!range.empty()) req += "Range: " + range + "\r\n";
    return RawExchange(ts_.port, req + "\r\n");
  }
  testing::TempDir dir_;
  std::string path_, content_;
  // Members are destroyed in reverse order, so the server goes first, while the path and directory
  // that its handlers reach through `this` still exist. Keep it declared last.
  TestServer ts_;
};

// A range that can be met gives 206, one that is well formed but selects nothing gives 416 with
// the file's size, and anything else falls back to the whole file with 200. The suffix "-5" counts
// from the end: 1000 - 5 = 995, so bytes 995 to 999.
TEST_F(FileReplies, RangesAreServedOrRefused) {
  struct Case {
    std::string range;
    int status;
    size_t start, length;
    std::string content_range;
  } cases[] = {
      {"", 200, 0, 1000, ""},
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},           // suffix
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},         // suffix longer than the file
      {"bytes=500-99999", 206, 500, 500, "bytes 500-999/1000"},  // end clipped
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},                // starts past the end
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=9-3", 200, 0, 1000, ""},  // malformed ranges are ignored
      {"bytes=a-b", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    auto raw = Get("/file", c.range);
    EXPECT_EQ(StatusOf(raw), c.status) << c.range;
    // The text of a 416 reply is left open here; only its status and its Content-Range are fixed.
    if (c.status != 416) { EXPECT_EQ(BodyOf(raw), content_.substr(c.start, c.length)) << c.range; }
    if (!c.content_range.empty()) {
      EXPECT_NE(HeadOf(raw).find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << raw;
    }
  }
}

TEST_F(FileReplies, HeadMissingAndAttachment) {
  auto head = Get("/file", "", "HEAD");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(HeadOf(head).find("Content-Length: 1000"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");
  EXPECT_EQ(StatusOf(Get("/missing", "")), 404);
  // A directory can be opened on Linux but has no content to send, so it must be turned away
  // explicitly, and in the same way as a missing file.
  EXPECT_EQ(StatusOf(Get("/dir", "")), 404);
  auto dl = Get("/download", "");
  // The name is sent as percent-encoded UTF-8: the first character becomes %E5%B9%B4, the second
  // %E6%8A%A5 and the space %20, while ASCII letters, digits and the dot stay as they are.
  EXPECT_NE(HeadOf(dl).find("Content-Disposition: attachment; filename*=UTF-8''%E5%B9%B4%E6%8A%A5%202024.bin"),
            std::string::npos)
      << HeadOf(dl);
}

TEST(Server, StreamedBodiesBothWays) {
  TestServer ts;
  // Counts and sums an upload read piece by piece.
  ts.app->PUT("/upload", [](Context& c) {
    uint64_t n = 0, sum = 0;
    char buf[8192];
    for (;;) {
      // The result has three meanings: an error, 0 for the end of the body, or the number of bytes
      // now in `buf`. A piece may be shorter than the buffer, so only the first `*r` bytes count.
      auto r = c.ReadBody(buf, sizeof buf);
      if (!r) return c.String(500, r.error().msg);
      if (*r == 0) break;
      // The cast matters because plain `char` may be signed: bytes above 127 would otherwise be
      // subtracted from the sum.
      for (size_t i = 0; i < *r; ++i) sum += uint8_t(buf[i]);
      n += *r;
    }
    c.JSON(200, {{"n", n}, {"sum", sum}});
  });
  // No length is set, so the reply is chunked, and each `Write` becomes one chunk. "part0;" is 6
  // bytes and is sent as "6", the text and a line end; the zero chunk is added when the producer
  // returns Ok.
  ts.app->GET("/chunks", [](Context& c) {
    c.Stream(200, "text/plain", [](StreamWriter& w) -> Status {
      for (int i = 0; i < 3; ++i)
        if (auto st = w.Write("part" + std::to_string(i) + ";"); !st) return st;
      return Ok();
    });
  });
  ts.app->GET("/fixed", [](Context& c) {
    // A Content-Length set before `Stream` switches the reply from chunked framing to a plain body
    // of that length.
    c.SetHeader("Content-Length", "6");
    c.Stream(200, "text/plain", [](StreamWriter& w) { return w.Write("abcdef"); });
  });
  ts.app->GET("/short", [](Context& c) {
    c.SetHeader("Content-Length", "100");
    c.Stream(200, "text/plain", [](StreamWriter& w) { return w.Write("abc"); });
  });
  ts.Start();

  auto raw = RawExchange(ts.port, "GET /chunks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(HeadOf(raw).find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(BodyOf(raw), "6\r\npart0;\r\n6\r\npart1;\r\n6\r\npart2;\r\n0\r\n\r\n");
  raw = RawExchange(ts.port, "GET /fixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(raw), "abcdef");
  EXPECT_NE(HeadOf(raw).find("Content-Length: 6"), std::string::npos);
  // A producer that writes less than it announced: the connection is cut, so the
  // client sees an incomplete body rather than a wrong one.
  Client client;
  auto shortr = client.Do({.method = "GET", .url = ts.URL("/short")});
  // The request itself succeeds because the status and head arrive intact; the missing 97 bytes
  // show only when the body is read.
  ASSERT_TRUE(shortr.has_value());
  EXPECT_FALSE((*shortr)->ReadAll().has_value());

  // 3 MiB upload, chunked from the client and with a Content-Length.
  const size_t total = 3u << 20;
  for (bool chunked : {true, false}) {
    ClientRequest req;
    req.method = "PUT";
    req.url = ts.URL("/upload");
    uint64_t want_sum = 0;
    std::string data(total, '\0');
    // Gives every byte a value from 0 to 250 and adds it up on the way, so the handler's count and
    // sum can be checked without sending the data back.
    for (size_t i = 0; i < total; ++i) data[i] = char(i * 7 % 251), want_sum += uint8_t(data[i]);
    size_t off = 0;
    if (chunked) {
      // Hands out as much as fits and returns 0 once `off` reaches `total`, which ends the upload.
      // It captures `off` and `data` by reference, so both must live until `Do` has returned.
      req.body_source = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, total - off);
        std::memcpy(buf, data.data() + off, k);
        off += k;
        return k;
      };
    } else {
      req.body = data;
      // Asks the server for an interim 100 reply before the body. The client must pass over that
      // reply and take the next one as the final answer.
      req.headers.Set("Expect", "100-continue");
    }
    auto res = client.Do(req);
    ASSERT_TRUE(res.has_value()) << res.error().msg;
    auto j = (*res)->JSON();
    ASSERT_TRUE(j.has_value()) << chunked << " " << (*res)->Status() << " " << j.error().msg;
    EXPECT_EQ((*j)["n"], total) << chunked;
    EXPECT_EQ((*j)["sum"], want_sum) << chunked;
  }
}

TEST(Server, WebSocketEchoAndServerPush) {
  TestServer ts;
  // Filled by `on_close`. A promise accepts one value and throws on a second, so this also relies
  // on `on_close` running once for the connection; the plain GET below is refused before it
  // becomes a websocket.
  std::promise<int> closed;
  std::shared_ptr<WebSocket> pushed;
  ts.app->GET("/ws", [&](Context& c) {
    WebSocketHandlers h;
    // Joining the thread means that the welcome message has been handed over before `on_open`
    // returns, though it was sent from a thread the server does not own.
    h.on_open = [&](const std::shared_ptr<WebSocket>& ws) {
      // Send from another thread: the queue must be safe for that.
      std::thread([ws] { ws->SendText("welcome"); }).join();
    };
    h.on_message = [](const std::shared_ptr<WebSocket>& ws, std::string_view m, bool binary) {
      if (binary) ws->SendBinary(std::string(m));
      else ws->SendText("echo:" + std::string(m));
    };
    h.on_close = [&](const std::shared_ptr<WebSocket>&, int code) { closed.set_value(code); };
    c.UpgradeWebSocket(std::move(h));
  });
  ts.Start();

  // A plain GET on the route is not an upgrade.
  EXPECT_EQ(StatusOf(RawExchange(ts.port, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 400);

  int fd = testing::Dial(ts.port);
  ASSERT_GE(fd, 0);
  auto head = testing::WsHandshake(fd, "/ws");
  ASSERT_EQ(StatusOf(head), 101) << head;
  auto f = testing::WsRecv(fd);
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "welcome");
  ASSERT_TRUE(testing::WsSend(fd, 1, "hello"));
  f = testing::WsRecv(fd);
  EXPECT_EQ(f.payload, "echo:hello");
  // A websocket frame has three length forms, and the 16-bit one ends at 65535. At 70000 bytes
  // this frame needs the 64-bit form, in both directions.
  std::string big(70000, 'z');
  ASSERT_TRUE(testing::WsSend(fd, 2, big));
  f = testing::WsRecv(fd);
  EXPECT_EQ(f.opcode, 2);
  EXPECT_EQ(f.payload.size(), big.size());
  ASSERT_TRUE(testing::WsSend(fd, 9, "p"));  // ping -> pong
  f = testing::WsRecv(fd);
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "p");
  // The payload of a close frame starts with the code in network byte order: 0x03 * 256 + 0xE8 =
  // 1000, the value `on_close` must report.
  ASSERT_TRUE(testing::WsSend(fd, 8, std::string("\x03\xe8", 2)));  // close 1000
  f = testing::WsRecv(fd);
  EXPECT_EQ(f.opcode, 8);
  close(fd);  // the client ends the TCP connection after the close handshake
  auto fut = closed.get_future();
  // `on_close` runs on a server thread and may come after the client has its close frame, so the
  // test waits for it, with a limit, rather than reading the code at once.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1000);
}

// A self-signed certificate made with the openssl program.
bool MakeCert(const std::string& dir) {
  // Needs the openssl program on the path. `-nodes` leaves the key without a passphrase, so the
  // server can load it unattended. All output is discarded, and the exit status alone says whether
  // both files were made.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// One HTTPS exchange with OpenSSL; returns the raw reply.
std::string TlsExchange(int port, const std::string& request) {
  // A client context does not verify the peer unless told to, so the self-signed certificate is
  // accepted.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = testing::Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), int(request.size()));
    // The loop ends when the server closes the connection or an error occurs, so callers must send
    // `Connection: close`.
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  } else {
    out = "<handshake failed>";
  }
  SSL_free(ssl);
  // `SSL_set_fd` does not pass ownership of the descriptor, so `SSL_free` leaves it open and it is
  // closed here.
  close(fd);
  SSL_CTX_free(ctx);
  return out;
}

// The body of a chunked reply, or "<bad chunking>".
std::string Unchunk(std::string_view body) {
  std::string out;
  for (;;) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return "<bad chunking>";
    // Parsing stops at the first character that is not a hex digit, so "10000" gives 65536. A size
    // line without digits gives 0 and is then treated as the last chunk.
    size_t n = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    // After the zero chunk exactly one empty line may remain. Trailer fields, a cut-off end or
    // bytes after the body all count as bad chunking.
    if (n == 0) return body == "\r\n" ? out : "<bad chunking>";
    // The size is checked first because `substr` throws when its start lies past the end, which a
    // truncated last chunk would cause.
    if (body.size() < n + 2 || body.substr(n, 2) != "\r\n") return "<bad chunking>";
    out.append(body.substr(0, n));
    body.remove_prefix(n + 2);
  }
}

// Byte i of the streamed test body.
char PatternAt(uint64_t i) { return char('a' + (i * 7 + i / 65536) % 26); }

// A producer writes its chunks from its own thread as far as the socket takes them
// and hands the rest to the I/O thread: a reader slower than the producer still
// gets every byte once and in order, in both framings and over TLS; a reader that
// leaves ends the producer.
TEST(Server, StreamedRepliesReachSlowReadersWholeAndEndWhenTheyLeave) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCert(dir.path));
  TestServer ts;
  constexpr uint64_t kTotal = 4u << 20;
  // Returns a producer for `total` bytes of the pattern. `total` is captured by value because the
  // producer runs after this call has returned.
  auto produce = [](uint64_t total) {
    return [total](StreamWriter& w) -> Status {
      std::string piece;
      for (uint64_t off = 0; off < total;) {
        size_t k = size_t(std::min<uint64_t>(64u << 10, total - off));
        piece.resize(k);
        // The pattern depends on the absolute offset and shifts by one more letter every 64 KiB.
        // Piece 0 starts with 'a' and piece 1 with (65536 * 7 + 1) % 26 = 9, 'j', so pieces that
        // are swapped, lost or repeated do not compare equal.
        for (size_t i = 0; i < k; ++i) piece[i] = PatternAt(off + i);
        if (auto st = w.Write(piece); !st) return st;
        off += k;
      }
      return Ok();
    };
  };
  ts.app->GET("/pattern", [&](Context& c) {
    uint64_t n = std::strtoull(c.Query("n", "0").c_str(), nullptr, 10);
    if (c.Query("fixed") == "1") c.SetHeader("Content-Length", std::to_string(n));
    c.Stream(200, "application/octet-stream", produce(n));
  });
  // Shared ownership, since the route, the producer and the test all hold the promise and the
  // producer ends on a server thread.
  auto ended = std::make_shared<std::promise<Status>>();
  ts.app->GET("/endless", [ended](Context& c) {
    c.Stream(200, "text/plain", [ended](StreamWriter& w) -> Status {
      std::string piece(16u << 10, 'e');
      // A failed `Write` is the sole way out, and it returns at once, so the promise is set no
      // more than once.
      for (;;) {
        if (auto st = w.Write(piece); !st) {
          ended->set_value(st);
          return st;
        }
      }
    });
  });
  // Port 0 lets the kernel pick a free port, and the one chosen is returned. Tests can then run
  // side by side without agreeing on numbers.
  auto tls_port = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/cert.pem", dir.path + "/key.pem");
  ASSERT_TRUE(tls_port.has_value()) << tls_port.error().msg;
  ts.Start();
  std::string want(kTotal, '\0');
  for (uint64_t i = 0; i < kTotal; ++i) want[i] = PatternAt(i);

  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "Content-Length" : "chunked");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // a small window: the server's socket fills while it writes
    // Set before `connect`, because the size of the receive buffer shapes the window that is
    // offered during the TCP handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(ts.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{30, 0};
    // If the reply stalls for 30 seconds `recv` fails and the loop ends, so a lost hand-over shows
    // as a short body and not as a test that hangs.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(testing::SendAll(fd, "GET /pattern?n=" + std::to_string(kTotal) + (fixed ? "&fixed=1" : "") +
                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string raw;
    char buf[1024];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
    close(fd);
    ASSERT_EQ(StatusOf(raw), 200) << raw.substr(0, 200);
    std::string body = fixed ? BodyOf(raw) : Unchunk(BodyOf(raw));
    EXPECT_EQ(body.size(), kTotal);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 4 MiB strings.
    EXPECT_TRUE(body == want);
  }

  auto raw = TlsExchange(*tls_port, "GET /pattern?n=1048576 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(StatusOf(raw), 200) << raw.substr(0, 200);
  // The pattern does not depend on the total, so the first MiB of `want` is also the right body
  // for the shorter request.
  EXPECT_TRUE(Unchunk(BodyOf(raw)) == want.substr(0, 1u << 20));

  int fd = testing::Dial(ts.port);
  ASSERT_TRUE(testing::SendAll(fd, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  char head[256];
  // Waits for the first bytes, so the producer is known to be writing when the client goes away.
  // The next writes then fail and end it.
  ASSERT_GT(recv(fd, head, sizeof head, 0), 0);
  close(fd);
  auto f = ended->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(f.get().has_value());
}

// Buffered replies of every size around the TLS record and the socket's first
// write arrive whole, in the clear and over TLS.
TEST(Server, BufferedRepliesArriveWholeOverPlainAndTls) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCert(dir.path));
  TestServer ts;
  ts.app->GET("/big", [](Context& c) {
    size_t n = std::strtoul(c.Query("n").c_str(), nullptr, 10);
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = PatternAt(i);
    c.Data(200, "application/octet-stream", std::move(body));
  });
  auto tls_port = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/cert.pem", dir.path + "/key.pem");
  ASSERT_TRUE(tls_port.has_value()) << tls_port.error().msg;
  ts.Start();
  // A TLS record carries at most 16384 bytes of data. A body of 16000 fits into one, 17000 does
  // not, 40000 needs at least three, and 2000000 is large enough to need many writes.
  for (size_t n : {size_t(10), size_t(16000), size_t(17000), size_t(40000), size_t(2000000)}) {
    std::string want(n, '\0');
    for (size_t i = 0; i < n; ++i) want[i] = PatternAt(i);
    const std::string req = "GET /big?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(BodyOf(RawExchange(ts.port, req)) == want) << n;
    EXPECT_TRUE(BodyOf(TlsExchange(*tls_port, req)) == want) << n << " over TLS";
  }
}

TEST(Server, TLSListenerServesTheSameApplication) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCert(dir.path));
  TestServer ts;
  ts.app->GET("/who", [](Context& c) { c.JSON(200, {{"tls", c.IsTLS()}, {"tunnelled", c.IsTunnelled()}}); });
  auto tls_port = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/cert.pem", dir.path + "/key.pem");
  ASSERT_TRUE(tls_port.has_value()) << tls_port.error().msg;
  // The mark belongs to the listener, so the same handler reports `tunnelled` according to the
  // port a connection came in on. All three ports serve one application.
  auto tunnel_port = ts.server->Listen("127.0.0.1", 0, {.mark_tunnelled = true});
  ASSERT_TRUE(tunnel_port.has_value());
  ts.Start();

  auto raw = TlsExchange(*tls_port, "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(StatusOf(raw), 200) << raw;
  EXPECT_EQ(nlohmann::json::parse(BodyOf(raw)), nlohmann::json({{"tls", true}, {"tunnelled", false}}));
  raw = RawExchange(ts.port, "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(BodyOf(raw)), nlohmann::json({{"tls", false}, {"tunnelled", false}}));
  raw = RawExchange(*tunnel_port, "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(BodyOf(raw))["tunnelled"], true);
  // Plain HTTP on the TLS port is refused without harming the server.
  EXPECT_EQ(StatusOf(RawExchange(*tls_port, "GET /who HTTP/1.1\r\n\r\n")), 0);
  EXPECT_EQ(StatusOf(TlsExchange(*tls_port, "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  // Missing key files are an error, not a crash.
  EXPECT_FALSE(ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/none.pem", dir.path + "/key.pem").has_value());
}

// Whether a TLS handshake with these client limits completes; the version and suite
// the server chose land in `chosen`.
bool TlsHandshakes(int port, int version, const char* tls12_ciphers, std::string* chosen = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Setting the minimum and the maximum to the same value pins the handshake to one version, so a
  // refusal cannot be hidden by a fallback to another.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // This list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately and are not
  // affected by it.
  if (tls12_ciphers) SSL_CTX_set_cipher_list(ctx, tls12_ciphers);
  int fd = testing::Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  // Gives text such as "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256". After a failed handshake `chosen`
  // keeps what it held before.
  if (ok && chosen) *chosen = fmt::format("{} {}", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// For each refused case the client offers nothing but suites the server must not accept, so the
// two have none in common and the handshake fails. The default cases offer many suites, and there
// the server's choice is what counts.
TEST(Server, TLS12OffersOnlyForwardSecretAeadSuites) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCert(dir.path));
  TestServer ts;
  ts.app->GET("/v", [](Context& c) { c.String(200, "v"); });
  auto tls_port = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/cert.pem", dir.path + "/key.pem");
  ASSERT_TRUE(tls_port.has_value()) << tls_port.error().msg;
  ts.Start();
  struct Case {
    const char* name;
    int version;
    const char* ciphers;  // TLS 1.2 suites the client offers; null: its defaults
    bool accepted;
  } cases[] = {
      {"static RSA with AES-GCM", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
      {"static RSA with CBC and SHA-1", TLS1_2_VERSION, "AES128-SHA:AES256-SHA", false},
      {"ECDHE with CBC and SHA-1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", false},
      {"ECDHE with CBC and SHA-256", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false},
      {"ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE with ChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 defaults", TLS1_2_VERSION, nullptr, true},
      {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
  };
  for (const auto& c : cases) {
    std::string chosen;
    EXPECT_EQ(TlsHandshakes(*tls_port, c.version, c.ciphers, &chosen), c.accepted) << c.name << ": " << chosen;
    // TLS 1.3 suite names leave out the key exchange, as in TLS_AES_256_GCM_SHA384, so looking for
    // "ECDHE" makes sense for TLS 1.2 alone.
    if (c.accepted && c.version == TLS1_2_VERSION) {
      EXPECT_TRUE(chosen.find("ECDHE") != std::string::npos &&
                  (chosen.find("GCM") != std::string::npos || chosen.find("CHACHA20") != std::string::npos))
          << c.name << ": " << chosen;
    }
  }
}

TEST(Server, BlockedHandlersDoNotStallOtherRequests) {
  // One handler thread only: when it is held by a long handler, the pool must grow.
  ServerOptions opts;
  opts.handler_threads = 1;
  TestServer ts(std::make_shared<App>(), opts);
  std::promise<void> release;
  // A shared future, because three handlers wait on the same release; a plain one can be consumed
  // by a single waiter.
  auto released = release.get_future().share();
  ts.app->GET("/block", [released](Context& c) {
    // The wait is capped so that a test which stops early cannot leave handler threads blocked for
    // good.
    released.wait_for(std::chrono::seconds(10));
    c.String(200, "unblocked");
  });
  ts.app->GET("/quick", [](Context& c) { c.String(200, "quick"); });
  // Answers whether it ran on one of this server's own I/O threads.
  ts.app->Root().HandleNonBlocking("GET", "/nb", [&ts](Context& c) {
    c.String(200, ts.server->OnIoThread() ? "this server's I/O thread" : "another thread");
  });
  ts.app->Root().HandleNonBlocking("GET", "/nb-stream", [](Context& c) {
    c.Stream(200, "text/plain", [](StreamWriter& w) { return w.Write("streamed"); });
  });
  ts.Start();

  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < 3; ++i)
    blocked.push_back(std::async(std::launch::async, [&] {
      return RawExchange(ts.port, "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }));
  // Gives the three blocking requests time to reach their handlers before the quick one is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(BodyOf(RawExchange(ts.port, "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "quick");
  // The blocked handlers hold on for up to 10 seconds, so a quick request queued behind them would
  // take far longer than 2.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Non-blocking routes answer from this server's I/O threads; their streams still work.
  EXPECT_EQ(BodyOf(RawExchange(ts.port, "GET /nb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "this server's I/O thread");
  auto st = RawExchange(ts.port, "GET /nb-stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Searched for rather than compared, since a stream without a length arrives with its chunk
  // framing around the text.
  EXPECT_NE(BodyOf(st).find("streamed"), std::string::npos) << st;
  // Must come before the futures are collected; otherwise each `get` would sit out the handlers'
  // 10-second cap.
  release.set_value();
  for (auto& b : blocked) EXPECT_EQ(BodyOf(b.get()), "unblocked");
}

// Threads of this process now.
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // Linux reports the count on a line starting with "Threads:". That prefix is 8 characters long,
  // and `atoi` skips the blanks after it. If the file or the line is absent the result is -1.
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

TEST(Server, ManyIdleConnectionsCostNoThreadsAndReloadSwapsTheApplication) {
  TestServer ts;
  ts.app->GET("/v", [](Context& c) { c.String(200, "one"); });
  ts.Start();
  // Taken after the start, so the server's own threads are already in the figure and the later
  // comparison shows what the connections add.
  int before = ThreadCount();
  std::vector<int> fds;
  // Both ends of each connection live in this process, so the loop takes about 4000 descriptors,
  // and the limit on open files has to allow that.
  for (int i = 0; i < 2000; ++i) {
    int fd = testing::Dial(ts.port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Half of them have served a request and wait idle in keep-alive.
  char buf[512];
  for (size_t i = 0; i < fds.size(); i += 2) {
    ASSERT_TRUE(testing::SendAll(fds[i], "GET /v HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_GT(recv(fds[i], buf, sizeof buf, 0), 0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kernel completes a connection before the server accepts it, so the count may trail behind
  // the client's view for a moment and is polled up to a deadline.
  while (ts.server->OpenConnections() < fds.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ts.server->OpenConnections(), fds.size());
  EXPECT_LE(ThreadCount(), before + 4);

  // A reload: new requests go to the new application.
  auto next = std::make_shared<App>();
  next->GET("/v", [](Context& c) { c.String(200, "two"); });
  ts.server->SetApp(next);
  // `fds[0]` was opened and served under the old application. Getting "two" on it shows that the
  // application is chosen for each request, not for each connection.
  ASSERT_TRUE(testing::SendAll(fds[0], "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyOf(testing::ReadToClose(fds[0])), "two");
  for (int fd : fds) close(fd);
}

// Connections that wait in the listener's queue when the server starts taking them
// (a client opening many at once) are all taken, more than one wake-up's batch of
// them, each once, and spread over every lane as single ones are.
TEST(Server, ABurstOfQueuedConnectionsIsTakenWholeOverEveryLane) {
  // Four I/O threads, the number of lanes the burst has to reach in the check near the end.
  TestServer ts(std::make_shared<App>(), ServerOptions{.io_threads = 4});
  std::mutex mu;
  std::set<std::thread::id> lanes;
  std::atomic<int> served{0};
  ts.app->GET("/t", [&](Context& c) {
    {
      std::lock_guard lk(mu);
      lanes.insert(std::this_thread::get_id());
    }
    // `fetch_add` returns the value before the increment, so the 150 replies carry the numbers 0
    // to 149, each once, and the set of bodies can reveal a duplicate.
    c.String(200, std::to_string(served.fetch_add(1)));
  });
  // Listening before the start lets clients connect while nothing accepts them yet.
  auto p = ts.server->Listen("127.0.0.1", 0);
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  // Queued by the kernel, request bytes included, before the first accept.
  constexpr int kConns = 150;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = testing::Dial(*p);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(testing::SendAll(fd, "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    fds.push_back(fd);
  }
  ts.server->Start();
  std::set<std::string> bodies;
  for (int fd : fds) {
    auto raw = testing::ReadToClose(fd);
    EXPECT_EQ(StatusOf(raw), 200) << raw;
    bodies.insert(BodyOf(raw));
    close(fd);
  }
  EXPECT_EQ(bodies.size(), size_t(kConns));  // one request each, none served twice
  // Has to be checked before the extra request at the end, which raises the count to 151.
  EXPECT_EQ(served.load(), kConns);
  EXPECT_GE(lanes.size(), 4u);  // a lane handed to a standby thread counts twice
  // The listener goes on taking connections one at a time after the burst.
  auto raw = RawExchange(*p, "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 200);
}

TEST(Server, GracefulShutdownFinishesInFlightRequests) {
  TestServer ts;
  // Tells the test that the slow handler is running. A second request to `/slow` would set the
  // promise again and throw, so the test sends just one.
  std::promise<void> entered;
  ts.app->GET("/slow", [&](Context& c) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    c.String(200, "done");
  });
  ts.app->GET("/fast", [](Context& c) { c.String(200, "fast"); });
  ts.Start();

  // An idle keep-alive connection.
  int idle = testing::Dial(ts.port);
  ASSERT_TRUE(testing::SendAll(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[512];
  ASSERT_GT(recv(idle, buf, sizeof buf, 0), 0);

  auto slow = std::async(std::launch::async, [&] {
    return RawExchange(ts.port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");  // keep-alive requested
  });
  // Shutting down before the handler has begun would test a different case: a request not yet
  // taken up, where this one is about work in progress.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  ts.server->Shutdown(std::chrono::seconds(5));
  auto took = std::chrono::steady_clock::now() - t0;
  // The slow request needs about 0.8 seconds. Staying under 4 shows that shutdown returns when the
  // work is done and does not sit out its 5-second deadline, nor wait for the idle connection.
  EXPECT_LT(took, std::chrono::seconds(4));

  auto raw = slow.get();
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_EQ(BodyOf(raw), "done");
  // The client did not ask for a close, so this field comes from the server, which tells it not to
  // send more on this connection.
  EXPECT_NE(HeadOf(raw).find("Connection: close"), std::string::npos);
  EXPECT_EQ(recv(idle, buf, sizeof buf, 0), 0);  // the idle connection was closed
  close(idle);
  EXPECT_EQ(testing::Dial(ts.port), -1);  // no longer accepting
}

TEST(Server, ShutdownDeadlineCutsStuckRequests) {
  TestServer ts;
  ts.app->GET("/stream-forever", [](Context& c) {
    c.Stream(200, "text/plain", [](StreamWriter& w) -> Status {
      // Never finishes by itself: it writes a byte every 20 ms until `Write` reports an error, so
      // the request outlasts any grace period and has to be cut.
      for (;;) {
        if (auto st = w.Write("x"); !st) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  });
  ts.Start();
  int fd = testing::Dial(ts.port);
  ASSERT_TRUE(testing::SendAll(fd, "GET /stream-forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[256];
  ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  ts.server->Shutdown(std::chrono::milliseconds(300));
  // The margin over the 300 ms deadline leaves room for a slow machine, yet a shutdown that waited
  // for the producer would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Checked right after the return: by then the cut connection must already be gone from the
  // count, without any polling.
  EXPECT_EQ(ts.server->OpenConnections(), 0u);
  close(fd);
}

}  // namespace
}  // namespace tvl::web
