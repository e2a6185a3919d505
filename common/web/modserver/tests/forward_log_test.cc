// The access line and the metrics of a request answered after its handler returned
// (a forward, a file, a streamed body): written when the reply has ended, with the
// status the client got, the body bytes sent and the time up to then; a failed
// forward, a client that leaves and a stream cut short included.
#include <condition_variable>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/web/app.h"
#include "common/web/modserver/tests/helpers.h"
#include "common/web/proxy.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
using namespace testing;
using web::testing::BodyOf;
using web::testing::StatusOf;
namespace fs = std::filesystem;

// Forwards to its "upstream" ("http://host:port") with its "header_timeout_ms".
struct TimedForward : Handler {
  std::string upstream;
  ProxyOptions opts;
  Status Provision(const json& s, ProvisionContext&) override {
    upstream = s.value("upstream", "");
    opts.header_timeout = std::chrono::milliseconds(s.value("header_timeout_ms", 60000));
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    ProxyOptions o = opts;
    o.target = ex.Target();
    if (auto st = ReverseProxy(ex.ctx, upstream, o); !st) ex.ctx.Empty(502);
    return Outcome::kAnswered;
  }
};

// Streams "aa", "bbb", "cccc"; with "cut", "first" and then fails.
struct TestStream : Handler {
  bool cut = false;
  Status Provision(const json& s, ProvisionContext&) override {
    cut = s.value("cut", false);
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    ex.ctx.Stream(200, "text/plain", [cut = cut](StreamWriter& w) -> Status {
      if (cut) {
        if (auto st = w.Write("first"); !st) return st;
        return Err("the source went away");
      }
      for (std::string_view piece : {"aa", "bbb", "cccc"})
        if (auto st = w.Write(piece); !st) return st;
      return Ok();
    });
    return Outcome::kAnswered;
  }
};

// A chunked body's data ("" when it is cut short).
std::string Dechunked(const std::string& b) {
  std::string out;
  return web::testing::Dechunk(b, out) ? out : std::string();
}

constexpr auto kSlow = std::chrono::milliseconds(300);
constexpr size_t kFileSize = 300000;

struct ForwardLogTest : ::testing::Test {
  Registry reg;
  TempDir dir;
  fs::path log = dir.path / "access.log";
  int port = FreePort(), admin = FreePort();
  Gate gate;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<web::testing::TestServer> up;
  std::unique_ptr<ModServer> srv;

  void SetUp() override {
    RegisterStandardModules(reg);
    reg.Handler("http.handlers.timed_forward", New<TimedForward>);
    reg.Handler("http.handlers.test_stream", New<TestStream>);
    fs::create_directories(dir.path / "share");
    std::ofstream(dir.path / "share" / "big.bin") << std::string(kFileSize, 'f');
    app->Root().GET("/slow", {[](Context& c) {
      std::this_thread::sleep_for(kSlow);
      c.String(201, "slow body");
    }});
    app->Root().GET("/chunked", {[](Context& c) {
      c.Stream(200, "text/plain", [](StreamWriter& w) -> Status {
        for (std::string_view piece : {"aa", "bbb", "cccc"})
          if (auto st = w.Write(piece); !st) return st;
        return Ok();
      });
    }});
    // Sends "first" and waits for the gate before it ends the body.
    app->Root().GET("/part", {[this](Context& c) {
      c.Stream(200, "text/plain", [this](StreamWriter& w) -> Status {
        if (auto st = w.Write("first"); !st) return st;
        gate.Pass();
        return w.Write("rest");
      });
    }});
    // Answers once the gate opens.
    app->Root().GET("/held", {[this](Context& c) {
      gate.Pass();
      c.String(200, "late");
    }});
    up = std::make_unique<web::testing::TestServer>(app);
    up->Start();
    std::string dial = "127.0.0.1:" + std::to_string(up->port);
    json routes = json::array({
        {{"match", {{{"path", {"/timed/*"}}}}},
         {"handle",
          {{{"handler", "rewrite"}, {"strip_path_prefix", "/timed"}},
           {{"handler", "timed_forward"}, {"upstream", "http://" + dial}, {"header_timeout_ms", 200}}}}},
        {{"match", {{{"path", {"/down/*"}}}}},
         {"handle",
          {{{"handler", "reverse_proxy"},
            {"upstreams", {{{"dial", "127.0.0.1:" + std::to_string(FreePort())}}}}}}}},
        {{"match", {{{"path", {"/own"}}}}}, {"handle", {Static("own reply", 202)}}},
        {{"match", {{{"path", {"/files/*"}}}}},
         {"handle",
          {{{"handler", "rewrite"}, {"strip_path_prefix", "/files"}},
           {{"handler", "file_server"}, {"root", (dir.path / "share").string()}}}}},
        {{"match", {{{"path", {"/streamed"}}}}}, {"handle", {{{"handler", "test_stream"}}}}},
        {{"match", {{{"path", {"/streamed/cut"}}}}}, {"handle", {{{"handler", "test_stream"}, {"cut", true}}}}},
        {{"handle", {{{"handler", "reverse_proxy"}, {"upstreams", {{{"dial", dial}}}}}}}},
    });
    json c = OneServer(port, admin, routes);
    c["logs"] = {{"default", {{"file", log.string()}}}};
    c["servers"]["srv0"]["access_log"] = {{"log", "default"}};
    srv = std::make_unique<ModServer>(reg);
    ASSERT_TRUE(srv->Load(c));
  }
  void TearDown() override {
    gate.Open();
    srv->Stop();
    up->server->Shutdown();
  }

