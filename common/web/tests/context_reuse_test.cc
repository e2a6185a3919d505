// A keep-alive connection serves its requests with one context and one reply
// message, reset in between: whatever a request leaves behind (headers, body,
// values, language, path parameters, a chosen reply of any kind, a crash, an abort)
// must not be seen by the next request on the same connection.
#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/web/cancel.h"
#include "common/web/internal.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"

namespace tvl::web {
namespace {

using testing::TestServer;

// Reads one HTTP/1.1 reply (Content-Length or chunked body) from fd; the head with
// its final CRLF, and the body. False on a broken or timed-out connection.
bool ReadReply(int fd, std::string& pending, std::string& head, std::string& body) {
  auto fill = [&] {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  std::string lower = head;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  body.clear();
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    size_t n = std::stoul(lower.substr(cl + 17));
    while (pending.size() < n)
      if (!fill()) return false;
    body = pending.substr(0, n);
    pending.erase(0, n);
    return true;
  }
  if (lower.find("transfer-encoding: chunked") == std::string::npos) return true;
  for (;;) {
    size_t eol;
    while ((eol = pending.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    size_t n = std::stoul(pending.substr(0, eol), nullptr, 16);
    while (pending.size() < eol + 2 + n + 2)
      if (!fill()) return false;
    body += pending.substr(eol + 2, n);
    pending.erase(0, eol + 2 + n + 2);
    if (n == 0) return true;
  }
}

std::string Addr(const Context& c) { return std::to_string(reinterpret_cast<uintptr_t>(&c)); }

// What a request sees of its context before its handler does anything.
nlohmann::json Seen(Context& c) {
  auto body = c.Body();
  return {
      {"ctx", Addr(c)},
      {"secret", c.Header("X-Secret")},
      {"listed_secret", c.RequestHeaders().Has("X-Secret")},
      {"injected", c.RequestHeaders().Has("X-Injected")},
      {"probe", c.Header("x-probe")},
      {"user", c.Username()},
      {"value", c.Get("leftover") != nullptr},
      {"body", body ? *body : std::string("<error>")},
      {"query", c.RawQuery()},
      {"params", c.Params().size()},
      {"language", c.Language()},
      {"status", c.Status()},
      {"written", c.Written()},
      {"reply_headers", c.ResponseHeaders().Size()},
      {"reply_body", c.ResponseBody()},
      {"tunnelled", c.IsTunnelled()},
      {"too_large", c.BodyTooLarge()},
  };
}

// What the probe must see: only its own request.
void ExpectClean(const nlohmann::json& seen, const std::string& why) {
  SCOPED_TRACE(why);
  EXPECT_EQ(seen["secret"], "");
  EXPECT_EQ(seen["listed_secret"], false);
  EXPECT_EQ(seen["injected"], false);
  EXPECT_EQ(seen["probe"], "yes");  // its own headers are there
  EXPECT_EQ(seen["user"], "");
  EXPECT_EQ(seen["value"], false);
  EXPECT_EQ(seen["body"], "");
  EXPECT_EQ(seen["query"], "");
  EXPECT_EQ(seen["params"], 0);
  EXPECT_EQ(seen["language"], "");
  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["written"], false);
  EXPECT_EQ(seen["reply_headers"], 0);
  EXPECT_EQ(seen["reply_body"], "");
  EXPECT_EQ(seen["tunnelled"], false);
  EXPECT_EQ(seen["too_large"], false);
}

// Leaves as much behind as a handler can, before it chooses its reply.
void Litter(Context& c) {
  (void)c.Body();
  (void)c.Language();
  c.Set("leftover", std::string("x"));
  c.MutableRequestHeaders().Set("X-Injected", "1");
  c.MarkTunnelled();
  c.SetHeader("X-Leak", "1");
  c.SetHeader("X-Ctx", Addr(c));
  c.SetStatus(201);
}

std::shared_ptr<App> ReuseApp(const std::string& file) {
  auto app = std::make_shared<App>();
  app->GET("/probe", [](Context& c) { c.JSON(200, Seen(c)); });
  auto& g = app->Group("/first");
  g.POST("/buffer/:id", [](Context& c) {
    Litter(c);
    c.String(201, "first");
  });
  g.POST("/file/:id", [file](Context& c) {
    Litter(c);
    c.File(file);
  });
  g.POST("/stream/:id", [](Context& c) {
    Litter(c);
    c.Stream(202, "text/plain", [](StreamWriter& w) { return w.Write("streamed"); });
  });
  g.POST("/crash/:id", [](Context& c) {
    Litter(c);
    throw std::runtime_error("handler fault");
  });
  g.POST("/abort/:id", [](Context& c) {
    Litter(c);
    c.Abort();
  });
  // A body too large to be read before the handler: read piece by piece on a
  // handler thread.
  g.POST("/pieces/:id", [](Context& c) {
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = c.ReadBody(buf, sizeof buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    c.Set("leftover", all.size());
    c.SetHeader("X-Leak", "1");
    c.SetHeader("X-Ctx", Addr(c));
    c.String(200, std::to_string(all.size()));
  });
  return app;
}

// Header fields given as views are found by any case of their name (the first of
// a repeated name), also past the indexed count; a Headers list made from them
// holds them all in order, and changes to it are what lookups see from then on.
TEST(ContextReuse, HeaderViewsAndTheirList) {
  for (size_t count : {size_t(3), size_t(47), size_t(48), size_t(49), size_t(200)}) {
    SCOPED_TRACE(count);
    std::vector<std::string> names, values;
    for (size_t i = 0; i < count; ++i) {
      names.push_back("X-Field-" + std::to_string(i));
      values.push_back("v" + std::to_string(i));
    }
    Context c;
    for (int round = 0; round < 2; ++round) {  // a reset context takes new fields alike
      c.Reset();
      c.BeginRequest("GET", "/a?b=1", "127.0.0.1:1", false);
      for (size_t i = 0; i < count; ++i) c.AddRequestHeaderView(names[i], values[i]);
      c.AddRequestHeaderView("x-field-0", "second");  // a repeat: the first one is found
      for (size_t i = 0; i < count; ++i) {
        std::string upper = names[i];
        for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(c.HeaderView(upper), values[i]);
        EXPECT_EQ(c.Header(names[i]), values[i]);
      }
      EXPECT_EQ(c.HeaderView("X-Field-" + std::to_string(count)), "");
      EXPECT_EQ(c.Query("b"), "1");
      EXPECT_EQ(c.RequestHeaders().Size(), count + 1);
      EXPECT_EQ(c.RequestHeaders().Values("X-FIELD-0"), (std::vector<std::string>{"v0", "second"}));
      c.MutableRequestHeaders().Set("X-Field-0", "changed");
      c.MutableRequestHeaders().Add("X-New", "n");
      EXPECT_EQ(c.Header("x-field-0"), "changed");
      EXPECT_EQ(c.Header("x-new"), "n");
    }
    c.Reset();
    EXPECT_EQ(c.Header("x-new"), "");
    EXPECT_EQ(c.Header("X-Field-1"), "");
    EXPECT_TRUE(c.RequestHeaders().Empty());
  }
}

// A field is found by any case of its name whatever the name's length (under a
// word, a word, between and across words); names that differ only in a byte the
// lookup's case folding maps alike ('@' and '`', '[' and '{') stay apart.
TEST(ContextReuse, HeaderViewsAreFoundByAnyCaseAtEveryNameLength) {
  std::vector<std::string> names;
  for (size_t len = 1; len <= 25; ++len) {
    std::string n;
    for (size_t i = 0; i < len; ++i) n += char((i % 2 ? 'a' : 'Q') + i % 20);
    names.push_back(n);
  }
  for (const char* n : {"X@", "X`", "Key[1]", "Key{1}", "x-device-id@", "x-device-id`"}) names.push_back(n);
  std::vector<std::string> values;
  for (size_t i = 0; i < names.size(); ++i) values.push_back("v" + std::to_string(i));
  Context c;
  c.Reset();
  c.BeginRequest("GET", "/", "127.0.0.1:1", false);
  for (size_t i = 0; i < names.size(); ++i) c.AddRequestHeaderView(names[i], values[i]);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string swapped = names[i];
    for (auto& ch : swapped)
      if (std::isalpha(static_cast<unsigned char>(ch))) ch = char(ch ^ 0x20);
    EXPECT_EQ(c.HeaderView(swapped), values[i]) << names[i];
    EXPECT_EQ(c.HeaderView(names[i]), values[i]) << names[i];
  }
  EXPECT_EQ(c.HeaderView("X!"), "");
  // Names whose hash is worked out at compile time find the fields alike.
  c.Reset();
  c.BeginRequest("GET", "/", "127.0.0.1:1", false);
  for (std::string_view n : {"Via", "accept", "x-header", "X-DEVICE-ID", "content-security-policy"})
    c.AddRequestHeaderView(n, n);
  EXPECT_EQ(c.HeaderView(Context::HeaderName("via")), "Via");
  EXPECT_EQ(c.HeaderView(Context::HeaderName("Accept")), "accept");
  EXPECT_EQ(c.HeaderView(Context::HeaderName("X-Header")), "x-header");
  EXPECT_EQ(c.HeaderView(Context::HeaderName("x-device-id")), "X-DEVICE-ID");
  EXPECT_EQ(c.HeaderView(Context::HeaderName("Content-Security-Policy")), "content-security-policy");
}

// Fields removed by name (any case, every field of the name) are gone for every
// lookup; the others stay in order and are found by name, whether the fields are
// still views (indexed or, past the indexed count, scanned) or already listed.
TEST(ContextReuse, RemovedHeaderFieldsAreGoneAndTheOthersFound) {
  for (size_t count : {size_t(4), size_t(48), size_t(60)}) {
    for (bool listed : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (listed ? " listed" : " views"));
      std::vector<std::string> names, values;
      for (size_t i = 0; i < count; ++i) {
        names.push_back("X-Field-" + std::to_string(i));
        values.push_back("v" + std::to_string(i));
      }
      Context c;
      c.BeginRequest("GET", "/", "127.0.0.1:1", false);
      for (size_t i = 0; i < count; ++i) c.AddRequestHeaderView(names[i], values[i]);
      c.AddRequestHeaderView("x-field-1", "again");  // a repeat goes with the first
      if (listed) (void)c.RequestHeaders();
      const std::string_view gone[] = {"x-field-1", "X-FIELD-2", "x-not-sent"};
      c.DelRequestHeaders(gone);
      EXPECT_EQ(c.HeaderView("X-Field-1"), "");
      EXPECT_EQ(c.HeaderView("x-field-2"), "");
      std::vector<std::string> seen;
      c.ForEachRequestHeader([&](std::string_view n, std::string_view v) { seen.push_back(std::string(n) + "=" + std::string(v)); });
      std::vector<std::string> want;
      for (size_t i = 0; i < count; ++i) {
        if (i == 1 || i == 2) continue;
        want.push_back(names[i] + "=" + values[i]);
        EXPECT_EQ(c.HeaderView(names[i]), values[i]) << names[i];
      }
      EXPECT_EQ(seen, want);
      EXPECT_EQ(c.RequestHeaders().Size(), count - 2);
      EXPECT_FALSE(c.RequestHeaders().Has("x-field-1"));
    }
  }
}

// The field operations on a request's headers (removing names given as text or known
// at compile time, setting names, listing) leave them as the same operations on a
// plain list would: order, the case of names kept in place, repeated names, values.
// Whether the fields are still views (indexed or, past the indexed count, scanned)
// or already listed, and whether a name was repeated, the outcome is the same; a
// value set stays valid after the caller's copy is gone, and a field not touched is
// still the view it was.
TEST(ContextReuse, HeaderFieldOperationsAgreeWithAPlainList) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Name = Context::HeaderName;
  static constexpr Name kA("x-a"), kB("X-B"), kC("x-c"), kHost("host"), kLong("x-a-name-longer-than-a-word");
  struct Op {
    enum Kind { kDelText, kDelNamed, kSet, kList } kind;
    std::vector<Name> names;           // kDelText, kDelNamed
    std::vector<std::string> values;   // kSet: one a name
  };
  struct Case {
    const char* name;
    Fields start;
    std::vector<Op> ops;
  } cases[] = {
      {"set on no fields", {}, {{Op::kSet, {kA, kB}, {"1", "2"}}}},
      {"set in place and appended",
       {{"Host", "h"}, {"x-b", "old"}, {"Accept", "*/*"}},
       {{Op::kSet, {kA, kB, kC}, {"1", "2", "3"}}}},
      {"repeats dropped, case kept",
       {{"X-A", "0"}, {"Host", "h"}, {"x-a", "00"}, {"x-B", "9"}, {"x-A", "000"}},
       {{Op::kSet, {kA, kB}, {"1", "2"}}}},
      {"removed then set again",
       {{"x-a", "forged"}, {"Host", "h"}, {"X-B", "forged"}},
       {{Op::kDelNamed, {kA, kB}, {}}, {Op::kSet, {kB, kA}, {"2", "1"}}}},
      {"removed as text with repeats",
       {{"x-a", "1"}, {"X-A", "2"}, {"Host", "h"}, {"x-c", "3"}},
       {{Op::kDelText, {kA, kHost}, {}}, {Op::kSet, {kC}, {"three"}}}},
      {"removed by name with repeats",
       {{"x-a", "1"}, {"Host", "h"}, {"X-A", "2"}, {"x-b", "b"}},
       {{Op::kDelNamed, {kA, kC}, {}}, {Op::kSet, {kHost, kA}, {"h2", ""}}}},
      {"set twice, then listed and set", {{"Host", "h"}},
       {{Op::kSet, {kA, kLong}, {"1", std::string(700, 'l')}},
        {Op::kSet, {kA, kB}, {std::string(900, 'a'), "b"}},
        {Op::kList, {}, {}},
        {Op::kSet, {kA}, {"listed"}},
        {Op::kDelNamed, {kB}, {}}}},
      {"an empty value", {{"x-a", "1"}}, {{Op::kSet, {kA}, {""}}}},
  };
  // The plain list's operations.
  auto fold_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  auto del = [&](Fields& f, std::string_view n) { std::erase_if(f, [&](const auto& kv) { return fold_eq(kv.first, n); }); };
  auto set = [&](Fields& f, std::string_view n, const std::string& v) {
    auto first = std::ranges::find_if(f, [&](const auto& kv) { return fold_eq(kv.first, n); });
    if (first == f.end()) {
      f.emplace_back(std::string(n), v);
      return;
    }
    first->second = v;
    const size_t at = size_t(first - f.begin());
    Fields out(f.begin(), f.begin() + at + 1);
    for (size_t i = at + 1; i < f.size(); ++i)
      if (!fold_eq(f[i].first, n)) out.push_back(f[i]);
    f = std::move(out);
  };
  for (size_t padding : {size_t(0), size_t(50)}) {  // 50 more fields: past the index
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (padding ? ", past the index" : ""));
      Fields start = c.start;
      for (size_t i = 0; i < padding; ++i) start.emplace_back("X-Pad-" + std::to_string(i), "p");
      Fields want = start;
      Context ctx;
      for (int round = 0; round < 2; ++round) {  // a reset context alike
        SCOPED_TRACE(round);
        ctx.Reset();
        ctx.BeginRequest("GET", "/", "127.0.0.1:1", false);
        for (const auto& [k, v] : start) ctx.AddRequestHeaderView(k, v);
        want = start;
        bool listed = false;
        for (const Op& op : c.ops) {
          switch (op.kind) {
            case Op::kDelText: {
              std::vector<std::string_view> names;
              for (const Name& n : op.names) names.push_back(n.name());
              ctx.DelRequestHeaders(std::span<const std::string_view>(names));
              for (auto n : names) del(want, n);
              break;
            }
            case Op::kDelNamed:
              ctx.DelRequestHeaders(std::span<const Name>(op.names));
              for (const Name& n : op.names) del(want, n.name());
              break;
            case Op::kSet: {
              // The values given die right after the call.
              auto given = std::make_unique<std::vector<std::string>>(op.values);
              std::vector<Context::SetField> fields;
              for (size_t i = 0; i < op.names.size(); ++i) fields.emplace_back(op.names[i], (*given)[i]);
              ctx.SetRequestHeaders(fields);
              for (auto& v : *given) std::fill(v.begin(), v.end(), '#');
              given.reset();
              for (size_t i = 0; i < op.names.size(); ++i) set(want, op.names[i].name(), op.values[i]);
              break;
            }
            case Op::kList:
              (void)ctx.RequestHeaders();
              listed = true;
              break;
          }
        }
        Fields seen;
        ctx.ForEachRequestHeader([&](std::string_view n, std::string_view v) { seen.emplace_back(n, v); });
        EXPECT_EQ(seen, want);
        for (const auto& [k, v] : want) {
          std::string upper = k;
          for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
          auto first = std::ranges::find_if(want, [&](const auto& kv) { return fold_eq(kv.first, k); });
          EXPECT_EQ(ctx.HeaderView(upper), first->second) << k;
        }
        for (const Name& n : {kA, kB, kC, kHost, kLong}) {
          auto first = std::ranges::find_if(want, [&](const auto& kv) { return fold_eq(kv.first, n.name()); });
          EXPECT_EQ(ctx.HeaderView(n), first == want.end() ? std::string() : first->second) << n.name();
        }
        // A field never named by an operation is still its view of the head.
        if (!listed) {
          for (const auto& [k, v] : start) {
            if (!k.starts_with("X-Pad-")) continue;
            EXPECT_EQ(ctx.HeaderView(k).data(), v.data()) << k;
            break;
          }
        }
        Fields list(ctx.RequestHeaders().Fields().begin(), ctx.RequestHeaders().Fields().end());
        EXPECT_EQ(list, want);
      }
    }
  }
}

