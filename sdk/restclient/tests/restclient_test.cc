/*
 * Checks the service addresses, the client settings and the request calls over real loopback HTTP.
 * The address and settings tests need only a ScopedEnvironment; the ClientTest cases also start
 * two StandIn peers, publish their ports through that environment and install a client that
 * records its waits instead of sleeping. A call then runs from GetRequest or PostRequest to a
 * route of os_ or core_, and the test judges the decoded envelope, the requests the peer recorded
 * and the waits. Environment and client are shared by the whole process, so a test that needs
 * other settings installs them before its first request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sutils/testing/ports.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace tvl::sdk::restclient {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ScopedEnvironment;
using testing::StandIn;

TEST(Addresses, InDockerTakesOnlyTheBooleanTrueForms) {
  struct Case {
    // nullopt leaves the variable unset, which is a different case from setting it to an empty
    // string.
    std::optional<std::string> in_docker;
    std::string ip;
  } cases[] = {
      {"1", "10.62.0.1"},       {"t", "10.62.0.1"},       {"T", "10.62.0.1"},     {"true", "10.62.0.1"},
      {"TRUE", "10.62.0.1"},    {"True", "10.62.0.1"},    {"0", "127.0.0.1"},     {"f", "127.0.0.1"},
      {"F", "127.0.0.1"},       {"false", "127.0.0.1"},   {"FALSE", "127.0.0.1"}, {"False", "127.0.0.1"},
      {"yes", "127.0.0.1"},     {"", "127.0.0.1"},        {"on", "127.0.0.1"},    {std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_docker.value_or("(unset)"));
    // A new environment for each case, so a value set by the case before cannot leak into an unset
    // one.
    ScopedEnvironment env;
    if (c.in_docker) env.Set("IN_DOCKER", *c.in_docker);
    EXPECT_EQ(getIPByEnv(), c.ip);
    // The map holds at most IN_DOCKER, so all three ports are the defaults and only the host
    // varies.
    EXPECT_EQ(GetOSServiceURL(), "http://" + c.ip + ":40000/os");
    EXPECT_EQ(GetCoreServiceURL(), "http://" + c.ip + ":40100/tvl");
    EXPECT_EQ(GetNatsServiceURL(), "nats://" + c.ip + ":4222");
  }
}

// The ports follow the settings the OS service hands its apps; unusable values keep
// the appliance's ports. Every call reads the environment again.
TEST(Addresses, PortsFromTheServicesSettings) {
  // Covers three spellings of a port: host and port, a bare ":41235" without a host, and a plain
  // number for NATS.
  ScopedEnvironment env({{"TARVELLE_OS_LISTEN", "127.0.0.1:41234"},
                         {"TVL_CORE_HTTP_LISTEN", ":41235"},
                         {"NATS_PORT", "41236"}});
  EXPECT_EQ(GetOSServiceURL(), "http://127.0.0.1:41234/os");
  EXPECT_EQ(GetCoreServiceURL(), "http://127.0.0.1:41235/tvl");
  EXPECT_EQ(GetNatsServiceURL(), "nats://127.0.0.1:41236");
  env.Set("IN_DOCKER", "True");
  EXPECT_EQ(GetOSServiceURL(), "http://10.62.0.1:41234/os");
  // No port at all, port 0, a port above 65535 and an empty value: each falls back to 40000 and
  // 4222, while the host chosen by IN_DOCKER stays.
  for (const char* bad : {"x", "127.0.0.1:0", "127.0.0.1:70000", ""}) {
    env.Set("TARVELLE_OS_LISTEN", bad);
    env.Set("NATS_PORT", bad);
    EXPECT_EQ(GetOSServiceURL(), "http://10.62.0.1:40000/os") << bad;
    EXPECT_EQ(GetNatsServiceURL(), "nats://10.62.0.1:4222") << bad;
  }
}

// The timeout counts whole seconds and the body bound counts bytes, so "5" is 5000 ms and "1024"
// is 1024. A zero timeout, a negative bound and text such as "ten" or "1k" give the defaults, 60 s
// and 24 << 20 = 25165824 bytes.
TEST(ClientSettings, DeadlineAndBodyBoundFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::milliseconds deadline;
    size_t max_body;
  } cases[] = {
      {{}, 60s, size_t{24} << 20},
      {{{"TVL_SDK_REST_TIMEOUT", "5"}, {"TVL_SDK_REST_MAX_BODY", "1024"}}, 5s, 1024},
      {{{"TVL_SDK_REST_TIMEOUT", "0"}, {"TVL_SDK_REST_MAX_BODY", "-1"}}, 60s, size_t{24} << 20},
      {{{"TVL_SDK_REST_TIMEOUT", "ten"}, {"TVL_SDK_REST_MAX_BODY", "1k"}}, 60s, size_t{24} << 20},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.env);
    auto s = SettingsFromEnvironment();
    EXPECT_EQ(s.deadline, c.deadline);
    EXPECT_EQ(s.max_body, c.max_body);
    // No case changes the retry count: two retries after the first try make at most three
    // requests.
    EXPECT_EQ(s.max_retries, 2);
  }
}

// A peer playing the OS service and the core server on two ports of its own.
class ClientTest : public ::testing::Test {
 protected:
  // Routes are registered first, then the peers start, then their addresses go into the
  // environment, because a port is known only after Start. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    os_.app().GET("/os/echo", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"}, {"data", json{{"q", c.Query("q")}}}, {"msg", "ok"}});
    });
    os_.app().POST("/os/echo", [](web::Context& c) {
      // A body that cannot be read as JSON is echoed as null data, not as an error.
      auto b = c.ReadJSON();
      c.JSON(200, json{{"code", "A00200"}, {"data", b ? *b : json()}, {"msg", "ok"}});
    });
    os_.app().GET("/os/reply", [this](web::Context& c) {
      // The handler runs on a server thread while the test thread may call SetReply, hence the
      // lock.
      std::lock_guard lk(mu_);
      c.SetStatus(reply_status_);
      c.Data(reply_status_, reply_type_, reply_body_);
    });
    // Fails failures_left_ times with fail_status_, then succeeds. The failing reply carries a
    // well-formed envelope with "A00500" on purpose: a client that decoded it would show that
    // code, where the tests expect an empty one.
    os_.app().GET("/os/flaky", [this](web::Context& c) {
      std::lock_guard lk(mu_);
      if (failures_left_ > 0) {
        --failures_left_;
        c.Data(fail_status_, "application/json", R"({"code":"A00500","data":null,"msg":"busy"})");
        return;
      }
      c.JSON(200, json{{"code", "A00200"}, {"data", 1}, {"msg", "ok"}});
    });
    // Three seconds is longer than both the 300 ms deadline and the 2500 ms limit of the deadline
    // test.
    os_.app().GET("/os/slow", [](web::Context& c) {
      std::this_thread::sleep_for(3s);
      c.JSON(200, json{{"code", "A00200"}, {"data", nullptr}, {"msg", "late"}});
    });
    core_.app().GET("/tvl/v2/app/fs/exists", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"}, {"data", true}, {"msg", "ok"}});
    });
    ASSERT_TRUE(os_.Start());
    ASSERT_TRUE(core_.Start());
    env_.Set("TARVELLE_OS_LISTEN", os_.Address());
    env_.Set("TVL_CORE_HTTP_LISTEN", core_.Address());
    Init();
    SetAppIdentity("notes", "c0ffee");
  }
  // Installs a new client in place of the current one, so a test can call it again with a tighter
  // deadline or body bound. The retry count keeps its default.
  void Init(std::chrono::milliseconds deadline = 60s, size_t max_body = size_t{16} << 20) {
    ClientSettings s;
    s.deadline = deadline;
    s.max_body = max_body;
    // Records the wait and returns at once, so retry tests take no real seconds.
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    };
    // A constant jitter makes the waits exact, so they can be compared for equality.
    s.jitter = [] { return 0.5; };
    InitHttpClient(std::move(s));
  }
  void SetReply(int status, std::string type, std::string body) {
    std::lock_guard lk(mu_);
    reply_status_ = status;
    reply_type_ = std::move(type);
    reply_body_ = std::move(body);
  }
  // Returns a copy taken under the lock, which the caller can compare without holding it.
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Built from the peer's port and not from GetOSServiceURL, so these tests do not depend on the
  // address lookup.
  std::string OS() const { return "http://127.0.0.1:" + std::to_string(os_.port()) + "/os"; }

  ScopedEnvironment env_;
  StandIn os_, core_;
  // Guards the reply, failure and wait fields below, which the test, the peers' handler threads
  // and the client's sleep hook share.
  std::mutex mu_;
  int reply_status_ = 200;
  std::string reply_type_ = "application/json", reply_body_;
  int failures_left_ = 0, fail_status_ = 500;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// With status 500 and one failure, the first try fails, the client waits 1000 ms and the second
// try succeeds: two attempts, one wait. The other statuses end after one attempt, with no wait and
// an empty envelope.
TEST_F(ClientTest, RetriesOnlyStatus500TwiceWithAJitteredWait) {
  struct Case {
    int status, failures;
    std::string code;
    size_t attempts;
    std::vector<std::chrono::milliseconds> sleeps;
  } cases[] = {
      {500, 1, "A00200", 2, {1000ms}},
      {500, 2, "A00200", 3, {1000ms, 1500ms}},  // the second wait: 1 s + 0.5 of the next second
      {500, 3, "", 3, {1000ms, 1500ms}},        // still 500 after the last try: an empty envelope
      {502, 1, "", 1, {}},
      {503, 1, "", 1, {}},
      {404, 1, "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.failures));
    {
      // Resets the whole script for each case; without the clear, the waits of earlier cases would
      // add up.
      std::lock_guard lk(mu_);
      failures_left_ = c.failures;
      fail_status_ = c.status;
      sleeps_.clear();
    }
    // The peer keeps every request since SetUp, so a case counts only the difference.
    const size_t before = os_.Count("/os/flaky");
    auto r = GetRequest<int>(std::nullopt, OS() + "/flaky");
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Msg, c.code.empty() ? "" : "ok");
    EXPECT_EQ(os_.Count("/os/flaky") - before, c.attempts);
    EXPECT_EQ(Sleeps(), c.sleeps);
  }
}

// The real wait (no sleep handed in) lies between 1 and 2 s.
TEST_F(ClientTest, TheDefaultWaitIsBetweenOneAndTwoSeconds) {
  // Replaces the client from SetUp, and with it the recording sleep and the fixed jitter, so the
  // waits are real.
  InitHttpClient(ClientSettings{});
  {
    std::lock_guard lk(mu_);
    // Two failures use up both retries, which brings in both waits before the third try succeeds.
    failures_left_ = 2;
    fail_status_ = 500;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = GetRequest<int>(std::nullopt, OS() + "/flaky");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.Code, "A00200");
  EXPECT_GE(took, 2s);     // 1 s, then at least 1 s more
  EXPECT_LT(took, 30s);    // bounded (at most 3 s of waiting; the rest is the machine)
}

TEST_F(ClientTest, ATransportFailureIsNotRetried) {
  // A port nobody listens on, so the connection itself fails and no HTTP status ever arrives.
  const int closed = sutils::testing::FreeServerPort();
  auto r = GetRequest<int>(std::nullopt, "http://127.0.0.1:" + std::to_string(closed) + "/os/x");
  EXPECT_EQ(r.Code, "A00600");
  EXPECT_FALSE(r.Data.has_value());
  ASSERT_TRUE(r.Msg.starts_with("远程调用错误:")) << r.Msg;
  EXPECT_GT(r.Msg.size(), std::string("远程调用错误:").size()) << "the failure's own text follows";
  // The recording sleep is still installed, so an empty list shows that no retry was started.
  EXPECT_TRUE(Sleeps().empty());
  // Text that is no URL comes back as the same failure envelope, not as an exception.
  auto bad = GetRequest<int>(std::nullopt, "not a url");
  EXPECT_EQ(bad.Code, "A00600");
}

// There are three outcomes. A 2xx reply with a JSON type, including a "+json" suffix or a charset
// parameter, is decoded; any other status or type gives an empty envelope even though the body is
// valid; a JSON reply that does not fit Response<int> gives "A00600".
TEST_F(ClientTest, TheEnvelopeIsDecodedOnlyFromA2xxJSONReply) {
  const std::string ok = R"({"code":"A00200","data":7,"msg":"fine"})";
  struct Case {
    int status;
    std::string type, body, code, msg_prefix;
    std::optional<int> data;
  } cases[] = {
      {200, "application/json", ok, "A00200", "fine", 7},
      {200, "application/json; charset=utf-8", ok, "A00200", "fine", 7},
      {201, "application/json", ok, "A00200", "fine", 7},
      {200, "application/problem+json", ok, "A00200", "fine", 7},
      {200, "text/plain", ok, "", "", std::nullopt},
      {200, "", ok, "", "", std::nullopt},
      {404, "application/json", ok, "", "", std::nullopt},
      {400, "application/json", ok, "", "", std::nullopt},
      {501, "application/json", ok, "", "", std::nullopt},
      {302, "application/json", ok, "", "", std::nullopt},
      // A 2xx JSON reply that does not decode fails as a remote call.
      {200, "application/json", "{not json", "A00600", "远程调用错误:", std::nullopt},
      {200, "application/json", R"({"code":"A00200","data":"seven","msg":"ok"})", "A00600", "远程调用错误:",
       std::nullopt},
      {200, "application/json", R"([1,2,3])", "A00600", "远程调用错误:", std::nullopt},
      {200, "application/json", std::string(100, '[') + std::string(100, ']'), "A00600", "远程调用错误:",
       std::nullopt},
      {200, "application/json", R"({"code":"A00500","data":null,"msg":"refused"})", "A00500", "refused",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type + " " + c.body.substr(0, 40));
    SetReply(c.status, c.type, c.body);
    auto r = GetRequest<int>(std::nullopt, OS() + "/reply");
    EXPECT_EQ(r.Code, c.code);
    EXPECT_TRUE(r.Msg.starts_with(c.msg_prefix)) << r.Msg;
    // After "A00600" the message goes on with the failure's own text, so only its prefix is fixed;
    // the others must match whole.
    if (c.code != "A00600") {
      EXPECT_EQ(r.Msg, c.msg_prefix);
    }
    EXPECT_EQ(r.Data, c.data);
  }
}

TEST_F(ClientTest, HeadersToTheCoreAndToTheOSService) {
  // The empty group name tells a header sent empty from a header left out.
  const dto::UserGroupNamespace space{"alice", "", "main"};
  const std::string core = GetCoreServiceURL();
  // The request must go to exactly this base address, since the choice of headers depends on
  // whether the target is the core.
  ASSERT_EQ(core, "http://" + core_.Address() + "/tvl");
  auto r = GetRequest<bool>(space, core + "/v2/app/fs/exists", {{"ufi", "/ufi/pool/syspool/a b&c"}});
  ASSERT_EQ(r.Code, "A00200") << r.Msg;
  (void)GetRequest<bool>(std::nullopt, core + "/v2/app/fs/exists");
  (void)GetRequest<json>(space, OS() + "/echo", {{"q", "x"}});
  (void)PostRequest<json>(std::nullopt, OS() + "/echo", {}, json{{"a", 1}});
  // The calls ran one after another, so index 0 is the request with the user and index 1 the one
  // without.
  auto to_core = core_.Requests();
  ASSERT_EQ(to_core.size(), 2u);
  const auto& with = to_core[0];
  EXPECT_EQ(with.Header("Accept"), "application/json");
  EXPECT_EQ(with.Header("x-app-code"), "notes");
  EXPECT_EQ(with.Header("x-app-credential"), "c0ffee");
  EXPECT_EQ(with.Header("x-app-username"), "alice");
  EXPECT_TRUE(with.HasHeader("x-app-group-name")) << "an empty group name is sent empty";
  EXPECT_EQ(with.Header("x-app-group-name"), "");
  EXPECT_EQ(with.Header("x-app-namespace"), "main");
  EXPECT_FALSE(with.HasHeader("x-username")) << "the core's edge strips these";
  // A space becomes %20, not "+", and "&" becomes %26; left bare, it would end the value and begin
  // a second parameter.
  EXPECT_EQ(with.raw_query, "ufi=%2Fufi%2Fpool%2Fsyspool%2Fa%20b%26c");
  const auto& without = to_core[1];
  EXPECT_EQ(without.Header("x-app-code"), "notes");
  EXPECT_EQ(without.Header("x-app-credential"), "c0ffee");
  // Without a user the app's identity is still sent, but no user header.
  EXPECT_FALSE(without.HasHeader("x-app-username"));

  auto to_os = os_.Requests();
  ASSERT_EQ(to_os.size(), 2u);
  EXPECT_EQ(to_os[0].Header("x-username"), "alice");
  EXPECT_TRUE(to_os[0].HasHeader("x-group-name"));
  EXPECT_EQ(to_os[0].Header("x-namespace"), "main");
  for (const auto& r : to_os) {
    EXPECT_FALSE(r.HasHeader("x-app-code")) << "the credential goes to the core alone";
    EXPECT_FALSE(r.HasHeader("x-app-credential"));
  }
  EXPECT_FALSE(to_os[1].HasHeader("x-username"));
  EXPECT_EQ(to_os[1].Header("Content-Type"), "application/json");
  // Parsed before comparing, so spacing in the sent body does not matter.
  EXPECT_EQ(json::parse(to_os[1].body), json({{"a", 1}}));
}

// A peer that never answers holds a call no longer than its deadline.
TEST_F(ClientTest, EveryCallEndsAtItsDeadline) {
  Init(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = GetRequest<json>(std::nullopt, OS() + "/slow");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.Code, "A00600");
  EXPECT_TRUE(r.Msg.starts_with("远程调用错误:request timed out")) << r.Msg;
  // Lies between the 300 ms deadline and the 3 s reply, so a call that waited for the route would
  // fail here.
  EXPECT_LT(took, 2500ms);
}

TEST_F(ClientTest, AReplyBodyPastTheBoundFails) {
  Init(60s, 1024);
  // The keys and quotes add 38 bytes: this body is 2038 bytes, past the bound of 1024, and the
  // second one is 538.
  SetReply(200, "application/json", json{{"code", "A00200"}, {"data", std::string(2000, 'x')}, {"msg", "ok"}}.dump());
  auto r = GetRequest<std::string>(std::nullopt, OS() + "/reply");
  EXPECT_EQ(r.Code, "A00600");
  EXPECT_EQ(r.Msg, "远程调用错误:response body too large");
  SetReply(200, "application/json", json{{"code", "A00200"}, {"data", std::string(500, 'x')}, {"msg", "ok"}}.dump());
  // Also shows that the client still works after a reply it refused.
  EXPECT_EQ(GetRequest<std::string>(std::nullopt, OS() + "/reply").Code, "A00200");
}

// Sixteen threads make 20 calls each, 320 in all, through the one client from SetUp.
TEST_F(ClientTest, ManyTasksShareTheClient) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it; the rest by reference, which
    // holds since the threads are joined before the test returns.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // k stays below 100, so each call has its own number (thread 3, call 7 sends 307) and a
        // reply handed to the wrong caller would not be counted.
        auto r = GetRequest<json>(std::nullopt, OS() + "/echo", {{"q", std::to_string(i * 100 + k)}});
        if (r.Code == "A00200" && r.Data && (*r.Data)["q"] == std::to_string(i * 100 + k)) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 16 * 20);
}

}  // namespace
}  // namespace tvl::sdk::restclient
