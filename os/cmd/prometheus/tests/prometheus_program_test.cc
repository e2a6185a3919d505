// The monitoring routes through the real tarvelleos as `make run` starts it: the
// service starts node-exporter and Prometheus, the metric routes query them, and
// alerts posted to the hook (by hand and by Alertmanager's own amtool) turn the bay
// LEDs red and reach the users as stored notices.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the status and that the body is JSON, then returns it. The parser is told not to throw,
// so a bad body is reported with its text. The polling loops use this too, so a reply with another
// status fails the test even if a later attempt succeeds.
nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Unix milliseconds, the unit in which the routes take ts, start and end.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bays of sda and sdb, each with a blue and a red register of the memtool stand-in.
constexpr char kBoard[] = R"(main-board:
  name: T1
  brandName: Tarvelle
  leds:
    - label: "hctl:0:0:0:0"
      blue: {register: "0x30", "on": "1", "off": "0"}
      red: {register: "0x31", "on": "1", "off": "0"}
    - label: "hctl:1:0:0:0"
      blue: {register: "0x40", "on": "1", "off": "0"}
      red: {register: "0x41", "on": "1", "off": "0"}
)";

// Builds a batch of one firing alert. It has no endsAt and is still expected to act. The flag
// contains the disk name, so sda and sdb are held back separately.
std::string DiskAlert(const std::string& disk) {
  nlohmann::json a = {{"labels", {{"alertname", "硬盘异常"}, {"severity", "critical"}}},
                      {"annotations",
                       {{"bizKey", "disk"},
                        {"bizArgs", disk},
                        {"repeatflag", "DiskUnhealthy-" + disk},
                        {"repeatlimit", "300"},
                        {"summary", "硬盘" + disk + "健康度异常"},
                        {"description", "硬盘" + disk + "健康状态不正常"}}},
                      {"startsAt", "2026-12-18T00:00:00Z"}};
  return nlohmann::json::array({a}).dump();
}