// Whatever a request chose for its reply, and a stop it saw, is gone after a reset,
// also when the context was reset once already before it was used again.
TEST(ContextReuse, ReplyStateIsBuiltAnewAfterUse) {
  struct Case {
    std::string what;
    std::function<void(Context&)> use;
  };
  const std::vector<Case> cases = {
      {"file", [](Context& c) { c.File("/nonexistent/f"); }},
      {"stream", [](Context& c) { c.Stream(200, "text/plain", [](StreamWriter&) { return Ok(); }); }},
      {"stop", [](Context& c) { c.internal().stop.request_stop(); }},
      {"stop through its source", [](Context& c) { c.StopSource().request_stop(); }},
      {"flags", [](Context& c) { c.internal().recovered = c.internal().multiplexed = true; }},
      {"connection marks", [](Context& c) {
         c.MarkOnConnection();
         c.SetStarted(std::chrono::steady_clock::now());
       }},
      // The kind back to a buffer, the parts still there.
      {"file, then an error", [](Context& c) {
         c.File("/nonexistent/f", {.content_type = "text/x", .attachment_name = "f", .ranges = false});
         c.Empty(500);
       }},
      {"stream, then a text", [](Context& c) {
         c.Stream(200, "text/plain", [](StreamWriter&) { return Ok(); });
         c.String(200, "x");
       }},
      // A forward handed over (nothing runs it here), alone and after other parts.
      {"forward", [](Context& c) {
         c.MarkOnConnection();
         (void)ReverseProxy(c, "http://127.0.0.1:9");
       }},
      {"stream, then a forward", [](Context& c) {
         c.Stream(200, "text/plain", [](StreamWriter&) { return Ok(); });
         c.MarkOnConnection();
         (void)ReverseProxy(c, "http://127.0.0.1:9");
       }},
      {"file, then a forward", [](Context& c) {
         c.File("/nonexistent/f", {.content_type = "text/x", .attachment_name = "f", .ranges = false});
         c.MarkOnConnection();
         (void)ReverseProxy(c, "http://127.0.0.1:9");
       }},
  };
  for (const auto& k : cases) {
    Context c;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(k.what + " round " + std::to_string(round));
      c.Reset();
      c.Reset();  // as a connection does after a reply and before the next request
      c.BeginRequest("GET", "/a", "127.0.0.1:1", false);
      const auto& in = c.internal();
      EXPECT_EQ(in.reply.kind, Context::BodyKind::kBuffer);
      EXPECT_TRUE(in.reply.file_path.empty());
      EXPECT_FALSE(in.reply.producer);
      EXPECT_TRUE(in.reply.file_opts.content_type.empty() && in.reply.file_opts.attachment_name.empty());
      EXPECT_TRUE(in.reply.file_opts.ranges);
      EXPECT_FALSE(in.reply.proxy);
      EXPECT_FALSE(in.reply_parts);
      EXPECT_FALSE(in.stop.stop_requested());
      EXPECT_FALSE(RequestStopToken(c).stop_requested());
      EXPECT_TRUE(RequestStopToken(c).stop_possible());
      EXPECT_FALSE(in.recovered || in.multiplexed || in.on_connection);
      EXPECT_EQ(c.Started(), std::chrono::steady_clock::time_point{});
      k.use(c);
    }
  }
}

