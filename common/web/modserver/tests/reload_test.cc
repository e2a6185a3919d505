// Hot reload: the admin endpoint's load, no request failing while configurations
// switch under a client loop, and the exported metrics (also counted from many
// threads at once).
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/web/client.h"
#include "common/web/modserver/metrics.h"
#include "common/web/modserver/tests/helpers.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
using namespace testing;
using web::testing::BodyOf;
using web::testing::StatusOf;
namespace fs = std::filesystem;

// Sends one raw request, so a test controls the exact header lines. Pass headers as whole lines
// each ending in CRLF, or as an empty string, because Content-Length follows them directly. The
// length comes from body.size(), so even a body of broken JSON travels in a well-formed request.
std::string Post(int port, const std::string& path, const std::string& body, const std::string& headers) {
  return web::testing::RawExchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n" + body);
}

// Each test gets fresh ports, a fresh directory and a server with nothing loaded. Members are
// destroyed in reverse order, so srv goes before the directory and the registry it was built from;
// keep it declared after them.
struct ReloadTest : ::testing::Test {
  Registry reg;
  TempDir dir;
  std::unique_ptr<ModServer> srv;
  int port = FreePort(), admin = FreePort();
  // Modules are registered before the server is built on the registry. Loading is left to each
  // test, as their configurations differ.
  void SetUp() override {
    RegisterStandardModules(reg);
    srv = std::make_unique<ModServer>(reg);
  }
};

TEST_F(ReloadTest, AdminEndpointLoadsAndRefusesForeignCallers) {
  json c1 = OneServer(port, admin, json::array({{{"handle", {Static("one")}}}}));
  // Storage goes into the temporary directory, where the end of the test looks for the saved
  // configuration.
  c1["storage"] = {{"root", (dir.path / "storage").string()}};
  ASSERT_TRUE(srv->Load(c1));
  EXPECT_EQ(srv->AdminPort(), admin);
  json c2 = c1;
  // c2 differs from c1 only in the reply text, so a GET of / tells which configuration is live.
  c2["servers"]["srv0"]["routes"][0]["handle"][0]["body"] = "two";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    std::string what, headers, body;
    int status;
  };
  // The first two cases carry the valid c2 and differ only in their headers, so a wrongly accepted
  // load would show up as "two". The last is well-formed JSON that names an unknown handler, so it
  // has to be refused at a later step than the truncated "{".
  const std::vector<Case> refused = {
      {"no JSON type", "Content-Type: text/plain\r\n", c2.dump(), 415},
      {"foreign origin", json_type + "Origin: http://evil.example\r\n", c2.dump(), 403},
      {"bad body", json_type, "{", 400},
      {"bad module", json_type, OneServer(port, admin, json::array({{{"handle", {{{"handler", "x"}}}}}})).dump(), 400},
  };
  for (const auto& c : refused) {
    std::string r = Post(admin, "/load", c.body, c.headers);
    EXPECT_EQ(StatusOf(r), c.status) << c.what << "\n" << r;
    // Checked after every refusal: the old configuration must still be serving.
    EXPECT_EQ(BodyOf(Get(port, "/")), "one") << c.what;
  }
  // A rebinding attack names a foreign host.
  EXPECT_EQ(StatusOf(web::testing::RawExchange(admin, "GET /config/ HTTP/1.1\r\nHost: evil.example\r\n"
                                                      "Connection: close\r\n\r\n")),
            403);

  std::string r = Post(admin, "/load", c2.dump(), json_type);
  ASSERT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(Get(port, "/")), "two");
  // Both sides are compared as parsed JSON, so spacing and key order don't matter.
  EXPECT_EQ(json::parse(BodyOf(Get(admin, "/config/"))), c2);
  // The saved configuration is private and whole.
  fs::path saved = dir.path / "storage" / kAutosaveName;
  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat st{};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(ReadFile(saved)), c2);
  for (const auto& e : fs::directory_iterator(dir.path / "storage"))
    EXPECT_EQ(e.path().filename(), kAutosaveName) << "left-over temporary file";
}