// Follows one running service from start-up to stored notices. The order matters: the queries need
// the metrics server up and scraping, and the register and notice checks at the end count the
// effects of all the posts before them.
TEST(PrometheusProgram, MetricRoutesAndTheAlertHookThroughTheRealService) {
  TempRoot root;
  // The mode, the board description with its LED registers and the links to the metrics server are
  // put in place before the program starts, so that they are there when it sets itself up.
  root.Write("/tarvelle-mode", "2");
  root.Write("/oem/board-config", kBoard);
  ASSERT_TRUE(SimInit(root));
  fs::create_directories(root.path() + "/tarvelle/app/prometheus");
  fs::create_symlink("/usr/bin/prometheus", root.path() + "/tarvelle/app/prometheus/prometheus");
  fs::create_directory_symlink("/etc/prometheus/consoles", root.path() + "/tarvelle/app/prometheus/consoles");
  fs::create_directory_symlink("/etc/prometheus/console_libraries",
                               root.path() + "/tarvelle/app/prometheus/console_libraries");
  // Every listener gets a free port of its own, so the test does not depend on the default ports
  // being unused.
  int port = FreePort();
  OSProgram os(root,
               {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                "TARVELLE_PROMETHEUS_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
                "TARVELLE_NODE_EXPORTER_LISTEN=127.0.0.1:" + std::to_string(FreePort()),
                "TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(FreePort())},
               {"test"});
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");

  // The built-in rules, once the set-up has built them.
  nlohmann::json rules;
  // The route answers with success and null data until the rules exist, so the wait looks at the
  // type of data and not at the status.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rules = OkJson(Request(port, "GET", "/os/prometheus/rules"));
        return rules["data"].is_array();
      },
      30s));
  EXPECT_EQ(rules["data"].size(), 13u);
  // Looks the rule up by position: adding or moving built-in rules means changing this index or
  // the count above.
  EXPECT_EQ(rules["data"][11]["Annotations"]["bizKey"], "disk");

  // node-exporter's metrics through the instant query, once the first scrape is in.
  nlohmann::json up;
  bool scraped = WaitUntil(
      [&] {
        // The encoded query reads up{job="node-exporter"}. Before the first scrape it succeeds
        // with an empty list, so the condition also asks for at least one element.
        up = OkJson(Request(port, "GET", "/os/prometheus/query?query=up%7Bjob%3D%22node-exporter%22%7D"));
        return up["code"] == "A00200" && up["data"].is_array() && !up["data"].empty();
      },
      90s);
  ASSERT_TRUE(scraped) << up.dump() << root.Read("/stderr.txt");
  EXPECT_EQ(up["data"][0]["metric"]["job"], "node-exporter");
  // A sample is a pair of time and value with the value as text, hence the comparison with the
  // string "1", which means that the last scrape worked.
  EXPECT_EQ(up["data"][0]["value"][1], "1");

  const int64_t now = NowMs();
  // vector(2) is a constant and needs no collected data, so the first point is already "2"
  // although the server has just started. The window of 60 seconds at a step of 15 gives five
  // points, both ends included.
  auto range = OkJson(Request(port, "GET",
                            "/os/prometheus/range/query?query=vector(2)&start=" + std::to_string(now - 60000) +
                                "&end=" + std::to_string(now) + "&step=15"));
  ASSERT_EQ(range["code"], "A00200") << range.dump();
  EXPECT_EQ(range["data"][0]["values"][0][1], "2");
  // The query is "sum(" without its closing bracket. The instant route passes on the metrics
  // server's own message, while the range route below replaces it with a fixed text.
  auto bad = OkJson(Request(port, "GET", "/os/prometheus/query?query=sum%28&ts=" + std::to_string(now)));
  EXPECT_EQ(bad["code"], "A00500");
  EXPECT_EQ(bad["msg"].get<std::string>().rfind("bad_data: ", 0), 0u) << bad.dump();
  auto bad_range = OkJson(Request(port, "GET", "/os/prometheus/range/query?query=sum%28&start=1&end=2&step=1"));
  EXPECT_EQ(bad_range["code"], "A00500");
  EXPECT_EQ(bad_range["msg"], "获取失败");

  const std::string json = "Content-Type: application/json\r\n";
  // The hook by hand: sda's bay turns red; a repeat within the limit changes nothing.
  auto hook = Request(port, "POST", "/api/v2/alerts", json, DiskAlert("sda"));
  EXPECT_EQ(hook.status, 200);
  EXPECT_EQ(hook.body, "");
  // Sent again inside the 300-second limit. The reply looks the same either way; the count of
  // register writes below shows whether it was held back.
  EXPECT_EQ(Request(port, "POST", "/api/v2/alerts", json, DiskAlert("sda")).status, 200);
  EXPECT_EQ(Request(port, "POST", "/api/v2/alerts", json, "not a list").status, 200);

  // Alertmanager's own client posts an alert for sdb.
  auto amtool = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("amtool", {"alert", "add", "--no-version-check",
                             "--alertmanager.url=http://127.0.0.1:" + std::to_string(port) + "/", "硬盘异常",
                             "severity=critical", "--annotation=bizKey=disk", "--annotation=bizArgs=sdb",
                             "--annotation=repeatflag=DiskUnhealthy-sdb", "--annotation=repeatlimit=300",
                             "--annotation=summary=硬盘sdb健康度异常", "--annotation=description=sdb"}),
      30s));
  // amtool finds the hook path below the given address by itself, so its success shows that a
  // standard client accepts the empty 200 reply.
  EXPECT_TRUE(amtool.ok()) << amtool.out << amtool.err;

  auto regs = nlohmann::json::parse(std::ifstream(root.path() + "/sim/memtool/registers.json"), nullptr, false);
  // 0x31 and 0x41 are the red registers of sda and sdb in kBoard, so one bay was lit by the
  // hand-made post and the other by amtool.
  EXPECT_EQ(regs["0x31"], "1") << regs.dump();
  EXPECT_EQ(regs["0x41"], "1") << regs.dump();
  std::string writes = root.Read("/sim/memtool/writes.log");
  // The registers hold just the last value and cannot show a repeated write, so the log is
  // searched for each "mw 0x31 1". Exactly one means that the second post for sda did nothing.
  size_t red_sda = 0;
  for (size_t p = writes.find("mw 0x31 1"); p != std::string::npos; p = writes.find("mw 0x31 1", p + 1)) ++red_sda;
  EXPECT_EQ(red_sda, 1u) << writes;

  // A new appliance (mode 2) tells its setting-up user "init".
  const std::string who = "x-username: init\r\nx-group-name: init\r\nx-namespace: main\r\n";
  auto latest = OkJson(Request(port, "GET", "/os/notify/latest", who));
  // One notice for each disk; the repeat and the body that was not a list must not have added
  // more.
  ASSERT_EQ(latest["data"].size(), 2u) << latest.dump();
  std::vector<std::string> titles;
  for (const auto& n : latest["data"]) titles.push_back(n["title"]);
  // Sorted because the order of the latest notices is not what is tested here.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"[紧急告警]硬盘sda健康度异常", "[紧急告警]硬盘sdb健康度异常"}));
  EXPECT_EQ(latest["data"][0]["source"], "system");
  EXPECT_EQ(latest["data"][0]["type"], "alert");
}

}  // namespace
}  // namespace tvl::cmd
