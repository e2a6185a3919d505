#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sdk/log/log.h"
#include "sdk/restclient/app_info.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace tvl::sdk::restclient {
namespace {

using json = nlohmann::json;

// The SDK's log lines of a test.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    log::SetSink([this](const log::Entry& e) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(log::LevelName(e.level)) + " " + std::string(e.message));
    });
  }
  // The sink holds `this`, so it is removed before the members go; a later log line would
  // otherwise write to a destroyed vector.
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// The answers of the OS service's GET "/os/app/info": a record, null data for an app
// it does not know, its parameter error without a code.
TEST(GetAppInfo, RecordUnknownAppAndRefusal) {
  testing::AppRoutes os;
  os.SetRecord("notes", json{{"appCode", "notes"}, {"appName", "Notes"}, {"isPreset", true},
                             {"appDSN", "host=localhost password=secret-pw port=6432"},
                             {"appAddr", "127.0.0.1:8090"},
                             {"ugnList", {{{"username", "alice"}, {"groupname", "alice"}, {"namespace", "main"}}}}});
  ASSERT_TRUE(os.Start());
  testing::ScopedEnvironment env({{"TARVELLE_OS_LISTEN", os.Address()}});
  InitHttpClient();
  LogLines log;

  auto info = GetAppInfo("notes");
  ASSERT_TRUE(info.has_value()) << info.error().msg;
  EXPECT_EQ(info->AppAddr, "127.0.0.1:8090");
  EXPECT_EQ(info->AppDSN, "host=localhost password=secret-pw port=6432");
  ASSERT_EQ(info->UGNList.size(), 1u);
  EXPECT_EQ(info->UGNList[0].Namespace, "main");

  auto unknown = GetAppInfo("nothing");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().msg, "app not exist");
  EXPECT_TRUE(log.Get().empty()) << "an unknown app is not logged";

  // An empty code is still sent, as "appCode=", so the refusal comes from the server and not from
  // a check in the SDK.
  auto missing = GetAppInfo("");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().msg, "参数错误");
  // Comparing the whole list also proves that the two earlier calls logged nothing.
  EXPECT_EQ(log.Get(), std::vector<std::string>{"error GetAppInfo err: 参数错误"});
  EXPECT_EQ(os.Requests().back().raw_query, "appCode=");

  // With the server gone the call fails in transport, which the prefix of the message shows.
  os.Stop();
  auto down = GetAppInfo("notes");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().msg.starts_with("远程调用错误:")) << down.error().msg;
  for (const auto& l : log.Get()) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
}

}  // namespace
}  // namespace tvl::sdk::restclient
