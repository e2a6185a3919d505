// The module server through real listeners: route matching, sub-routes, rewrites,
// the file server, the reverse proxy, module lifecycles and refused configurations.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/sutils/cmd.h"
#include "common/web/modserver/tests/helpers.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
using namespace testing;
using web::testing::BodyOf;
using web::testing::StatusOf;
namespace fs = std::filesystem;

// Counts its instances' provisioning and clean-up; answers with its "reply" setting,
// or passes on without one.
struct Probe : Handler {
  // Shared by all Probe instances in the test process and never reset, so a test notes the values
  // first and compares differences, as the totals may already hold counts from earlier tests.
  static inline std::atomic<int> provisioned{0}, cleaned{0};
  std::string reply;
  Status Provision(const json& s, ProvisionContext&) override {
    // Counted before the failure check, so an instance that refuses its settings counts as
    // provisioned too. The test of refused configurations relies on this: it expects a clean-up
    // for that instance as well.
    ++provisioned;
    if (s.value("fail", false)) return Err("asked to fail");
    reply = s.value("reply", "");
    return Ok();
  }
  void Cleanup() override { ++cleaned; }
  Outcome Serve(Exchange& ex) override {
    if (reply.empty()) {
      // Added rather than set, so several probes passed by one request leave one header each; the
      // test of many groups counts them to learn how many routes ran.
      ex.ctx.ResponseHeaders().Add("X-Probe", ex.path);
      return Outcome::kPass;
    }
    // The reply ends with the path as this handler sees it, after any rewrite before it: a request
    // for /sub/inner whose prefix was stripped comes back as "inner /inner".
    ex.ctx.String(200, reply + " " + ex.path);
    return Outcome::kAnswered;
  }
};

// Members are destroyed in reverse order, so the server goes before the directory its routes may
// serve from and before the registry it was built with. Nothing is loaded here; each test loads
// its own configuration on `port`.
struct ModServerTest : ::testing::Test {
  Registry reg;
  TempDir dir;
  std::unique_ptr<ModServer> srv;
  int port = FreePort();
  void SetUp() override {
    RegisterStandardModules(reg);
    // A configuration names this handler just "probe"; the namespace is put in front when it is
    // looked up. The registration has to come before the first load that uses it.
    reg.Handler("http.handlers.probe", New<Probe>);
    srv = std::make_unique<ModServer>(reg);
  }
};

TEST(RegistryTest, NamesOutsideTheirNamespaceOrTwiceAreProgrammingErrors) {
  Registry reg;
  RegisterStandardModules(reg);
  // Three ways to be refused: a name the standard modules already took, a name without a
  // namespace, and a namespace with nothing after it. They throw instead of returning a Status
  // because the mistake lies in the program, not in a configuration.
  EXPECT_THROW(reg.Handler("http.handlers.file_server", New<Probe>), std::logic_error);
  EXPECT_THROW(reg.Handler("probe", New<Probe>), std::logic_error);
  EXPECT_THROW(reg.Handler("http.handlers.", New<Probe>), std::logic_error);
}