// A forward's request is kept by its context for the next forward once nothing else
// holds it: the next one starts from a clean request (no body, head, or options of
// the last), and one still held by its exchange, or one that carried a given body,
// is never written to again.
TEST(ContextReuse, AForwardsRequestServesTheNextOnlyOnceReleased) {
  const std::string up = "http://127.0.0.1:9";
  auto forward_post = [&](Context& c, const ProxyOptions& opts) {
    c.BeginRequest("POST", "/first?a=1", "127.0.0.1:1", false);
    c.AddRequestHeaderView("Content-Length", "3");
    c.AddRequestHeaderView("X-First", "1");
    c.MarkOnConnection();
    ASSERT_TRUE(ReverseProxy(c, up, opts));
  };
  ProxyOptions plain;
  ProxyOptions with_opts;
  with_opts.first_reply_value_only = true;
  with_opts.header_timeout = std::chrono::milliseconds(7);
  with_opts.error_reply = [](Context& c, int) { c.Empty(599); };
  ProxyOptions given = with_opts;
  given.rewrite = [](ClientRequest& r) { r.body = "given"; };
  struct Case {
    std::string what;
    const ProxyOptions& first;
    bool held;          // the exchange still holds the first request
    bool reused;        // the second forward writes into the first's request
  } cases[] = {
      {"a forward with options, released", with_opts, false, true},
      {"a plain forward, still held", plain, true, false},
      {"a forward with a given body", given, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Context c;
    forward_post(c, k.first);
    std::shared_ptr<ProxyRequest> held = c.internal().reply.proxy;
    ASSERT_TRUE(held);
    std::weak_ptr<ProxyRequest> first = held;  // an address alone may come back from the allocator
    const std::string first_head = held->head;
    const auto first_body = held->body;
    if (!k.held) held.reset();

    c.Reset();
    c.BeginRequest("GET", "/second", "127.0.0.1:1", false);
    c.MarkOnConnection();
    ASSERT_TRUE(ReverseProxy(c, up));
    const auto& p = c.internal().reply.proxy;
    ASSERT_TRUE(p);
    EXPECT_EQ(first.lock() == p, k.reused);
    EXPECT_EQ(p->head, "GET /second HTTP/1.1\r\nHost: 127.0.0.1:9\r\n");
    EXPECT_EQ(p->body, ProxyRequest::Body::kNone);
    EXPECT_TRUE(p->given_body.empty());
    EXPECT_FALSE(p->length_without_body);
    EXPECT_FALSE(p->opts.first_reply_value_only);
    EXPECT_EQ(p->opts.header_timeout, ProxyOptions{}.header_timeout);
    EXPECT_FALSE(p->opts.error_reply);
    EXPECT_EQ(p->up->key, "127.0.0.1:9");
    if (held) {
      EXPECT_EQ(held->head, first_head);
      EXPECT_EQ(held->body, first_body);
    }
  }
}

TEST(ContextReuse, NothingOfARequestReachesTheNextOnItsConnection) {
  testing::TempDir dir;
  std::string file = dir.path + "/f.txt";
  std::ofstream(file) << "0123456789";
  for (bool inline_handlers : {true, false}) {
    ServerOptions opts;
    opts.inline_handlers = inline_handlers;
    TestServer srv(ReuseApp(file), opts);
    srv.Start();
    struct Case {
      std::string path, extra;
      size_t body_size;
      int status;
    } cases[] = {
        {"/first/buffer/7?q=1", "", 5, 201},
        {"/first/file/7?q=1", "Range: bytes=2-4\r\n", 5, 206},
        {"/first/stream/7?q=1", "", 5, 202},
        {"/first/crash/7?q=1", "", 5, 500},
        {"/first/abort/7?q=1", "", 5, 201},
        {"/first/pieces/7?q=1", "", 300u << 10, 200},
        {"/nowhere/7?q=1", "", 5, 404},
    };
    int fd = testing::Dial(srv.port);
    ASSERT_GE(fd, 0);
    std::string pending, head, body;
    for (const auto& c : cases) {
      std::string why = c.path + (inline_handlers ? " (inline)" : " (handler threads)");
      std::string first = "POST " + c.path +
                          " HTTP/1.1\r\nHost: a\r\nX-Secret: s3cret\r\nx-username: alice\r\n"
                          "Accept-Language: fr-FR\r\n" +
                          c.extra + "Content-Length: " + std::to_string(c.body_size) + "\r\n\r\n" +
                          std::string(c.body_size, 'b');
      ASSERT_TRUE(testing::SendAll(fd, first)) << why;
      ASSERT_TRUE(ReadReply(fd, pending, head, body)) << why;
      EXPECT_EQ(testing::StatusOf(head), c.status) << why << "\n" << head;
      std::string first_ctx;
      if (auto p = head.find("X-Ctx: "); p != std::string::npos)
        first_ctx = head.substr(p + 7, head.find("\r\n", p) - p - 7);

      ASSERT_TRUE(testing::SendAll(fd, "GET /probe HTTP/1.1\r\nHost: a\r\nX-Probe: yes\r\n\r\n")) << why;
      ASSERT_TRUE(ReadReply(fd, pending, head, body)) << why;
      ASSERT_EQ(testing::StatusOf(head), 200) << why << "\n" << head;
      EXPECT_EQ(head.find("X-Leak"), std::string::npos) << why << "\n" << head;
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << why << "\n" << head;
      auto seen = nlohmann::json::parse(body);
      ExpectClean(seen, why);
      // The same context served both: the checks above saw a reset, not a new one.
      if (!first_ctx.empty()) { EXPECT_EQ(seen["ctx"], first_ctx) << why; }
    }
    close(fd);
  }
}

// Each request on a connection is stamped when it is taken up, before its handler
// runs: a request without a body and one whose small body came with it, on the I/O
// thread and on a handler thread; the second request of a connection has its own
// stamp, not the first one's.
TEST(ContextReuse, RequestsAreStampedWhenTakenUp) {
  auto app = std::make_shared<App>();
  auto stamp = [](Context& c) {
    const auto at = c.Started();
    const bool before = at != std::chrono::steady_clock::time_point{} && at <= std::chrono::steady_clock::now();
    c.String(200, before ? std::to_string(at.time_since_epoch().count()) : "unset");
  };
  app->GET("/stamp", stamp);
  app->POST("/stamp", stamp);
  for (bool inline_handlers : {true, false}) {
    ServerOptions opts;
    opts.inline_handlers = inline_handlers;
    TestServer srv(app, opts);
    srv.Start();
    int fd = testing::Dial(srv.port);
    ASSERT_GE(fd, 0);
    std::string pending, head, body;
    long long last = 0;
    for (std::string req : {"GET /stamp HTTP/1.1\r\nHost: a\r\n\r\n",
                            "POST /stamp HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
                            "GET /stamp HTTP/1.1\r\nHost: a\r\n\r\n"}) {
      SCOPED_TRACE(req + (inline_handlers ? " (inline)" : " (handler threads)"));
      ASSERT_TRUE(testing::SendAll(fd, req));
      ASSERT_TRUE(ReadReply(fd, pending, head, body));
      ASSERT_EQ(testing::StatusOf(head), 200) << head;
      ASSERT_NE(body, "unset");
      const long long at = std::stoll(body);
      EXPECT_GT(at, last);
      last = at;
    }
    close(fd);
  }
}

}  // namespace
}  // namespace tvl::web
