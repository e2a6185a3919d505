/*
 * Checks path cleaning, query encoding and JSON type detection as plain functions against tables,
 * then sends real requests through Request and OSInvoke to a recording server. The fixture points
 * the process-wide OS settings at that server before each of its tests and resets them afterwards.
 * A fixture test makes a call and then looks either at what the server recorded or at the code in
 * the returned reply.
 */
#include "core/internal/tarvehttp/request.h"

#include <gtest/gtest.h>

#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::tarvehttp {
namespace {

// An empty path becomes the root, a relative one gains a leading slash, and ".." at the root is
// dropped, so "/../../os" gives "/os".
TEST(CleanPath, CollapsesResolvesAndDropsTheTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},           {"/", "/"},
      {"os/fan/list", "/os/fan/list"}, {"/os//fan///list/", "/os/fan/list"},
      {"/os/./fan/../fan/list", "/os/fan/list"}, {"/../../os", "/os"},
      {"/os/fan/..", "/os"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(EncodeQuery, SortedFormEncodedAndRepeated) {
  EXPECT_EQ(EncodeQuery({}), "");
  // Keys come out sorted although given as b, a, c. The two values of b become two pairs, and the
  // empty value of c keeps its "=".
  EXPECT_EQ(EncodeQuery({{"b", {"x y", "&="}}, {"a", {"1"}}, {"c", {""}}}), "a=1&b=x+y&b=%26%3D&c=");
}

TEST(IsJSONType, RecognisesJSONContentTypes) {
  struct Case {
    std::string ct;
    bool json;
  } cases[] = {
      {"application/json", true},           {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},           {"application/problem+json", true},
      {"text/json", true},                  {"text/plain", false},
      {"text/html", false},                 {"", false},
      {"image/json", false},                {"application/xml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONType(c.ct), c.json) << c.ct;
}

class RequestTest : public ::testing::Test {
 protected:
  // The server is a member, so it already runs when its base address is read here. TearDown must
  // reset the settings because the server goes away with the fixture.
  void SetUp() override { SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { SetOSSettings({}); }
  testing::RecordingServer os;
};

TEST_F(RequestTest, EmptyRequestSendsNothing) {
  EXPECT_EQ(Request(nullptr).code, "A00500");
  RequestArgs a;
  // Arguments with nothing but a URL count as empty, just like a null pointer.
  a.url = OSURL("/os/x");
  auto r = Request(&a);
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "request is empty");
  EXPECT_TRUE(os.Requests().empty());
}

TEST_F(RequestTest, HeadersOfTheTypedRequest) {
  osentity::UserGroupNamespace ugn{"alice", "alice", ""};
  RequestArgs a;
  a.ugn = &ugn;
  a.url = OSURL("/os/x");
  a.method = "GET";
  a.body = nlohmann::json{{"k", 1}};
  auto r = Request(&a);
  EXPECT_TRUE(r.Ok());
  auto rec = os.Last();
  EXPECT_EQ(rec.body, "");  // no body with GET
  EXPECT_TRUE(rec.headers.Has("x-namespace"));
  // Get alone could not tell an empty header from an absent one, hence the Has check before it.
  EXPECT_EQ(rec.headers.Get("x-namespace"), "");
  EXPECT_EQ(rec.headers.Get("x-username"), "alice");
  EXPECT_FALSE(rec.headers.Has("x-pool-name"));
  EXPECT_TRUE(rec.headers.Has("Accept-Language"));

  a.ugn = nullptr;
  a.pool_name = "pool1";
  (void)Request(&a);
  rec = os.Last();
  EXPECT_FALSE(rec.headers.Has("x-username"));
  EXPECT_FALSE(rec.headers.Has("x-group-name"));
  EXPECT_EQ(rec.headers.Get("x-pool-name"), "pool1");
}

TEST_F(RequestTest, InvokeJoinsRepeatedHeadersAndCleansThePath) {
  OSInvokeArgs a;
  a.path = "os//fan/list/";
  a.method = "POST";
  a.headers.Add("X-Tag", "a");
  a.headers.Add("X-Tag", "b");
  a.body = nlohmann::json{{"k", "<&>"}};
  (void)OSInvoke(a);
  auto rec = os.Last();
  EXPECT_EQ(rec.path, "/os/fan/list");
  // Two additions under one name travel as a single header line.
  EXPECT_EQ(rec.headers.Values("X-Tag"), std::vector<std::string>{"a, b"});
  // Parsed before comparing, so the test does not depend on how "<&>" is escaped.
  EXPECT_EQ(nlohmann::json::parse(rec.body), (nlohmann::json{{"k", "<&>"}}));
}

TEST_F(RequestTest, RepliesThatAreNotDecoded) {
  struct Case {
    testing::Reply reply;
    std::string code;
  } cases[] = {
      {[] { testing::Reply r; r.status = 204; r.body = ""; return r; }(), ""},
      {[] { testing::Reply r; r.content_type = "text/html"; return r; }(), ""},
      {[] { testing::Reply r; r.status = 404; r.body = "not found"; return r; }(), ""},
      {[] { auto r = testing::Envelope("A00404", nullptr, "nope"); r.status = 404; return r; }(), "A00404"},
      {[] { testing::Reply r; r.body = "[1]"; return r; }(), "A00600"},
  };
  // The code stays empty for a 204, for HTML and for a plain-text 404. An envelope keeps its own
  // code even under 404, while JSON that is an array gives A00600.
  for (const auto& c : cases) {
    os.Set("/os/r", c.reply);
    OSInvokeArgs a{"/os/r", "GET", {}, std::nullopt, {}};
    EXPECT_EQ(OSInvoke(a).code, c.code) << c.reply.status << " " << c.reply.body;
  }
}

}  // namespace
}  // namespace tvl::core::tarvehttp