TEST_F(ReloadTest, NoRequestFailsWhileConfigurationsSwitch) {
  // Three kinds of route under load: a fixed reply, a proxied upstream and a file.
  auto app = std::make_shared<App>();
  app->GET("/hello", [](Context& c) { c.String(200, "upstream"); });
  web::testing::TestServer up(app);
  up.Start();
  fs::create_directories(dir.path / "www");
  std::ofstream(dir.path / "www/f.txt") << "file";
  auto config = [&](int n) {
    return OneServer(
        port, admin,
        json::array({
            {{"match", {{{"path", {"/app/*"}}}}},
             {"handle",
              {{{"handler", "reverse_proxy"},
                {"upstreams", {{{"dial", "127.0.0.1:" + std::to_string(up.port)}}}},
                {"strip_path_prefix", "/app"}}}}},
            {{"match", {{{"path", {"/files/*"}}}}},
             {"handle",
              {{{"handler", "rewrite"}, {"strip_path_prefix", "/files"}},
               {{"handler", "file_server"}, {"root", (dir.path / "www").string()}}}}},
            {{"handle", {Static("core " + std::to_string(n))}}},
        }));
  };
  // The first load comes before any client starts, so a refused connection later counts as a real
  // failure.
  ASSERT_TRUE(srv->Load(config(0)));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, done{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      web::Client client;
      const std::string paths[] = {"/core", "/app/hello", "/files/f.txt"};
      // The count bounds the work at 2000 requests a thread; stop ends it sooner once the loads
      // are done.
      for (int i = 0; i < 2000 && !stop; ++i) {
        // The offset t spreads the threads over the routes. Thread 1 starts with /app/hello, then
        // /files/f.txt, then /core.
        const std::string& p = paths[(i + t) % 3];
        web::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + p;
        auto r = client.Do(req);
        std::string body;
        // A body that breaks off becomes an empty string, which matches none of the expected
        // bodies and so counts as a failure.
        if (r) body = (*r)->ReadAll().value_or("");
        // For /core only the prefix is compared, since a request during a switch may rightly be
        // answered by the old or the new number.
        bool ok = r && (*r)->Status() == 200 &&
                  (p == "/core" ? body.starts_with("core ") : p == "/app/hello" ? body == "upstream" : body == "file");
        if (!ok) {
          std::lock_guard lk(mu);
          // The old value of failures is 0 just once, so only the first failure is kept. The lock
          // covers the string; the main thread reads it after the joins.
          if (failures++ == 0) first_failure = p + ": " + (r ? std::to_string((*r)->Status()) + " " + body : r.error().msg);
        }
        ++done;
      }
    });
  }
  // Loads alternate while the clients run, half of them through the admin endpoint.
  web::Client admin_client;
  int loads = 0;
  std::string load_error;
  for (int n = 1; n <= 30 && load_error.empty(); ++n) {
    // Odd n loads by a direct call, even n through the admin endpoint, 15 each. The first error
    // ends the loop.
    if (n % 2) {
      if (auto st = srv->Load(config(n)); !st) load_error = st.error().msg;
    } else {
      auto r = admin_client.PostJSON("http://127.0.0.1:" + std::to_string(admin) + "/load", config(n));
      if (!r || r->status != 200) load_error = r ? r->body.dump() : r.error().msg;
    }
    if (load_error.empty()) ++loads;
    // The pause lets client requests run on each configuration before the next replaces it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(loads, 30) << load_error;
  // Guards against an empty pass, where no failures are seen because hardly any requests ran.
  EXPECT_GT(done.load(), 100);
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // The last load, n = 30, went through the admin endpoint and must be the one left serving.
  EXPECT_EQ(BodyOf(Get(port, "/core")), "core 30");
}