  // The logged line of `uri`, once the log holds it (null after 20 s without).
  json LineOf(const std::string& uri) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      std::istringstream in(ReadFile(log));
      for (std::string l; std::getline(in, l);) {
        json j = json::parse(l, nullptr, false);
        if (j.is_object() && j["request"]["uri"] == uri) return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return nullptr;
  }
  // The metrics' count and sum of one handler, method and code.
  std::pair<int, double> Observed(const std::string& handler, const std::string& code,
                                  const std::string& method = "GET") {
    std::string text = BodyOf(Get(admin, "/metrics"));
    std::string labels =
        fmt::format("{{server=\"srv0\",handler=\"{}\",method=\"{}\",code=\"{}\"}} ", handler, method, code);
    auto number = [&](const std::string& name) -> std::string {
      auto at = text.find(name + labels);
      if (at == std::string::npos) return "";
      at += name.size() + labels.size();
      return text.substr(at, text.find('\n', at) - at);
    };
    std::string count = number("tvl_http_request_duration_seconds_count");
    std::string sum = number("tvl_http_request_duration_seconds_sum");
    if (count.empty() || sum.empty()) return {0, 0};
    return {std::stoi(count), std::stod(sum)};
  }
};

TEST_F(ForwardLogTest, AForwardsLineCarriesWhatTheClientGotWhenItsReplyEnded) {
  const double slow = std::chrono::duration<double>(kSlow).count();
  struct Case {
    std::string what, target;
    int status;
    std::string body;  // as the client read it, a chunked one's data
    bool chunked;
    size_t size;       // the body's bytes, without framing
    double at_least;   // seconds the line's duration takes at least
    std::string handler;
  };
  const std::vector<Case> cases = {
      {"a forward that waits on its upstream", "/slow", 201, "slow body", false, 9, slow, "reverse_proxy"},
      {"a chunked reply", "/chunked", 200, "aabbbcccc", true, 9, 0, "reverse_proxy"},
      {"an upstream that cannot be reached", "/down/x", 502, "", false, 0, 0, "reverse_proxy"},
      {"an upstream that does not answer in time", "/timed/held", 504, "", false, 0, 0.2, "timed_forward"},
      {"a reply answered at once", "/own", 202, "own reply", false, 9, 0, "static_response"},
  };
  for (const auto& k : cases) {
    std::string r = Get(port, k.target);
    EXPECT_EQ(StatusOf(r), k.status) << k.what << "\n" << r;
    EXPECT_EQ(k.chunked ? Dechunked(BodyOf(r)) : BodyOf(r), k.body) << k.what;
    json line = LineOf(k.target);
    ASSERT_TRUE(line.is_object()) << k.what << ": no line\n" << ReadFile(log);
    EXPECT_EQ(line["status"], k.status) << k.what;
    EXPECT_EQ(line["size"], k.size) << k.what;
    EXPECT_GE(line["duration"].get<double>(), k.at_least) << k.what;
    auto [count, sum] = Observed(k.handler, std::to_string(k.status));
    EXPECT_EQ(count, 1) << k.what;
    EXPECT_GE(sum, k.at_least) << k.what;
  }
  gate.Open();
  // Nothing was counted under the status a forward has before its reply.
  EXPECT_EQ(Observed("reverse_proxy", "404").first, 0);
  EXPECT_EQ(Observed("timed_forward", "404").first, 0);
}

