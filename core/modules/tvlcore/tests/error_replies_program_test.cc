// What a client meets at the edge of both programs, started as `make run` starts
// them: a path nobody serves, a known path asked with another method, and a login
// coming back to the app gate with a state the gate never gave. Each answers the
// envelope with a fitting status and a text in the client's language. (A file to
// download that is not there: the core's program test of the file routes; keys
// answered as their text: the codec and share program tests.)
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"

namespace tvl::core::tvlcore {
namespace {

// The en-US texts the answers carry.
constexpr const char* kNotFound = "not found";
constexpr const char* kMethodNotAllowed = "This request method is not allowed on this path";
constexpr const char* kStateMismatch = "This login was not started here or has expired. Please open the app again";

using ErrorRepliesTest = testutil::CoreUnderTheOSService;

TEST_F(ErrorRepliesTest, BothProgramsAnswerClientMistakesWithTheirEnvelopeAndStatus) {
  enum class To { kOS, kCore };
  enum class Who { kNobody, kLogin };
  struct Case {
    std::string name;
    To to;
    Who who;
    std::string method, target;
    int status;
    std::string code, msg, allow;  // allow "": no such header
  } cases[] = {
      {"OS: a path no route serves", To::kOS, Who::kNobody, "GET", "/os/no/such/route", 404, "A00404",
       kNotFound, ""},
      {"OS: a path outside the API", To::kOS, Who::kNobody, "GET", "/no/such/path", 404, "A00404", kNotFound,
       ""},
      {"OS: the readiness probe asked by GET", To::kOS, Who::kNobody, "GET", "/os/status/ready", 405, "A00405",
       kMethodNotAllowed, "HEAD"},
      {"OS: a POST route asked by GET", To::kOS, Who::kNobody, "GET", "/os/codec/rtsp/out", 405, "A00405",
       kMethodNotAllowed, "POST"},
      {"core: a /tvl path no route serves", To::kCore, Who::kLogin, "GET", "/tvl/no/such/route", 404, "A00404",
       kNotFound, ""},
      {"core: a path outside /tvl", To::kCore, Who::kNobody, "GET", "/no/such/path", 404, "A00404", kNotFound,
       ""},
      {"core: the root", To::kCore, Who::kNobody, "GET", "/", 404, "A00404", kNotFound, ""},
      {"core: the login asked by GET", To::kCore, Who::kNobody, "GET", "/tvl/user/login", 405, "A00405",
       kMethodNotAllowed, "POST"},
      {"core: a login back at the app gate with a foreign state", To::kCore, Who::kNobody, "GET",
       "/tvl/faas/notes/dashboard?code=c0de&state=not-mine", 400, "A00400", kStateMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.target);
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Language", "en-US"}};
    if (c.who == Who::kLogin) headers.insert(headers.end(), {{"x-token", token_}, {"x-device-id", "dev1"}});
    auto got = testutil::CallRaw(client_, c.to == To::kOS ? OSBase() : CoreBase(), c.target, headers, c.method);
    EXPECT_EQ(got.status, c.status) << got.body;
    auto json = nlohmann::json::parse(got.body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "an envelope: " << got.body;
    EXPECT_EQ(json.value("code", ""), c.code) << got.body;
    EXPECT_TRUE(json.contains("data") && json["data"].is_null()) << got.body;
    EXPECT_EQ(json.value("msg", ""), c.msg) << got.body;
    EXPECT_EQ(got.headers.Get("Allow"), c.allow);
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
