// The error-reporting client: DSN forms, events posted to a small local receiver with
// the tracker's key, a flush bounded while the receiver holds the reply, and nothing
// ever sent without a DSN.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/sutils/testing/ports.h"
#include "common/web/server.h"
#include "core/internal/errreport/errreport.h"

namespace tvl::core::errreport {
namespace {

using namespace std::chrono_literals;

TEST(ParseDSN, FormsAndRefusals) {
  struct Case {
    std::string dsn;
    std::string want_url;  // "" when refused
    std::string want_key;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.net/42",
       "https://errors.example.net/api/42/store/", "0123456789abcdef0123456789abcdef"},
      {"http://key:secret@127.0.0.1:9000/base/path/7/", "http://127.0.0.1:9000/base/path/api/7/store/", "key"},
      {"ftp://key@host/1", "", ""},
      {"https://host/1", "", ""},
      {"https://@host/1", "", ""},
      {"https://key@/1", "", ""},
      {"https://key@host", "", ""},
      {"https://key@host/", "", ""},
      {"https://key@host/abc", "", ""},
      {"https://key@host/1?x=/2", "", ""},
      {"https://key@evil@host/1", "", ""},
      {"no scheme at all", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDSN(c.dsn);
    if (c.want_url.empty()) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().msg.starts_with("invalid DSN: ")) << d.error().msg;
      continue;
    }
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(d->StoreURL(), c.want_url);
    EXPECT_EQ(d->public_key, c.want_key);
    EXPECT_EQ(d->AuthValue("tc/1"), "Sentry sentry_version=7, sentry_client=tc/1, sentry_key=" + c.want_key);
  }
}

// A receiver of posted events; while `hold` is set a post waits until it is cleared.
struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::pair<std::string, nlohmann::json>> got;  // auth header, event
  std::vector<std::string> paths;
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  web::Server server{app};
  int port = 0;

  Receiver() {
    app->POST("/api/9/store/", [this](web::Context& c) {
      auto body = c.ReadJSON();
      std::unique_lock lk(mu);
      got.emplace_back(c.Header("X-Sentry-Auth"), body ? *body : nlohmann::json("unreadable"));
      cv.notify_all();
      cv.wait_for(lk, 30s, [this] { return !hold; });
      c.JSON(200, {{"id", "x"}});
    });
    auto p = server.Listen("127.0.0.1", sutils::testing::FreeServerPort());
    EXPECT_TRUE(p) << p.error().msg;
    port = p ? *p : 0;
    server.Start();
  }
  ~Receiver() {
    Release();
    server.Shutdown(1s);
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::string DSN() const { return "http://pubkey@127.0.0.1:" + std::to_string(port) + "/9"; }
};

TEST(Client, PostsEventsWithTheKeyAndFlushes) {
  Receiver r;
  auto c = Client::New(r.DSN(), {.release = "tarvellecore@test"});
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE((*c)->Enabled());
  EXPECT_TRUE((*c)->CaptureMessage("error", "disk <sda> failed & \"gone\""));
  EXPECT_TRUE((*c)->CaptureMessage("warning", "second"));
  ASSERT_TRUE((*c)->Flush(20s));
  EXPECT_EQ((*c)->Sent(), 2u);
  EXPECT_EQ((*c)->Accepted(), 2u);
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.got.size(), 2u);
  const auto& [auth, ev] = r.got[0];
  EXPECT_EQ(auth, "Sentry sentry_version=7, sentry_client=tarvellecore@test, sentry_key=pubkey");
  EXPECT_EQ(ev["message"]["formatted"], "disk <sda> failed & \"gone\"");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["release"], "tarvellecore@test");
  EXPECT_TRUE(std::regex_match(ev["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << ev;
  EXPECT_TRUE(std::regex_match(ev["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << ev;
  EXPECT_NE(r.got[1].second["event_id"], ev["event_id"]);
  EXPECT_EQ(r.got[1].second["level"], "warning");
}

// A flush gives up after its bound while the tracker holds the reply, and succeeds
// once the reply came.
TEST(Client, FlushIsBoundedWhileThePostIsUnanswered) {
  Receiver r;
  r.hold = true;
  auto c = Client::New(r.DSN(), {.request_timeout = 30s});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->CaptureMessage("error", "held"));
  {
    std::unique_lock lk(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lk, 20s, [&] { return !r.got.empty(); }));
  }
  EXPECT_FALSE((*c)->Flush(50ms));
  EXPECT_EQ((*c)->Sent(), 0u);
  r.Release();
  EXPECT_TRUE((*c)->Flush(20s));
  EXPECT_EQ((*c)->Accepted(), 1u);
}

// An unreachable tracker: the post fails, is counted, and nothing waits for ever.
TEST(Client, UnreachableTrackerCountsAFailedPost) {
  int port = sutils::testing::FreeServerPort();
  auto c = Client::New("http://k@127.0.0.1:" + std::to_string(port) + "/1");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->CaptureMessage("error", "x"));
  ASSERT_TRUE((*c)->Flush(20s));
  EXPECT_EQ((*c)->Sent(), 1u);
  EXPECT_EQ((*c)->Accepted(), 0u);
}

TEST(Client, WithoutADsnNothingIsQueuedOrSent) {
  auto c = Client::New("");
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Enabled());
  EXPECT_FALSE((*c)->CaptureMessage("error", "x"));
  EXPECT_TRUE((*c)->Flush(0ms));
  EXPECT_EQ((*c)->Sent(), 0u);

  // The process-wide client: a bad DSN is an error and leaves a disabled client.
  EXPECT_FALSE(Init("https://nokey/1"));
  EXPECT_FALSE(Global().Enabled());
  EXPECT_FALSE(Global().CaptureMessage("error", "x"));
  EXPECT_TRUE(Init(""));
  EXPECT_FALSE(Global().Enabled());
  EXPECT_TRUE(Flush(0ms));
}

TEST(Client, AFullQueueDropsFurtherEvents) {
  Receiver r;
  r.hold = true;
  auto c = Client::New(r.DSN(), {.max_queue = 2, .request_timeout = 30s});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->CaptureMessage("error", "first"));
  {
    // The first post is under way (not queued any more).
    std::unique_lock lk(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lk, 20s, [&] { return !r.got.empty(); }));
  }
  EXPECT_TRUE((*c)->CaptureMessage("error", "2"));
  EXPECT_TRUE((*c)->CaptureMessage("error", "3"));
  EXPECT_FALSE((*c)->CaptureMessage("error", "4"));
  r.Release();
  ASSERT_TRUE((*c)->Flush(20s));
  EXPECT_EQ((*c)->Accepted(), 3u);
}

}  // namespace
}  // namespace tvl::core::errreport