// Path patterns against paths shorter and longer than the prefix, and prefixes of
// up to eight bytes and longer, that differ from the path at its first byte, inside
// its first eight, and after them.
TEST(PathMatcherTest, PatternsTable) {
  Registry reg;
  RegisterStandardModules(reg);
  Instances instances;
  // Matchers are made straight from the registry, with no server or listener. The context ties
  // them to `instances`, which is cleaned up once all cases have run.
  ProvisionContext pc{reg, instances, "srv0"};
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/tvl/*", "/tvl/status/ready", true}, {"/tvl/*", "/tvl/a", true},
      {"/tvl/*", "/tvl/", true},              {"/tvl/*", "/tvl", false},
      {"/tvl/*", "/tvlx/status", false},      {"/tvl/*", "/tv/status/ready", false},
      {"/tvl/*", "/up/status/ready", false},  {"/tvl/*", "/", false},
      {"/a*", "/a", true},                    {"/a*", "/abcdefghij", true},
      {"/a*", "/b", false},                   {"/a*", "/bbcdefghij", false},
      {"/abcdef/*", "/abcdef/", true},        {"/abcdef/*", "/abcdef/x", true},
      {"/abcdef/*", "/abcdefgx", false},      {"/abcdef/*", "/abcdef", false},
      {"/abcdefgh/*", "/abcdefgh/1", true},   {"/abcdefgh/*", "/abcdefgh/", true},
      {"/abcdefgh/*", "/abcdefgX/1", false},  {"/abcdefgh/*", "/abcdefgh1", false},
      {"/abcdefgh/*", "/abcdefgh", false},    {"*", "/anything", true},
      {"*.js", "/app/main.js", true},         {"*.js", "/app/main.jsx", false},
      {"/exact", "/exact", true},             {"/exact", "/exact/", false},
  };
  for (const auto& k : cases) {
    auto m = reg.NewMatcher("path", json::array({k.pattern}), pc);
    ASSERT_TRUE(m) << k.pattern;
    Context ctx;
    // The request is filled in by hand, with a new context for each case, so no state of one match
    // can reach the next.
    ctx.InitRequest("GET", k.path, Headers{}, "127.0.0.1:1", false);
    Exchange ex(ctx);
    EXPECT_EQ((*m)->Match(ex), k.match) << k.pattern << " on " << k.path;
  }
  instances.CleanupAll();
}

TEST_F(ModServerTest, RoutesMatchInOrderWithGroupsTerminalsAndSubroutes) {
  // The order of this list is what the test checks. The entries of one "match" list are
  // alternatives, so either the .txt suffix or the exact path is enough. The last route has no
  // matcher and takes whatever is left; its status 203 tells it apart from the routes that answer
  // 200.
  json routes = json::array({
      // Header matcher: only with X-Mode: a or b.
      {{"match", {{{"header", {{"X-Mode", {"a", "b"}}}}}}}, {"handle", {Static("by header")}}},
      // Two routes of one group: only the first applying one runs.
      {{"group", "g"}, {"match", {{{"path", {"/g/*"}}}}}, {"handle", {{{"handler", "probe"}}}}},
      {{"group", "g"}, {"match", {{{"path", {"/g/*"}}}}}, {"handle", {Static("second of group")}}},
      // A sub-route behind a rewrite sees the stripped path.
      {{"match", {{{"path", {"/sub/*"}}}}},
       {"handle",
        {{{"handler", "rewrite"}, {"strip_path_prefix", "/sub"}},
         {{"handler", "subroute"},
          {"routes", {{{"match", {{{"path", {"/inner"}}}}}, {"handle", {{{"handler", "probe"}, {"reply", "inner"}}}}}}}}}}},
      // A terminal route ends the list even when nothing answered.
      {{"match", {{{"path", {"/stop/*"}}}}}, {"handle", {{{"handler", "probe"}}}}, {"terminal", true}},
      {{"match", {{{"path", {"*.txt"}}}, {{"path", {"/exact"}}}}}, {"handle", {Static("suffix or exact")}}},
      {{"handle", {Static("fallback", 203)}}},
  });
  ASSERT_TRUE(srv->Load(OneServer(port, 0, routes))) << "load";
  struct Case {
    std::string path, extra;
    int status;
    std::string body;
  };
  // For /sub/other the prefix is stripped, no inner route takes "/other", and the sub-route passes
  // on, so the outer list continues to the fallback. For /stop/here the probe has no reply and
  // passes, but the terminal route ends the list before the fallback, which leaves an empty 404.
  const std::vector<Case> cases = {
      {"/any", "X-Mode: b\r\n", 200, "by header"},
      {"/any", "X-Mode: c\r\n", 203, "fallback"},
      {"/g/x", "", 203, "fallback"},  // the group's first route passes; its second never runs
      {"/sub/inner", "", 200, "inner /inner"},
      {"/sub/other", "", 203, "fallback"},
      {"/stop/here", "", 404, ""},
      {"/a/b.txt", "", 200, "suffix or exact"},
      {"/exact", "", 200, "suffix or exact"},
      {"/exact/more", "", 203, "fallback"},
  };
  for (const auto& c : cases) {
    std::string r = Get(port, c.path, "GET", c.extra);
    EXPECT_EQ(StatusOf(r), c.status) << c.path << " " << c.extra << "\n" << r;
    EXPECT_EQ(BodyOf(r), c.body) << c.path;
  }
  // The passing route left its mark before the fallback answered.
  EXPECT_NE(Get(port, "/g/x").find("X-Probe: /g/x"), std::string::npos);
}

// Within each group only its first applying route runs, however many groups a list
// has (a few, or more than one word of them): every group's first route runs and
// passes the request on (each leaves its mark) and its second never answers, so the
// list's last route does.
TEST_F(ModServerTest, EachGroupRunsOneRouteForAnyCountOfGroups) {
  // 64 is the last count whose marks fit in one 64-bit word and 65 the first that needs a second,
  // so an error at the word's edge shows between these two. Each round loads over the previous one
  // on the same server and port.
  for (int groups : {3, 64, 65, 70}) {
    SCOPED_TRACE(groups);
    json routes = json::array();
    for (int g = 0; g < groups; ++g) {
      std::string name = "g" + std::to_string(g);
      routes.push_back({{"group", name}, {"match", {{{"path", {"/m/*"}}}}}, {"handle", {{{"handler", "probe"}}}}});
      // Without a matcher this route would answer any request that reaches it. It stays silent for
      // /m/x only because its group has already run a route. For /other the first route does not
      // apply and so does not use up the group, and this one answers.
      routes.push_back({{"group", name}, {"handle", {Static("second of " + name)}}});
    }
    routes.push_back({{"handle", {Static("end")}}});
    ASSERT_TRUE(srv->Load(OneServer(port, 0, routes)));
    std::string r = Get(port, "/m/x");
    EXPECT_EQ(BodyOf(r), "end");
    size_t marks = 0;
    // Each probe header holds the searched text once, so the number of hits is the number of
    // probes that ran. With 70 groups, 70 marks are expected: fewer would mean a group was
    // skipped.
    for (size_t at = r.find("X-Probe: /m/x"); at != std::string::npos; at = r.find("X-Probe: /m/x", at + 1)) ++marks;
    EXPECT_EQ(marks, size_t(groups));
    // A path the groups' first routes do not take: the first group's second answers.
    EXPECT_EQ(BodyOf(Get(port, "/other")), "second of g0");
  }
}

// A request that every route passes on gets the embedding program's own answer, with
// the headers the passing routes set; without one, an empty 404.
TEST_F(ModServerTest, UnroutedRequestsGetTheProgramsAnswer) {
  json routes = json::array({
      {{"match", {{{"path", {"/known"}}}}}, {"handle", {Static("known")}}},
      {{"handle", {{{"handler", "probe"}}}}},
  });
  // The callback gets requests that no route answered, and the header check below shows that what
  // passing routes added is still in its reply. /known is answered by its own route and never gets
  // there.
  ModServerOptions o;
  o.unrouted = [](Context& c) { c.String(404, "unrouted " + c.Path()); };
  ModServer own(reg, std::move(o));
  ASSERT_TRUE(own.Load(OneServer(port, 0, routes))) << "load";
  std::string r = Get(port, "/elsewhere");
  EXPECT_EQ(StatusOf(r), 404) << r;
  EXPECT_EQ(BodyOf(r), "unrouted /elsewhere");
  EXPECT_NE(r.find("X-Probe: /elsewhere"), std::string::npos) << r;
  EXPECT_EQ(BodyOf(Get(port, "/known")), "known");
  own.Stop();
  // The fixture's server was built without the callback and gets the same routes, so the callback
  // is the only difference that matters. A port of its own keeps the two servers apart.
  int other = FreePort();
  ASSERT_TRUE(srv->Load(OneServer(other, 0, routes))) << "load";
  r = Get(other, "/elsewhere");
  EXPECT_EQ(StatusOf(r), 404);
  EXPECT_EQ(BodyOf(r), "");
}

TEST_F(ModServerTest, FileServerServesInsideItsRootAndPassesMissingFilesOn) {
  fs::path root = dir.path / "share";
  fs::create_directories(root / "js");
  std::ofstream(root / "index.html") << "<html>index</html>";
  std::ofstream(root / "js/app.js") << "console.log(1)";
  // This file sits one level above the served root. If a path with dots, plain or percent-encoded,
  // or the symbolic link got out of the root, the body would be "outside" instead of "next".
  std::ofstream(dir.path / "secret.txt") << "outside";
  fs::create_symlink(dir.path / "secret.txt", root / "link.txt");
  // With "pass_through" the handler leaves a request it cannot serve to the next route instead of
  // answering it. That is why a missing file, an escape from the root and a POST all end at "next"
  // with status 200.
  json fsrv = {{"handler", "file_server"}, {"root", root.string()}, {"index", {"index.html"}}, {"pass_through", true}};
  json routes = json::array({
      {{"match", {{{"path", {"/share"}}}}},
       {"handle", {{{"handler", "rewrite"}, {"strip_path_prefix", "/share"}}, fsrv}}},
      {{"match", {{{"path", {"/static/*"}}}}},
       {"handle", {{{"handler", "rewrite"}, {"strip_path_prefix", "/static"}}, fsrv}}},
      {{"handle", {Static("next")}}},
  });
  ASSERT_TRUE(srv->Load(OneServer(port, 0, routes)));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/share", 200, "<html>index</html>"},
      {"GET", "/static/js/app.js", 200, "console.log(1)"},
      {"HEAD", "/static/js/app.js", 200, ""},
      {"GET", "/static/js/missing.js", 200, "next"},
      {"GET", "/static/../secret.txt", 200, "next"},
      {"GET", "/static/js/%2e%2e/%2e%2e/secret.txt", 200, "next"},
      {"GET", "/static/link.txt", 200, "next"},  // a link out of the root
      {"POST", "/static/js/app.js", 200, "next"},
  };
  for (const auto& c : cases) {
    std::string r = Get(port, c.path, c.method);
    EXPECT_EQ(StatusOf(r), c.status) << c.method << " " << c.path << "\n" << r;
    EXPECT_EQ(BodyOf(r), c.body) << c.method << " " << c.path;
  }
}

TEST_F(ModServerTest, ReverseProxyStripsThePrefixAndPassesEachChunkAtOnce) {
  // The upstream writes three chunks, each only once the client has received the one
  // before: a proxy that held a chunk back until the next one or the end would leave
  // both sides waiting. It also records what it was asked.
  auto app = std::make_shared<App>();
  // The upstream's handlers hold references to these locals and run on other threads. They are
  // declared before the upstream server so that they are destroyed after it, and `mu` guards the
  // count and both recorded strings.
  std::mutex mu;
  std::condition_variable cv;
  // Chunk i may go out while `allowed` is greater than i. Starting at 1 lets chunk 0 go without a
  // signal; once the client has seen it, the count becomes 2 and chunk 1 may follow.
  int allowed = 1;  // chunks the upstream may write
  std::string seen_target, seen_xff;
  app->Root().AnyMethod("/*path", {[&](Context& c) {
    {
      // The inner block ends the lock before the body is streamed, because the stream's callback
      // locks the same mutex, which must not be locked twice by one thread.
      std::lock_guard lk(mu);
      seen_target = c.Target();
      seen_xff = c.Header("X-Forwarded-For");
    }
    c.Stream(200, "text/plain", [&](StreamWriter& w) -> Status {
      for (int i = 0; i < 3; ++i) {
        {
          std::unique_lock lk(mu);
          // The time limit turns a lost signal into a failed stream instead of a thread that waits
          // forever. The message names the chunk before this one, since that is the one the client
          // did not report.
          if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return allowed > i; }))
            return Err("the client never received chunk " + std::to_string(i - 1));
        }
        if (auto st = w.Write("chunk" + std::to_string(i) + "\n"); !st) return st;
      }
      return Ok();
    });
  }});
  web::testing::TestServer up(app);
  up.Start();
  json routes = json::array({{{"match", {{{"path", {"/tvl/faas/app1/*"}}}}},
                              {"handle",
                               {{{"handler", "reverse_proxy"},
                                 {"upstreams", {{{"dial", "127.0.0.1:" + std::to_string(up.port)}}}},
                                 {"flush_interval", -1},
                                 {"strip_path_prefix", "/tvl/faas/app1"}}}}},
                             {{"match", {{{"path", {"/down/*"}}}}},
                              {"handle",
                               {{{"handler", "reverse_proxy"},
                                 {"upstreams", {{{"dial", "127.0.0.1:" + std::to_string(FreePort())}}}}}}}}});
  ASSERT_TRUE(srv->Load(OneServer(port, 0, routes)));

  int fd = web::testing::Dial(port);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};  // a chunk held back fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /tvl/faas/app1/x/y?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(web::testing::SendAll(fd, req));
  std::string got;
  int received = 0;
  char buf[4096];
  while (received < 3) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    // One read may bring several chunks or only part of one. The text is therefore collected in
    // `got` and searched again after each read, and this loop counts every chunk that is complete
    // by now, in order.
    while (received < 3 && got.find("chunk" + std::to_string(received)) != std::string::npos) {
      ++received;
      std::lock_guard lk(mu);
      // Publishes the progress under the lock, so the upstream cannot miss the signal between
      // testing its condition and going to sleep.
      allowed = received + 1;
      cv.notify_all();
    }
  }
  ::close(fd);
  {
    std::lock_guard lk(mu);
    // Three is enough for the last chunk, which waits for a count above 2. Without this, a client
    // that stopped reading early would leave the upstream waiting for its full 20 seconds.
    allowed = 3;  // the upstream ends whatever happened
    cv.notify_all();
  }
  // Checked only after the socket is closed and the upstream released, because a failed ASSERT
  // returns from the test at once and would skip both.
  ASSERT_EQ(received, 3) << "a chunk was held back until the next one; got:\n" << got;
  {
    std::lock_guard lk(mu);
    // The prefix is gone and the query is kept, so the upstream sees the request as if it had been
    // addressed directly.
    EXPECT_EQ(seen_target, "/x/y?q=1");
    EXPECT_EQ(seen_xff, "127.0.0.1");
  }
  EXPECT_EQ(StatusOf(Get(port, "/down/x")), 502);
}

TEST_F(ModServerTest, BadConfigurationsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(srv->Load(OneServer(port, 0, json::array({{{"handle", {Static("old")}}}}))));
  int taken_fd = web::testing::Dial(port);  // keeps a connection; the port itself is ours
  ::close(taken_fd);
  // A port held by another listener.
  int other = FreePort();
  web::testing::TestServer holder;
  // Takes the port for real, so the "port taken" case below fails at its second address while its
  // first is the port the running server already uses.
  holder.server->Listen("127.0.0.1", other).value();
  holder.server->Start();

  struct Case {
    std::string what;
    json config;
    std::string error;
  };
  // Every configuration built here reuses the port of the running server, so a load that failed
  // halfway could disturb that listener; the request to "/" after each case would show it.
  auto with = [&](json routes) { return OneServer(port, 0, std::move(routes)); };
  json taken = with(json::array({{{"handle", {Static("new")}}}}));
  taken["servers"]["srv0"]["listen"].push_back({{"address", "127.0.0.1:" + std::to_string(other)}});
  json public_admin = with(json::array({{{"handle", {Static("new")}}}}));
  public_admin["admin"] = {{"listen", "0.0.0.0:" + std::to_string(FreePort())}};
  json h3 = with(json::array());
  h3["servers"]["srv0"]["protocols"] = {"h1", "h2", "h3"};
  json spdy = with(json::array());
  spdy["servers"]["srv0"]["protocols"] = {"spdy/3"};
  json no_protocols = with(json::array());
  no_protocols["servers"]["srv0"]["protocols"] = json::array();
  json no_cert = with(json::array());
  // There is no "tls" section, so no certificate has the tag "x". The expected error is about the
  // tag and not about the address, so the lookup has to fail before a bind error could be
  // reported.
  no_cert["servers"]["srv0"]["listen"].push_back({{"address", "127.0.0.1:1"}, {"tls", true}, {"certificate", "x"}});
  const std::vector<Case> cases = {
      {"unknown handler", with(json::array({{{"handle", {{{"handler", "nope"}}}}}})), "http.handlers.nope"},
      {"unknown matcher", with(json::array({{{"match", {{{"color", "red"}}}}}})), "http.matchers.color"},
      {"misspelt setting", with(json::array({{{"handle", {{{"handler", "file_server"}, {"rot", "/x"}}}}}})),
       "unknown setting \"rot\""},
      {"relative root", with(json::array({{{"handle", {{{"handler", "file_server"}, {"root", "x"}}}}}})),
       "absolute"},
      {"proxy without upstream", with(json::array({{{"handle", {{{"handler", "reverse_proxy"}}}}}})), "upstreams"},
      {"failing module", with(json::array({{{"handle", {{{"handler", "probe"}, {"fail", true}}}}}})),
       "asked to fail"},
      {"port taken", taken, "server srv0"},
      {"admin off loopback", public_admin, "loopback only"},
      {"unknown certificate tag", no_cert, "no certificate tagged"},
      {"HTTP/3 asked for", h3, "HTTP/3 is not served"},
      {"unknown protocol", spdy, "unknown protocol \"spdy/3\""},
      {"empty protocol list", no_protocols, "\"protocols\" is not a list"},
      {"not an object", json::array(), "not an object"},
  };
  for (const auto& c : cases) {
    // Notes the totals before each load. For the failing module both differences must be 1, since
    // it counts itself before it fails; for cases without a probe both stay 0.
    int before_p = Probe::provisioned, before_c = Probe::cleaned;
    auto st = srv->Load(c.config);
    ASSERT_FALSE(st) << c.what;
    // Only a telling part of the message is compared, so the text around it may change without
    // breaking the test.
    EXPECT_NE(st.error().msg.find(c.error), std::string::npos) << c.what << ": " << st.error().msg;
    EXPECT_EQ(Probe::provisioned - before_p, Probe::cleaned - before_c) << c.what << ": provisioned, not cleaned";
    EXPECT_EQ(BodyOf(Get(port, "/")), "old") << c.what;
    EXPECT_EQ(srv->Config()["servers"]["srv0"]["routes"][0]["handle"][0]["body"], "old") << c.what;
  }
  // Only the first load counted; none of the refused ones moved the generation.
  EXPECT_EQ(srv->Generation(), 1u);
  // Broken JSON text is reported as a failed load too, not as an exception.
  EXPECT_FALSE(srv->Load(std::string_view("{not json")));
}

TEST_F(ModServerTest, ReplacedModulesAreCleanedUpAfterTheSwitchAndOnStop) {
  auto probe = [](std::string reply) { return json::array({{{"handle", {{{"handler", "probe"}, {"reply", reply}}}}}}); };
  // Taken before the first load; all later checks compare with these two values.
  int p0 = Probe::provisioned, c0 = Probe::cleaned;
  ASSERT_TRUE(srv->Load(OneServer(port, 0, probe("one"))));
  EXPECT_EQ(Probe::provisioned - p0, 1);
  EXPECT_EQ(Probe::cleaned - c0, 0);
  // An equal configuration is not loaded again.
  ASSERT_TRUE(srv->Load(OneServer(port, 0, probe("one"))));
  EXPECT_EQ(Probe::provisioned - p0, 1);
  EXPECT_EQ(srv->Generation(), 1u);
  ASSERT_TRUE(srv->Load(OneServer(port, 0, probe("two"))));
  EXPECT_EQ(Probe::provisioned - p0, 2);
  // Read straight after the load returns, without waiting, so the replaced instance must already
  // be cleaned up by then. The same holds for the second clean-up after the stop.
  EXPECT_EQ(Probe::cleaned - c0, 1);
  EXPECT_EQ(BodyOf(Get(port, "/p")), "two /p");
  srv->Stop();
  EXPECT_EQ(Probe::cleaned - c0, 2);
  // The helper gives an empty string when nothing answers, so a missing "HTTP/" at the start means
  // that no reply came at all.
  EXPECT_FALSE(Get(port, "/p").starts_with("HTTP/")) << "still listening after the stop";
  // A load after a stop starts anew.
  ASSERT_TRUE(srv->Load(OneServer(port, 0, probe("three"))));
  EXPECT_EQ(BodyOf(Get(port, "/p")), "three /p");
}

TEST_F(ModServerTest, ServersAddedAndRemovedByALoad) {
  int port2 = FreePort();
  json both = OneServer(port, 0, json::array({{{"handle", {Static("a")}}}}));
  // Adds a second server next to "srv0" in the same document. The next load leaves it out, which
  // is what removes it, while "srv0" keeps its port and gets new routes.
  both["servers"]["srv1"] = {{"listen", {{{"address", "127.0.0.1:" + std::to_string(port2)}}}},
                             {"routes", {{{"handle", {Static("b")}}}}}};
  ASSERT_TRUE(srv->Load(both));
  EXPECT_EQ(BodyOf(Get(port2, "/")), "b");
  EXPECT_EQ(srv->Ports("srv1"), std::vector<int>{port2});
  ASSERT_TRUE(srv->Load(OneServer(port, 0, json::array({{{"handle", {Static("a2")}}}}))));
  EXPECT_EQ(BodyOf(Get(port, "/")), "a2");
  EXPECT_FALSE(Get(port2, "/").starts_with("HTTP/")) << "the removed server still listens";
}

// What a TLS listener offers through ALPN follows the server's "protocols", and a
// load that changes them changes what new connections get.
TEST_F(ModServerTest, TlsListenersOfferTheServersProtocols) {
  // Makes a self-signed certificate and a key without a passphrase, so the server can read it
  // unattended. The openssl program has to be on the path.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                    (dir.path / "k.pem").string() + " -out " + (dir.path / "c.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int tls_port = FreePort();
  // A null pointer leaves the "protocols" key out, which means both versions. An empty list is
  // something else: it is refused as a configuration error.
  auto config = [&](const json* protocols) {
    json c = OneServer(port, 0, json::array({{{"handle", {Static("hello")}}}}));
    json cert = {{"tag", "default"}, {"cert_file", (dir.path / "c.pem").string()},
                 {"key_file", (dir.path / "k.pem").string()}};
    c["tls"] = {{"certificates", json::array({cert})}};
    c["servers"]["srv0"]["listen"].push_back(
        {{"address", "127.0.0.1:" + std::to_string(tls_port)}, {"tls", true}, {"certificate", "default"}});
    if (protocols) c["servers"]["srv0"]["protocols"] = *protocols;
    return c;
  };
  // curl's own choice of version comes back as "2" or "1.1".
  auto version = [&](const std::string& flag) {
    // The -k flag accepts the self-signed certificate. curl's own limit of 10 seconds is shorter
    // than the outer 20, so curl normally ends first and can still report its error.
    auto r = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("curl", {"-sS", "-k", flag, "--max-time", "10", "-o", "/dev/null", "-w", "%{http_version}",
                             "https://127.0.0.1:" + std::to_string(tls_port) + "/"}),
        std::chrono::seconds(20)));
    // The failure text can never equal "2" or "1.1", so a failed connection fails the comparison
    // and shows curl's message in it.
    return r.ok() ? r.out : "failed: " + r.err;
  };
  // The JSON library reads a braced list of plain strings as an array, also with a single element,
  // so each of these is a list as the setting requires.
  const json both = {"h1", "h2"}, h1 = {"h1"}, h2 = {"h2"};
  struct Case {
    std::string what;
    const json* protocols;
    std::string client_flag, want;
  } cases[] = {
      {"none given: both", nullptr, "--http2", "2"},
      {"h1 and h2", &both, "--http2", "2"},
      {"h1 and h2, a client offering HTTP/1.1 only", &both, "--http1.1", "1.1"},
      {"h1 only", &h1, "--http2", "1.1"},
      {"h2 only", &h2, "--http2", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases load into the same running server, so each change has to reach a TLS port that is
    // already open. Going from "h1" and "h2" to "h1" alone must turn the same curl offer from 2
    // into 1.1.
    ASSERT_TRUE(srv->Load(config(c.protocols)));
    // The plain listener and the TLS one; both belong to "srv0".
    ASSERT_EQ(srv->Ports("srv0").size(), 2u);
    EXPECT_EQ(version(c.client_flag), c.want);
  }
}

}  // namespace
}  // namespace tvl::web::modserver