// A client that leaves while its forward runs: the line holds what it got by then,
// and a status of 0 when no byte of a reply went out.
TEST_F(ForwardLogTest, AClientThatLeavesDuringAForwardIsLoggedWithWhatItGot) {
  struct Case {
    std::string what, target;
    std::string seen;  // read before leaving ("" = leave at once)
    int status;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"before the reply's head", "/held?leave=1", "", 0, 0},
      {"in the reply's body", "/part?leave=2", "first", 200, 5},
  };
  int held = 0;
  for (const auto& k : cases) {
    int fd = web::testing::Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web::testing::SendAll(fd, "GET " + k.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(gate.WaitEntered(++held)) << k.what << ": the upstream was not reached";
    std::string got;
    char buf[4096];
    while (!k.seen.empty() && got.find(k.seen) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ASSERT_NE(got.find(k.seen), std::string::npos) << k.what << ": " << got;
    ::close(fd);
    json line = LineOf(k.target);
    ASSERT_TRUE(line.is_object()) << k.what << ": no line\n" << ReadFile(log);
    EXPECT_EQ(line["status"], k.status) << k.what;
    EXPECT_EQ(line["size"], k.size) << k.what;
    EXPECT_EQ(Observed("reverse_proxy", std::to_string(k.status)).first, 1) << k.what;
  }
}

// A file and a streamed body are logged when their last byte went out, over HTTP/1.1
// and HTTP/2: a range, a head, a range the file cannot serve (answered by a plain
// reply instead), a stream cut short.
TEST_F(ForwardLogTest, FileAndStreamedRepliesAreLoggedWithWhatWentOut) {
  struct Case {
    std::string what, method, target, extra;
    bool h2;
    int status;
    size_t size;
    std::string handler;
  };
  const std::vector<Case> cases = {
      {"a file", "GET", "/files/big.bin?n=1", "", false, 200, kFileSize, "file_server"},
      {"a range of a file", "GET", "/files/big.bin?n=2", "Range: bytes=10-19\r\n", false, 206, 10, "file_server"},
      {"a file's head", "HEAD", "/files/big.bin?n=3", "", false, 200, 0, "file_server"},
      {"a range past the file's end", "GET", "/files/big.bin?n=4", "Range: bytes=900000-\r\n", false, 416, 0,
       "file_server"},
      {"a streamed body", "GET", "/streamed?n=5", "", false, 200, 9, "test_stream"},
      {"a stream cut short", "GET", "/streamed/cut?n=6", "", false, 200, 5, "test_stream"},
      {"a file over HTTP/2", "GET", "/files/big.bin?n=7", "", true, 200, kFileSize, "file_server"},
      {"a streamed body over HTTP/2", "GET", "/streamed?n=8", "", true, 200, 9, "test_stream"},
  };
  std::map<std::tuple<std::string, std::string, std::string>, int> counted;
  for (const auto& k : cases) {
    if (k.h2) {
      auto r = sutils::RunCmdWithRes(sutils::WithTimeout(
          sutils::Cmd("curl", {"-sS", "--max-time", "20", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                               "%{http_version} %{http_code} %{size_download}",
                               "http://127.0.0.1:" + std::to_string(port) + k.target}),
          std::chrono::seconds(30)));
      EXPECT_EQ(r.out, fmt::format("2 {} {}", k.status, k.size)) << k.what << ": " << r.err;
    } else {
      std::string r = Get(port, k.target, k.method, k.extra);
      EXPECT_EQ(StatusOf(r), k.status) << k.what << "\n" << r.substr(0, 400);
    }
    json line = LineOf(k.target);
    ASSERT_TRUE(line.is_object()) << k.what << ": no line\n" << ReadFile(log);
    EXPECT_EQ(line["status"], k.status) << k.what;
    EXPECT_EQ(line["size"], k.size) << k.what;
    ++counted[{k.handler, std::to_string(k.status), k.method}];
  }
  for (const auto& [key, n] : counted) {
    const auto& [handler, code, method] = key;
    EXPECT_EQ(Observed(handler, code, method).first, n) << handler << " " << method << " " << code;
  }
}

// Requests one after another on one connection, forwards and own replies mixed: a
// line each, in the order they were sent.
TEST_F(ForwardLogTest, LinesOfOneConnectionKeepItsOrder) {
  int fd = web::testing::Dial(port);
  ASSERT_GE(fd, 0);
  const std::vector<std::string> targets = {"/chunked?n=0", "/own?n=1", "/slow?n=2", "/own?n=3", "/down/x?n=4",
                                            "/chunked?n=5"};
  std::string req;
  for (const auto& t : targets) req += "GET " + t + " HTTP/1.1\r\nHost: h\r\n\r\n";
  req += "GET /own?n=last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(web::testing::SendAll(fd, req));  // pipelined
  std::string all = web::testing::ReadToClose(fd);
  ::close(fd);
  ASSERT_TRUE(LineOf("/own?n=last").is_object()) << all;
  std::vector<std::string> logged;
  std::istringstream in(ReadFile(log));
  for (std::string l; std::getline(in, l);) logged.push_back(json::parse(l)["request"]["uri"]);
  std::vector<std::string> want = targets;
  want.push_back("/own?n=last");
  EXPECT_EQ(logged, want);
}

}  // namespace
}  // namespace tvl::web::modserver
