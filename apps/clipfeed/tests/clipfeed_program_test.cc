// The short-video app on the appliance as `make run` starts it: the real `tarvelleos`
// on a new virtual appliance starts the real `tarvellecore` and, once the first pool
// exists, `clipfeed` as a preset app. Clips made by ffmpeg and copied into the owner's
// space travel through the OS service's file-event pipeline to the app; the owner
// reaches the app's routes through the core's app gateway ("/tvl/faas/clipfeed/...").
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/sutils/cmd.h"
#include "core/modules/tvlcore/tests/preset_app_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::clipfeed {
namespace {

using namespace cmd::testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::tvlcore::testutil::Call;
using core::tvlcore::testutil::Got;
using core::tvlcore::testutil::kOwner;

constexpr char kCode[] = "clipfeed";
// The UFIs the file-event pipeline gives the files of a pool space.
constexpr char kUFIRoot[] = "/ufi/pool-meta/syspool/";

class ClipfeedOnTheApplianceTest : public core::tvlcore::testutil::PresetAppUnderTheOSService {
 protected:
  std::string AppCode() const override { return kCode; }

  Got App(const std::string& method, const std::string& target, const std::string& lang = "en-US") {
    return Gateway(method, target, {{"Accept-Language", lang}});
  }

  // The owner's space folder and a clip of `seconds` made there under `name` (made
  // beside it first, then copied in, as a user copies a file).
  std::string Space() const { return root_.path() + "/home/" + kOwner + "/main/syspool"; }
  void Clip(const std::string& name, int seconds) {
    const std::string made = root_.path() + "/" + name;
    auto ff = sutils::RunCmd(sutils::WithTimeout(
        sutils::Cmd("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=duration=" + std::to_string(seconds) + ":size=32x32:rate=1", "-c:v", "mpeg4",
                               made}),
        120s));
    ASSERT_TRUE(ff.has_value()) << ff.error().msg;
    std::filesystem::copy_file(made, Space() + "/" + name);
  }

  // The OS service's record of the app's answer to the event of `ufi` (status 4 once
  // answered), as "<status> <text>".
  std::string Delivery(db::PgPool& db, const std::string& ufi) {
    auto r = db.Query(std::string("SELECT status, res_msg FROM \"tarve_") + kOwner +
                          "_main\".tarve_app_event WHERE app_code = ? AND ufi = ? ORDER BY id DESC LIMIT 1",
                      {std::string(kCode), ufi});
    if (!r || r->Empty()) return "";
    return r->Text(0, 0) + " " + r->Text(0, 1);
  }

  // The videos of "/all" as their ufi and name.
  std::vector<std::pair<std::string, std::string>> Listed() {
    auto all = App("GET", "/all?page=1&pageSize=50");
    std::vector<std::pair<std::string, std::string>> out;
    if (!all.json.is_object() || !all.json["data"].is_object() || !all.json["data"]["data"].is_array()) return out;
    for (const auto& v : all.json["data"]["data"]) out.emplace_back(v.value("ufi", ""), v.value("name", ""));
    return out;
  }
};