TEST_F(ReloadTest, MetricsAreValidPrometheusText) {
  json c = OneServer(port, admin, json::array({{{"match", {{{"path", {"/a"}}}}}, {"handle", {Static("a")}}},
                                               {{"handle", {Static("x\"y", 418)}}}}));
  c["servers"]["srv0"]["metrics"] = {{"in_flight", "tvl_http_requests_in_flight"},
                                     {"duration", "tvl_http_request_duration_seconds"}};
  ASSERT_TRUE(srv->Load(c));
  // Two GETs of /a give 200 and one of /b falls through to the 418 route, hence the count of 2
  // below. The DELETE adds a second method under 418.
  for (const char* p : {"/a", "/b", "/a"}) Get(port, p);
  Get(port, "/c", "DELETE");
  std::string text = BodyOf(Get(admin, "/metrics"));
  EXPECT_NE(text.find("tvl_http_request_duration_seconds_count{server=\"srv0\",handler=\"static_response\","
                      "method=\"GET\",code=\"200\"} 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("code=\"418\""), std::string::npos) << text;
  EXPECT_NE(text.find("tvl_http_requests_in_flight{server=\"srv0\",handler=\"static_response\"} 0"),
            std::string::npos)
      << text;
  fs::path f = dir.path / "metrics.txt";
  std::ofstream(f) << text;
  // promtool must be on the PATH. Its output, errors included, goes to a file so that a failure
  // can show it.
  std::string cmd = "promtool check metrics < " + f.string() + " > " + (dir.path / "out.txt").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  // WEXITSTATUS means something only when WIFEXITED holds, so that is tested first.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << ReadFile(dir.path / "out.txt") << "\n" << text;
}

// Threads that enter, observe and leave at once, each on series of its own and on a
// shared one: every count whole, the gauges back at 0, the series in label order.
TEST(Metrics, CountsEveryRequestFromManyThreads) {
  Metrics m;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&m, t] {
      // Four of the eight threads share h0 and four share h1, so each of these series ends at 4 x
      // 2000 = 8000.
      const std::string own = "h" + std::to_string(t % 2);
      for (int i = 0; i < kEach; ++i) {
        m.Enter("srv0", own);
        m.Enter("srv0", "shared");
        m.Observe("srv0", own, "GET", 200, 0.001);
        // GET with 404 needs i odd and divisible by 3: 3, 9, up to 1995, which is 333 a thread.
        // The other 667 GETs are 200, making 5336 over eight threads.
        m.Observe("srv0", "shared", i % 2 ? "GET" : "PUT", i % 3 ? 200 : 404, 20);  // above every bucket
        m.Leave("srv0", "shared");
        m.Leave("srv0", own);
      }
    });
  for (auto& t : ts) t.join();
  std::string text = m.Text();
  // The added newline makes the value match to its end, so 800 can't pass for 8000.
  auto has = [&](const std::string& line) { return text.find(line + "\n") != std::string::npos; };
  for (const char* h : {"h0", "h1", "shared"})
    EXPECT_TRUE(has(fmt::format("tvl_http_requests_in_flight{{server=\"srv0\",handler=\"{}\"}} 0", h))) << text;
  const std::string h0 = "server=\"srv0\",handler=\"h0\",method=\"GET\",code=\"200\"";
  EXPECT_TRUE(has("tvl_http_request_duration_seconds_bucket{" + h0 + ",le=\"0.005\"} 8000")) << text;
  EXPECT_TRUE(has("tvl_http_request_duration_seconds_count{" + h0 + "} 8000")) << text;
  // 2000 a thread over GET/PUT and 200/404: i odd is GET, i % 3 == 0 is 404.
  const int get404 = kThreads * 333, get200 = kThreads * 1000 - get404;
  const std::string g200 = "server=\"srv0\",handler=\"shared\",method=\"GET\",code=\"200\"";
  // Buckets are cumulative, and 20 lies above le="10", so that one stays 0 while +Inf holds all
  // 5336.
  EXPECT_TRUE(has(fmt::format("tvl_http_request_duration_seconds_bucket{{{},le=\"10\"}} 0", g200))) << text;
  EXPECT_TRUE(has(fmt::format("tvl_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}", g200, get200))) << text;
  EXPECT_TRUE(has(fmt::format("tvl_http_request_duration_seconds_count{{{}}} {}", g200, get200))) << text;
  EXPECT_TRUE(has(fmt::format("tvl_http_request_duration_seconds_sum{{{}}} {}", g200, get200 * 20))) << text;
  // Series in the order of their labels: h0 before h1 before shared; GET before PUT; 200 before 404.
  auto at = [&](const std::string& s) { return text.find(s); };
  // The ",method" suffix skips the gauge lines, which carry no method label, and finds the
  // histogram series.
  EXPECT_LT(at("handler=\"h0\",method"), at("handler=\"h1\",method"));
  EXPECT_LT(at("handler=\"h1\",method"), at("handler=\"shared\",method"));
  EXPECT_LT(at(g200), at("handler=\"shared\",method=\"GET\",code=\"404\""));
  EXPECT_LT(at("handler=\"shared\",method=\"GET\",code=\"404\""), at("handler=\"shared\",method=\"PUT\",code=\"200\""));
}

