// The core's access log as `make run` starts the core under the OS service: a
// forwarded route's line carries the status and body the OS service gave the
// client, not what the core's handler left before the forward ran.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"

namespace tvl::core::tvlcore {
namespace {

using testutil::CallRaw;

class CoreAccessLogTest : public testutil::CoreUnderTheOSService {
 protected:
  // The core's access line of `uri`, once its log holds it (null after 30 s).
  nlohmann::json LineOf(const std::string& uri) {
    nlohmann::json found;
    cmd::testutil::WaitUntil(
        [&] {
          std::istringstream in(root_.Read("/tarvelle/log/tvlserver.log"));
          for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.contains("request") && j["request"].value("uri", "") == uri) found = j;
          }
          return found.is_object();
        },
        std::chrono::seconds(30));
    return found;
  }
};

TEST_F(CoreAccessLogTest, AForwardedRoutesLineCarriesTheOSServicesReply) {
  const std::vector<std::pair<std::string, std::string>> login{{"x-token", token_}, {"x-device-id", "dev1"}};
  struct Case {
    std::string what, target;
    bool login;
  };
  const std::vector<Case> cases = {
      {"a logged-in forward", "/tvl/fan/list?from=access-log-test", true},
      {"an unchecked forward", "/tvl/fan/list/bench?from=access-log-test", false},
  };
  for (const auto& k : cases) {
    auto got = CallRaw(client_, CoreBase(), k.target,
                       k.login ? login : std::vector<std::pair<std::string, std::string>>{});
    ASSERT_EQ(got.status, 200) << k.what;
    ASSERT_FALSE(got.body.empty()) << k.what;
    auto line = LineOf(k.target);
    ASSERT_TRUE(line.is_object()) << k.what << ": no line";
    EXPECT_EQ(line["status"], got.status) << k.what;
    EXPECT_EQ(line["size"], got.body.size()) << k.what;
    EXPECT_GT(line["duration"].get<double>(), 0) << k.what;
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