TEST_F(ClipfeedOnTheApplianceTest, IndexesFollowsAndGroupsTheShortVideosOfASpace) {
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto made = Json(LongPost(core_port_, "/tvl/disk/pool/create",
                            "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: dev1\r\n",
                            create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();
  // The launcher starts the app once the pool exists; the owner's space gets its tables.
  ASSERT_TRUE(WaitUntil([&] { return Request(app_port_, "HEAD", "/health").status == 200; }, 180s)) << root_.OsLog();
  ASSERT_TRUE(WaitUntil([&] { return Code(App("GET", "/all").json) == "A00200"; }, 60s))
      << App("GET", "/all").json.dump() << "\n" << root_.OsLog();

  // Every route's answers and errors on a space without videos, in two languages.
  struct Case {
    const char* name;
    std::string method, target, code;
    std::string en, zh;  // msg in en-US and zh-CN
    json data;
  } cases[] = {
      {"all on an empty space", "GET", "/all", "A00200", "ok", "ok",
       json{{"page", 1}, {"pageSize", 10}, {"total", 0}, {"data", nullptr}}},
      {"types on an empty space", "GET", "/list/type?page=2&pageSize=5", "A00200", "ok", "ok",
       json{{"page", 2}, {"pageSize", 5}, {"total", 0}, {"data", nullptr}}},
      {"random on an empty space", "GET", "/random", "A00200", "ok", "ok", json::array()},
      {"binding without a ufi", "POST", "/video/add/type?name=trip", "A00400", "Parameter error", "参数错误", nullptr},
      {"unbinding without a ufi", "POST", "/video/delete/type", "A00400", "Parameter error", "参数错误", nullptr},
      {"binding a video that is not indexed", "POST", "/video/add/type?ufi=/ufi/pool-meta/syspool/none.mp4&name=trip",
       "A00500", "Operation failed", "操作失败", nullptr},
      {"unbinding a video that is not indexed", "POST", "/video/delete/type?ufi=/ufi/pool-meta/syspool/none.mp4",
       "A00500", "Operation failed", "操作失败", nullptr},
      {"deleting a type that does not exist", "POST", "/delete/type?name=none", "A00200", "ok", "ok", nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, msg] : {std::pair{std::string("en-US"), c.en}, std::pair{std::string("zh-CN"), c.zh}}) {
      SCOPED_TRACE(std::string(c.name) + " in " + lang);
      auto got = App(c.method, c.target, lang);
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(Code(got.json), c.code) << got.json.dump();
      EXPECT_EQ(got.json.is_object() ? got.json.value("msg", "") : "", msg);
      EXPECT_EQ(got.json.is_object() ? got.json["data"] : json("no envelope"), c.data);
    }
  }

  // Types: added once, listed newest first.
  EXPECT_EQ(Code(App("POST", "/add/type?name=trip").json), "A00200");
  EXPECT_EQ(Code(App("POST", "/add/type?name=trip").json), "A00200");
  EXPECT_EQ(Code(App("POST", "/add/type?name=cats").json), "A00200");
  auto types = App("GET", "/list/type");
  ASSERT_EQ(types.json["data"]["total"], 2) << types.json.dump();
  EXPECT_EQ(types.json["data"]["data"][0]["name"], "cats");
  EXPECT_EQ(types.json["data"]["data"][1]["name"], "trip");
  EXPECT_EQ(Code(App("POST", "/delete/type?name=cats").json), "A00200");
  EXPECT_EQ(App("GET", "/list/type").json["data"]["total"], 1);

  // Two clips copied into the space: the short one is indexed, the long one skipped.
  auto db = Database();
  ASSERT_TRUE(db);
  const std::string short_ufi = std::string(kUFIRoot) + "short.mp4", long_ufi = std::string(kUFIRoot) + "long.mp4";
  ASSERT_NO_FATAL_FAILURE(Clip("short.mp4", 3));
  ASSERT_NO_FATAL_FAILURE(Clip("long.mp4", 302));
  ASSERT_TRUE(WaitUntil([&] { return !Listed().empty(); }, 180s)) << root_.OsLog();
  ASSERT_TRUE(WaitUntil([&] { return Delivery(*db, long_ufi) == "4 skip"; }, 180s))
      << Delivery(*db, long_ufi) << "\n" << root_.OsLog();
  EXPECT_EQ(Listed(), (std::vector<std::pair<std::string, std::string>>{{short_ufi, "short.mp4"}}));
  auto all = App("GET", "/all");
  ASSERT_EQ(all.json["data"]["total"], 1) << all.json.dump();
  const json row = all.json["data"]["data"][0];
  EXPECT_TRUE(row.contains("videoTypes") && row.at("videoTypes").is_null()) << row.dump();
  EXPECT_EQ(std::stod(row.value("duration", "0")), 3.0) << row.dump();
  EXPECT_NE(row.value("bitRate", ""), "") << row.dump();

  // Bound twice to a type; the listings' edges.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Code(App("POST", "/video/add/type?ufi=" + short_ufi + "&name=trip").json), "A00200");
  auto binds = [&](const std::string& ufi) {
    auto r = db->Query(std::string("SELECT count(*) FROM \"tarve_") + kOwner +
                           "_main\".faas_clipfeed_type_bind WHERE ufi = ?",
                       {ufi});
    return r ? r->Int(0, 0) : -1;
  };
  EXPECT_EQ(binds(short_ufi), 2);
  struct Limit {
    const char* limit;
    size_t rows;
  } limits[] = {{"50", 1}, {"0", 0}, {"-1", 1}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.limit);
    auto r = App("GET", std::string("/random?limit=") + l.limit);
    ASSERT_EQ(Code(r.json), "A00200") << r.json.dump();
    ASSERT_TRUE(r.json["data"].is_array()) << r.json.dump();
    EXPECT_EQ(r.json["data"].size(), l.rows);
  }
  auto past = App("GET", "/all?page=3&pageSize=10");
  EXPECT_EQ(past.json["data"], json({{"page", 3}, {"pageSize", 10}, {"total", 1}, {"data", json::array()}}));

  // A clean-up of the space drops the row of a file that is gone and keeps the rest.
  const std::string mine = std::string("tarve_") + kOwner + "_main";
  const std::string ghost = std::string(kUFIRoot) + "ghost.mp4";
  ASSERT_TRUE(db->Exec("INSERT INTO \"" + mine + "\".faas_clipfeed (created_at, updated_at, ufi, filename) "
                       "VALUES (1, 1, ?, 'ghost.mp4')",
                       {ghost}));
  auto nc = natsasync::Dial("nats://127.0.0.1:" + std::to_string(nats_port_), 5s);
  ASSERT_TRUE(nc.has_value()) << nc.error().msg;
  auto bus = natsasync::AsyncHandler::Create(nc->Native());
  ASSERT_TRUE(bus.has_value());
  ASSERT_TRUE((*bus)->PublishAsyncEventRaw(natsasync::kAppConsumer, natsasync::kEventAppCleanup,
                                           json{{"username", kOwner}, {"groupname", kOwner}, {"namespace", "main"}}.dump(),
                                           {kCode}));
  EXPECT_TRUE(WaitUntil([&] { return Listed().size() == 1; }, 60s)) << App("GET", "/all").json.dump();
  EXPECT_EQ(Listed(), (std::vector<std::pair<std::string, std::string>>{{short_ufi, "short.mp4"}}));

  // A rename: the row and its bindings follow, under the name it was indexed with.
  const std::string renamed_ufi = std::string(kUFIRoot) + "renamed.mp4";
  std::filesystem::rename(Space() + "/short.mp4", Space() + "/renamed.mp4");
  EXPECT_TRUE(WaitUntil([&] { return !Listed().empty() && Listed().front().first == renamed_ufi; }, 180s))
      << App("GET", "/all").json.dump() << "\n" << root_.OsLog();
  EXPECT_EQ(Listed(), (std::vector<std::pair<std::string, std::string>>{{renamed_ufi, "short.mp4"}}));
  EXPECT_EQ(binds(renamed_ufi), 2);
  EXPECT_EQ(binds(short_ufi), 0);

  // A deletion: the row and its bindings leave; the long clip never showed.
  std::filesystem::remove(Space() + "/renamed.mp4");
  EXPECT_TRUE(WaitUntil([&] { return App("GET", "/all").json["data"]["total"] == 0; }, 180s))
      << App("GET", "/all").json.dump() << "\n" << root_.OsLog();
  EXPECT_EQ(binds(renamed_ufi), 0);
  EXPECT_EQ(App("GET", "/list/type").json["data"]["total"], 1) << "the type stays";
}

}  // namespace
}  // namespace tvl::clipfeed