// Requests counted on many threads at once (each in shards of its own, over more
// labels than a thread keeps at hand) sum up exactly in the text; a second instance
// starts from nothing.
TEST(MetricsTest, CountsFromManyThreadsSumUpExactly) {
  constexpr int kThreads = 8, kRounds = 200, kHandlers = 40;  // 40 handlers x 2 codes: past a thread's cache
  // Returns the value between the series name and the end of its line as text. "absent" keeps a
  // missing series apart from one that stands at 0.
  auto count = [](const std::string& text, const std::string& series) {
    auto at = text.find(series + " ");
    return at == std::string::npos ? std::string("absent") : text.substr(at + series.size() + 1,
                                                                         text.find('\n', at) - at - series.size() - 1);
  };
  // Both rounds expect the same totals, so counts carried over from the first instance would show
  // as 1600 instead of 800.
  for (int instance = 0; instance < 2; ++instance) {
    Metrics m;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&m] {
        for (int r = 0; r < kRounds; ++r)
          for (int h = 0; h < kHandlers; ++h) {
            std::string handler = "h" + std::to_string(h);
            m.Enter("srv0", handler);
            // Odd rounds give 200 at 0.001, even rounds 404 at 20.0. Each handler thus gets 100 of
            // each per thread, 800 over eight threads.
            m.Observe("srv0", handler, "GET", r % 2 ? 200 : 404, r % 2 ? 0.001 : 20.0);
            m.Leave("srv0", handler);
          }
      });
    for (auto& t : threads) t.join();
    std::string text = m.Text();
    const std::string n = std::to_string(kThreads * kRounds / 2);
    // The first and last handlers stand for the range: h0 and h39.
    for (int h : {0, kHandlers - 1}) {
      std::string labels = "server=\"srv0\",handler=\"h" + std::to_string(h) + "\",method=\"GET\"";
      EXPECT_EQ(count(text, "tvl_http_requests_in_flight{server=\"srv0\",handler=\"h" + std::to_string(h) + "\"}"),
                "0");
      EXPECT_EQ(count(text, "tvl_http_request_duration_seconds_count{" + labels + ",code=\"200\"}"), n);
      EXPECT_EQ(count(text, "tvl_http_request_duration_seconds_bucket{" + labels + ",code=\"200\",le=\"0.005\"}"), n);
      // Past the last bucket: only in +Inf.
      EXPECT_EQ(count(text, "tvl_http_request_duration_seconds_bucket{" + labels + ",code=\"404\",le=\"10\"}"), "0");
      EXPECT_EQ(count(text, "tvl_http_request_duration_seconds_bucket{" + labels + ",code=\"404\",le=\"+Inf\"}"), n);
      // 800 observations of 20.0 add up to 16000, which a double holds exactly, so comparing the
      // text is sound.
      EXPECT_EQ(count(text, "tvl_http_request_duration_seconds_sum{" + labels + ",code=\"404\"}"),
                fmt::format("{}", 20.0 * (kThreads * kRounds / 2)));
    }
  }
}

}  // namespace
}  // namespace tvl::web::modserver
