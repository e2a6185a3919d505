// Routing, groups, middleware chains and the request guard, driven through
// App::Serve without a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/web/app.h"
#include "common/web/edge.h"

namespace tvl::web {
namespace {

// Serves one request and returns the context for inspection.
std::unique_ptr<Context> Serve1(App& app, const std::string& method, const std::string& target, Headers h = {}) {
  auto ctx = std::make_unique<Context>();
  ctx->InitRequest(method, target, std::move(h), "127.0.0.1:5555", false);
  app.Serve(*ctx);
  return ctx;
}

// Each route answers its own name and its parameters.
Handler Named(std::string name) {
  return [name](Context& c) {
    std::string out = name;
    for (const auto& [k, v] : c.Params()) out += " " + k + "=" + v;
    c.String(200, out);
  };
}

TEST(Router, MatchesRoutesAndParameters) {
  App app;
  app.GET("/os/status", Named("static"));
  app.GET("/os/task/:id", Named("task"));
  app.GET("/os/task/list", Named("tasklist"));
  app.GET("/os/task/:id/log/:line", Named("tasklog"));
  app.GET("/files/*path", Named("files"));
  app.POST("/os/status", Named("post"));
  app.GET("/", Named("root"));
  app.Root().AnyMethod("/any/fixed", {Named("any")});
  app.GET("/any/:x", Named("anyparam"));
  app.GET("/os/a//b", Named("double"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/os/status", 200, "static"},
      {"POST", "/os/status", 200, "post"},
      {"GET", "/os/task/42", 200, "task id=42"},
      {"GET", "/os/task/list", 200, "tasklist"},  // a static segment wins over a parameter
      {"GET", "/os/task/7/log/3", 200, "tasklog id=7 line=3"},
      {"GET", "/os/task/a%20b", 200, "task id=a b"},  // parameters are decoded
      {"GET", "/os/task/42?x=1", 200, "task id=42"},  // the query is not part of the path
      {"GET", "/files/a/b/c.txt", 200, "files path=/a/b/c.txt"},
      {"GET", "/files/", 200, "files path=/"},
      {"GET", "/", 200, "root"},
      {"GET", "/os/task", 404, ""},         // a parameter needs a non-empty segment
      {"GET", "/os/status/", 404, ""},      // no trailing-slash guessing
      {"PUT", "/os/status", 404, ""},       // methods are exact
      {"HEAD", "/os/status", 404, ""},      // HEAD is a method of its own
      {"GET", "/nothing/here", 404, ""},
      {"GET", "/os/%73tatus", 200, "static"},       // segments are decoded before matching
      {"GET", "/os/task/%6Cist", 200, "tasklist"},  // ... static ones too
      {"GET", "os/status", 200, "static"},          // no leading slash: the same segments
      {"GET", "//os/status", 404, ""},              // an empty first segment
      {"GET", "/os/a//b", 200, "double"},           // empty segments match as registered
      {"GET", "/os/a/b", 404, ""},
      {"GET", "/any/fixed", 200, "anyparam x=fixed"},  // the method's own routes come first
      {"PROPFIND", "/any/fixed", 200, "any"},
      {"GET", "/files", 200, "files path="},      // a catch-all matches its empty rest
  };
  for (const auto& c : cases) {
    auto ctx = Serve1(app, c.method, c.target);
    EXPECT_EQ(ctx->Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(ctx->ResponseBody(), c.body) << c.method << " " << c.target;
  }
}

// Routes of whole paths (no parameter) are found by the path alone: hundreds of
// them, paths that differ only in the case of a letter (which hash alike), and a
// path that is only a prefix or an extension of one, each find their own route.
TEST(Router, ManyWholePathsEachFindTheirOwn) {
  App app;
  constexpr int kRoutes = 300;
  for (int i = 0; i < kRoutes; ++i) app.GET("/os/r" + std::to_string(i) + "/list", Named("r" + std::to_string(i)));
  app.GET("/os/Case/a", Named("upper"));
  app.GET("/os/case/a", Named("lower"));
  app.POST("/os/case/a", Named("post"));
  for (int i = 0; i < kRoutes; ++i) {
    auto ctx = Serve1(app, "GET", "/os/r" + std::to_string(i) + "/list");
    EXPECT_EQ(ctx->ResponseBody(), "r" + std::to_string(i)) << i;
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/os/Case/a", 200, "upper"},
      {"GET", "/os/case/a", 200, "lower"},
      {"POST", "/os/case/a", 200, "post"},
      {"GET", "/os/CASE/a", 404, ""},
      {"POST", "/os/Case/a", 404, ""},
      {"GET", "/os/r1/lis", 404, ""},
      {"GET", "/os/r1/lists", 404, ""},
      {"GET", "/os/R1/list", 404, ""},
      {"GET", "/os/r300/list", 404, ""},
  };
  for (const auto& c : cases) {
    auto ctx = Serve1(app, c.method, c.target);
    EXPECT_EQ(ctx->Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(ctx->ResponseBody(), c.body) << c.method << " " << c.target;
  }
}

// Every route lists where it was registered (this file's lines), its whole path, the
// named middleware of its groups and chain from the outside in, and its handler's name.
TEST(Router, RoutesListTheirRegistrationAndNamedChecks) {
  App app;
  app.Use(web::Named("Global", [](Context&) {}));
  app.Use([](Context&) {});  // unnamed: not listed
  auto& os = app.Group("/os", {web::Named("Outer", [](Context&) {})});
  auto& fan = os.Group("/fan");
  fan.Use(web::Named("Inner", [](Context&) {}));
  const unsigned first = __LINE__ + 1;
  fan.GET("/list", Named("list"));
  fan.Handle("POST", "/set", {web::Named("Admin", [](Context&) {}), [](Context&) {}, Named("set")});
  os.HandleNonBlocking("HEAD", "/status/ready", [](Context& c) { c.Empty(200); });
  app.Root().AnyMethod("/dav/*path", {web::Named("forward /os/dav", Named("dav"))});
  app.Any("/both", Named("both"));

  auto routes = app.Routes();
  ASSERT_EQ(routes.size(), 4u + 7u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/os/fan/list");
  EXPECT_EQ(routes[0].checks, (std::vector<std::string>{"Global", "Outer", "Inner"}));
  EXPECT_EQ(routes[0].handler, "");
  EXPECT_EQ(routes[1].path, "/os/fan/set");
  EXPECT_EQ(routes[1].checks, (std::vector<std::string>{"Global", "Outer", "Inner", "Admin"}));
  EXPECT_EQ(routes[2].path, "/os/status/ready");
  EXPECT_TRUE(routes[2].non_blocking);
  EXPECT_EQ(routes[3].method, "*");
  EXPECT_EQ(routes[3].path, "/dav/*path");
  EXPECT_EQ(routes[3].handler, "forward /os/dav");
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].file, "common/web/tests/router_test.cc") << "below the source tree: " << routes[i].file;
    EXPECT_EQ(routes[i].line, first + std::min<unsigned>(i, 4)) << routes[i].path;
  }
  EXPECT_EQ(routes[4].method, "GET");
  EXPECT_EQ(routes[10].method, "OPTIONS");

  const std::string text = FormatRoutes({routes[0], routes[3]});
  EXPECT_EQ(text, "GET\t/os/fan/list\tGlobal,Outer,Inner\tcommon/web/tests/router_test.cc:" + std::to_string(first) +
                      "\n*\t/dav/*path\tGlobal\tcommon/web/tests/router_test.cc:" + std::to_string(first + 3) +
                      "\tforward /os/dav\n");
  RouteInfo bare{.method = "GET", .path = "/x", .checks = {}, .handler = "", .file = "f.cc", .line = 3};
  EXPECT_EQ(FormatRoutes({bare}), "GET\t/x\t-\tf.cc:3\n");

  // A named handler runs as the one it wraps.
  auto ctx = Serve1(app, "POST", "/os/fan/set");
  EXPECT_EQ(ctx->Status(), 200);
  EXPECT_EQ(ctx->ResponseBody(), "set");
}

TEST(Router, RejectsConflictingOrMalformedPatterns) {
  App app;
  app.GET("/a/:id", Named("a"));
  EXPECT_THROW(app.GET("/a/:id", Named("dup")), std::logic_error);
  EXPECT_THROW(app.GET("/a/:other/x", Named("x")), std::logic_error);
  EXPECT_THROW(app.GET("/b/*rest/more", Named("x")), std::logic_error);
  EXPECT_THROW(app.GET("/c/:", Named("x")), std::logic_error);
  EXPECT_NO_THROW(app.POST("/a/:id", Named("post")));
}

TEST(Router, MiddlewareRunsOutsideInAndCanStopTheChain) {
  App app;
  std::vector<std::string> order;
  auto mark = [&order](std::string s) {
    return [&order, s](Context& c) {
      order.push_back(s + ">");
      c.Next();
      order.push_back("<" + s);
    };
  };
  app.Use(mark("global"));
  auto& api = app.Group("/api", {mark("api")});
  auto& v1 = api.Group("/v1");
  v1.Use(mark("v1"));
  v1.Handle("GET", "/x", {mark("route"), [&order](Context& c) {
                            order.push_back("handler");
                            c.String(200, "x");
                          }});
  // A guard that stops the chain without calling Next.
  auto& locked = app.Group("/locked", {[&order](Context& c) {
                             order.push_back("deny");
                             c.JSON(200, {{"code", "A00401"}});
                             c.Abort();
                           }});
  locked.GET("/y", [&order](Context& c) { order.push_back("must-not-run"); });
  // Middleware added to the application after the routes still applies to them.
  app.Use(mark("late"));

  auto ctx = Serve1(app, "GET", "/api/v1/x");
  EXPECT_EQ(ctx->ResponseBody(), "x");
  EXPECT_EQ(order, (std::vector<std::string>{"global>", "late>", "api>", "v1>", "route>", "handler", "<route", "<v1",
                                              "<api", "<late", "<global"}));

  order.clear();
  ctx = Serve1(app, "GET", "/locked/y");
  EXPECT_EQ(order, (std::vector<std::string>{"global>", "late>", "deny", "<late", "<global"}));
  EXPECT_EQ(ctx->ResponseBody(), "{\"code\":\"A00401\"}\n");

  // Without Next or Abort the chain goes on.
  order.clear();
  App app2;
  app2.Handle("GET", "/w", {[&](Context&) { order.push_back("check"); }, [&](Context& c) {
                              order.push_back("handler");
                              c.Empty(204);
                            }});
  ctx = Serve1(app2, "GET", "/w");
  EXPECT_EQ(order, (std::vector<std::string>{"check", "handler"}));
  EXPECT_EQ(ctx->Status(), 204);
}

// The methods a known path takes besides the request's own, as a not-found hook
// finds them for its 405 answer; none for a path no method routes.
TEST(Router, AllowedMethodsNameTheOtherMethodsOfAKnownPath) {
  App app;
  app.GET("/os/status", Named("get"));
  app.POST("/os/status", Named("post"));
  app.HEAD("/os/ready", Named("ready"));
  app.DELETE("/os/task/:id", Named("delete"));
  app.GET("/files/*path", Named("files"));
  std::string allow = "unset";
  app.SetNotFound([&](Context& c) { allow = AllowedMethods(c); });
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"PUT", "/os/status", "GET, POST"},
      {"GET", "/os/ready?x=1", "HEAD"},
      {"GET", "/os/task/7", "DELETE"},
      {"POST", "/files/a/b", "GET"},
      {"PROPFIND", "/os/status", "GET, POST"},
      {"GET", "/os/task", ""},
      {"PUT", "/os/none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    allow = "unset";
    Serve1(app, c.method, c.target);
    EXPECT_EQ(allow, c.allow);
  }
  Context alone;
  alone.InitRequest("GET", "/os/status", {}, "127.0.0.1:1", false);
  EXPECT_EQ(AllowedMethods(alone), "") << "no application";
}

TEST(Router, NotFoundIsEmpty404UnlessAHookAnswers) {
  App app;
  int global_runs = 0;
  app.Use([&](Context& c) { ++global_runs; });
  auto ctx = Serve1(app, "GET", "/missing");
  EXPECT_EQ(ctx->Status(), 404);
  EXPECT_TRUE(ctx->ResponseBody().empty());
  EXPECT_EQ(global_runs, 1);  // global middleware wraps the not-found handler

  std::string logged;
  app.SetNotFound([&](Context& c) { logged = c.Target(); });  // logs, writes nothing
  ctx = Serve1(app, "GET", "/missing?q=1");
  EXPECT_EQ(logged, "/missing?q=1");
  EXPECT_EQ(ctx->Status(), 404);
  EXPECT_TRUE(ctx->ResponseBody().empty());

  app.SetNotFound([](Context& c) { c.JSON(404, {{"code", "A00404"}}); });
  ctx = Serve1(app, "GET", "/missing");
  EXPECT_EQ(ctx->Status(), 404);
  EXPECT_EQ(ctx->ResponseBody(), "{\"code\":\"A00404\"}\n");
}

TEST(Router, GuardAnswersCrashesThroughTheRecoveryFunction) {
  App app;
  app.GET("/boom", [](Context& c) {
    c.SetHeader("X-Partial", "1");
    c.String(200, "half");
    throw std::runtime_error("index out of range");
  });
  app.GET("/boom-after-abort", [](Context& c) {
    c.String(200, "answered");
    c.Abort();
    throw std::runtime_error("late");
  });
  app.GET("/boom-unknown", [](Context&) { throw 42; });

  // Default: 500 with an empty body, partial reply discarded.
  auto ctx = Serve1(app, "GET", "/boom");
  EXPECT_EQ(ctx->Status(), 500);
  EXPECT_TRUE(ctx->ResponseBody().empty());
  EXPECT_FALSE(ctx->ResponseHeaders().Has("X-Partial"));

  std::string seen_what;
  app.SetRecovery([&](Context& c, std::string_view what, std::string_view stack) {
    seen_what = std::string(what);
    EXPECT_FALSE(stack.empty());
    c.JSON(200, {{"code", "A00500"}, {"data", nullptr}, {"msg", "服务内部错误"}});
  });
  ctx = Serve1(app, "GET", "/boom");
  EXPECT_EQ(seen_what, "index out of range");
  EXPECT_EQ(ctx->Status(), 200);
  EXPECT_EQ(nlohmann::json::parse(ctx->ResponseBody())["code"], "A00500");

  seen_what.clear();
  ctx = Serve1(app, "GET", "/boom-unknown");
  EXPECT_EQ(seen_what, "unknown exception");

  // A crash after the request was stopped keeps the answer already given.
  seen_what.clear();
  ctx = Serve1(app, "GET", "/boom-after-abort");
  EXPECT_TRUE(seen_what.empty());
  EXPECT_EQ(ctx->ResponseBody(), "answered");
}

TEST(Context, QueryHeadersIdentityAndValues) {
  App app;
  app.GET("/q", [](Context& c) {
    nlohmann::json j;
    j["a"] = c.Query("a");
    j["missing"] = c.Query("missing", "def");
    j["has_empty"] = c.HasQuery("empty");
    j["multi"] = c.QueryValues("m");
    j["space"] = c.Query("s");
    j["user"] = c.Username();
    j["ct"] = c.Header("content-TYPE");
    j["ip"] = c.RemoteIP();
    j["lang"] = c.Language();
    c.Set("n", 5);
    j["n"] = *c.Value<int>("n");
    j["wrong_type"] = c.Value<std::string>("n") == nullptr;
    // A value found stays valid and in place while more are set; setting a key
    // again replaces its value.
    const int* n = c.Value<int>("n");
    for (int i = 0; i < 100; ++i) c.Set("k" + std::to_string(i), std::string(40, char('a' + i % 26)));
    c.Set("k7", 7);
    j["kept"] = *n == 5 && c.Value<int>("n") == n && *c.Value<int>("k7") == 7 && *c.Value<std::string>("k99") == std::string(40, 'v');
    c.StripIdentityHeaders();
    j["after_strip"] = c.Username() + c.Token();
    c.JSON(200, j);
  });
  Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("X-Username", "alice");
  h.Add("x-token", "t");
  h.Add("Accept-Language", "en-US,en;q=0.9");
  auto ctx = Serve1(app, "GET", "/q?a=1&empty&m=x&m=y&s=a+b%2Bc", h);
  auto j = nlohmann::json::parse(ctx->ResponseBody());
  EXPECT_EQ(j["a"], "1");
  EXPECT_EQ(j["missing"], "def");
  EXPECT_EQ(j["has_empty"], true);
  EXPECT_EQ(j["multi"], nlohmann::json::array({"x", "y"}));
  EXPECT_EQ(j["space"], "a b+c");
  EXPECT_EQ(j["user"], "alice");
  EXPECT_EQ(j["ct"], "application/json");
  EXPECT_EQ(j["ip"], "127.0.0.1");
  EXPECT_EQ(j["lang"], "en-US");
  EXPECT_EQ(j["n"], 5);
  EXPECT_EQ(j["wrong_type"], true);
  EXPECT_EQ(j["kept"], true);
  EXPECT_EQ(j["after_strip"], "");

  app.SetLanguageFunc([](Context&) { return std::string("zh-CN"); });
  ctx = Serve1(app, "GET", "/q", h);
  EXPECT_EQ(nlohmann::json::parse(ctx->ResponseBody())["lang"], "zh-CN");
}

// A connection's context serves request after request: the values one request set
// are gone (and freed) at its end, whether it set a few or many, and the next
// request's values are its own.
TEST(Context, ValuesEndWithTheirRequest) {
  Context c;
  auto held = std::make_shared<int>(1);
  for (int count : {3, 40, 2, 1}) {
    const std::string why = std::to_string(count) + " values";
    c.InitRequest("GET", "/v", {}, "127.0.0.1:5555", false);
    for (int i = 0; i < count; ++i) EXPECT_EQ(c.Get("k" + std::to_string(i)), nullptr) << why << ": k" << i;
    EXPECT_EQ(c.Get("held"), nullptr) << why;
    c.Set("held", held);
    for (int i = 0; i < count; ++i) c.Set("k" + std::to_string(i), i);
    c.Set("k0", std::string("again"));
    EXPECT_EQ(held.use_count(), 2) << why;
    EXPECT_EQ(*c.Value<std::string>("k0"), "again") << why;
    for (int i = 1; i < count; ++i) EXPECT_EQ(*c.Value<int>("k" + std::to_string(i)), i) << why;
    c.Reset();
    EXPECT_EQ(held.use_count(), 1) << why;  // the value was freed with its request
  }
}

TEST(Context, JSONReplyKeepsMarkupCharacters) {
  App app;
  app.GET("/j", [](Context& c) { c.JSON(200, {{"msg", "<a href=\"x\">&</a>"}}); });
  auto ctx = Serve1(app, "GET", "/j");
  EXPECT_EQ(ctx->ResponseBody(), "{\"msg\":\"<a href=\\\"x\\\">&</a>\"}\n");
  EXPECT_EQ(ctx->ResponseHeaders().Get("content-type"), "application/json; charset=utf-8");
}

TEST(Context, BodyLimitAndJSONErrors) {
  struct Case {
    std::string body;
    size_t limit;
    bool ok;
    bool too_large;
  } cases[] = {
      {R"({"a":1,"extra":true})", 100, true, false},
      {R"({"a":)", 100, false, false},
      {std::string(200, ' ') + "{}", 100, false, true},
      {"", 100, false, false},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.InitRequest("POST", "/x", {}, "127.0.0.1:1", false);
    ctx.SetPresetBody(c.body);
    auto j = ctx.ReadJSON(c.limit);
    EXPECT_EQ(j.has_value(), c.ok) << c.body;
    EXPECT_EQ(ctx.BodyTooLarge(), c.too_large) << c.body;
  }
  // A typed bind reports a type mismatch as an error, not a crash.
  Context ctx;
  ctx.InitRequest("POST", "/x", {}, "127.0.0.1:1", false);
  ctx.SetPresetBody(R"({"a":"not a number"})");
  std::map<std::string, int> out;
  EXPECT_FALSE(ctx.BindJSON(out).has_value());
}

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("X-One", "1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("absent"), "");
}

// Setting several names in one pass leaves the list exactly as one Set a name would:
// the first value of a name replaced in place, later ones dropped, absent names
// appended in the order given, every other field untouched.
TEST(Headers, SetEachEqualsOneSetPerName) {
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    const char* name;
    std::vector<Headers::Field> start;
    Fields set;
  } cases[] = {
      {"empty list", {}, {{"x-a", "1"}, {"x-b", "2"}}},
      {"nothing to set", {{"Host", "h"}}, {}},
      {"replaced in place and appended",
       {{"Host", "h"}, {"X-B", "old"}, {"Accept", "*/*"}},
       {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}}},
      {"repeats dropped, case ignored",
       {{"x-a", "0"}, {"Host", "h"}, {"X-A", "00"}, {"x-b", "9"}, {"X-a", "000"}},
       {{"X-A", "1"}, {"x-b", "2"}}},
      {"same length other names kept", {{"x-ab", "k"}, {"x-ba", "k"}}, {{"X-AC", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers one, each;
    for (const auto& [k, v] : c.start) {
      one.Add(k, v);
      each.Add(k, v);
    }
    for (const auto& [k, v] : c.set) one.Set(k, v);
    each.SetEach(c.set);
    EXPECT_EQ(each.Fields(), one.Fields());
  }
  Headers del;
  for (const auto& [k, v] : std::vector<Headers::Field>{{"x-a", "1"}, {"Host", "h"}, {"X-A", "2"}, {"x-b", "3"}, {"x-c", "4"}})
    del.Add(k, v);
  const std::string_view gone[] = {"X-a", "x-B", "x-absent"};
  del.DelEach(gone);
  EXPECT_EQ(del.Fields(), (std::vector<Headers::Field>{{"Host", "h"}, {"x-c", "4"}}));
  EXPECT_TRUE(EqualFold("X-Token", "x-TOKEN"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("x-token", "x-tokem"));
  EXPECT_FALSE(EqualFold("x-token", "x-token "));
  EXPECT_FALSE(EqualFold("[", "{"));  // not letters: no case to ignore
}

// Names compared ignoring case agree with lowering each byte, whatever byte differs
// and wherever: before, inside and after each word of eight, with the bytes before it
// of the same case or of the other one, for every pair of byte values.
TEST(Headers, EqualFoldBytesAgreesWithLoweringEachByte) {
  auto lowered_equal = [](const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size(); ++i)
      if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
    return true;
  };
  const std::string base = "X-Device-Id-Of-Pool";  // letters of both cases and a non-letter
  size_t wrong = 0;
  for (size_t n : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19}) {
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      for (bool flipped : {false, true}) {
        std::string a = base.substr(0, n), b = a;
        if (flipped)
          for (auto& c : b)
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') c ^= 0x20;
        for (int x = 0; x < 256; ++x) {
          for (int y = 0; y < 256; ++y) {
            a[at] = char(x);
            b[at] = char(y);
            if (EqualFoldBytes(a.data(), b.data(), n) != lowered_equal(a, b) && ++wrong <= 5)
              ADD_FAILURE() << "n " << n << " at " << at << " bytes " << x << " " << y << (flipped ? " flipped" : "");
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// A request is matched once and served from that match; middleware added after
// the first request (the chain is flattened on first use) still runs, in order.
TEST(Router, MatchOnceThenServeAndLateMiddleware) {
  App app;
  auto& g = app.Group("/g");
  g.GET("/item/:id", Named("item"));
  auto trace = [](std::string tag) {
    return [tag](Context& c) {
      c.SetHeader("X-Trace", c.ResponseHeaders().Get("X-Trace") + tag);
      c.Next();
    };
  };
  app.Use(trace("a"));
  EXPECT_EQ(Serve1(app, "GET", "/g/item/1")->ResponseHeaders().Get("X-Trace"), "a");
  g.Use(trace("g"));
  app.Use(trace("b"));
  auto ctx = std::make_unique<Context>();
  ctx->InitRequest("GET", "/g/item/a%2Fb", {}, "127.0.0.1:5555", false);
  RouteMatch m = app.Match(*ctx);
  EXPECT_TRUE(m.Found());
  EXPECT_FALSE(m.non_blocking);
  EXPECT_EQ(ctx->Param("id"), "a/b");  // filled by the match
  app.Serve(*ctx, m);
  EXPECT_EQ(ctx->ResponseBody(), "item id=a/b");
  EXPECT_EQ(ctx->ResponseHeaders().Get("X-Trace"), "abg");
  // A match made by another application is matched again by the one serving.
  App other;
  other.GET("/g/item/:id", Named("other"));
  auto ctx2 = std::make_unique<Context>();
  ctx2->InitRequest("GET", "/g/item/2", {}, "127.0.0.1:5555", false);
  RouteMatch m2 = app.Match(*ctx2);
  other.Serve(*ctx2, m2);
  EXPECT_EQ(ctx2->ResponseBody(), "other id=2");
  // Not found keeps the global middleware and the late not-found handler.
  app.SetNotFound([](Context& c) { c.String(404, "none"); });
  auto nf = Serve1(app, "GET", "/missing");
  EXPECT_EQ(nf->Status(), 404);
  EXPECT_EQ(nf->ResponseBody(), "none");
  EXPECT_EQ(nf->ResponseHeaders().Get("X-Trace"), "ab");
}

}  // namespace
}  // namespace tvl::web
