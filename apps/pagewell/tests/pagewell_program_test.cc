// The contacts-sync app on the appliance as `make run` starts it: the real `tarvelleos`
// on a new virtual appliance starts the real `tarvellecore` and, once the first pool
// exists, `pagewell` as a preset app. A phone logs in through the core and syncs its
// address book through the core's app gateway ("/tvl/faas/pagewell/..."), which tells
// the app the phone's device from the verified login.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/sutils/fileio.h"
#include "core/modules/tvlcore/tests/preset_app_under_os.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::pagewell {
namespace {

using namespace cmd::testutil;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::tvlcore::testutil::Call;
using core::tvlcore::testutil::Got;

constexpr char kCode[] = "pagewell";
constexpr char kPhone[] = "dev1";  // the device the fixture logs the owner in on

class PagewellOnTheApplianceTest : public core::tvlcore::testutil::PresetAppUnderTheOSService {
 protected:
  std::string AppCode() const override { return kCode; }
  std::string Core() const { return CoreBase(); }

  // A call of the app's route through the core's gateway, logged in as the phone, in
  // the language `lang`.
  Got App(const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& lang = "en-US", const std::string& space = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"x-device-name", "Pixel"}, {"Accept-Language", lang}};
    if (!space.empty()) headers.insert(headers.end(), {{"x-namespace", space}, {"x-group-name", "group"}});
    return Gateway(method, target, std::move(headers), body);
  }
};

TEST_F(PagewellOnTheApplianceTest, APhoneSyncsListsUpdatesAndDeletesThroughTheGateway) {
  const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto made = Json(LongPost(core_port_, "/tvl/disk/pool/create",
                            "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: " + kPhone + "\r\n",
                            create));
  ASSERT_EQ(Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();
  // The launcher starts the app once the pool exists; the owner's space gets its table.
  ASSERT_TRUE(WaitUntil([&] { return Request(app_port_, "HEAD", "/health").status == 200; }, 180s)) << root_.OsLog();
  ASSERT_TRUE(WaitUntil([&] { return Code(App("GET", "/devices").json) == "A00200"; }, 60s))
      << App("GET", "/devices").status << " " << App("GET", "/devices").json.dump() << "\n" << root_.OsLog();

  // The first sync: the token in the query, the device only in the login; the gateway
  // strips both and names the verified device.
  const json book = json::array({{{"contactId", "1"}, {"displayName", "张三"}, {"isStarred", true}},
                                 {{"contactId", "2"}, {"phones", {{{"number", "10086"}}}}},
                                 {{"contactId", "3"}}});
  auto first = Call(client_, Core(), "POST",
                    std::string("/tvl/faas/") + kCode + "/sync?token=" + token_ + "&deviceId=" + kPhone,
                    {{"x-device-name", "Pixel"}}, book.dump());
  ASSERT_EQ(Code(first.json), "A00200") << first.json.dump();
  ASSERT_TRUE(first.json["data"]["adds"].is_array());
  ASSERT_EQ(first.json["data"]["adds"].size(), 2u);
  EXPECT_TRUE(first.json["data"]["updates"].is_null());
  EXPECT_EQ(first.json["data"]["adds"][0]["deviceId"], kPhone);
  EXPECT_EQ(first.json["data"]["adds"][1]["displayName"], "10086");
  auto devices = App("GET", "/devices");
  EXPECT_EQ(devices.json["data"], json::array({{{"id", kPhone}, {"name", "Pixel"}}})) << devices.json.dump();

  // Sent again with a new phone: merged and reported as an update.
  auto again = App("POST", "/sync", json::array({{{"contactId", "1"}, {"displayName", "张三"},
                                                  {"phones", {{{"number", "1"}}}}}}).dump());
  ASSERT_EQ(Code(again.json), "A00200") << again.json.dump();
  EXPECT_TRUE(again.json["data"]["adds"].is_null());
  EXPECT_EQ(again.json["data"]["updates"].size(), 1u);
  auto empty = App("POST", "/sync", "[]");
  EXPECT_EQ(empty.json, json::parse(R"({"code":"A00200","data":{"adds":null,"updates":null},"msg":"ok"})"));

  // The listing in name order, the page's keys as given.
  auto list = App("GET", "/list?type=device&deviceId=" + std::string(kPhone) + "&page=1&pageSize=10");
  ASSERT_EQ(Code(list.json), "A00200") << list.json.dump();
  EXPECT_EQ(list.json["data"]["total"], 2);
  EXPECT_EQ(list.json["data"]["page"], 1);
  EXPECT_EQ(list.json["data"]["pageSize"], 10);
  ASSERT_EQ(list.json["data"]["data"].size(), 2u);
  EXPECT_EQ(list.json["data"]["data"][0]["displayName"], "10086");
  const json zhang = list.json["data"]["data"][1];
  EXPECT_EQ(zhang["displayName"], "张三");
  EXPECT_EQ(zhang["phones"].size(), 1u);
  EXPECT_TRUE(zhang["structureName"].is_object()) << "the listing returns contacts, not rows";

  // Update by id (unstarring reaches the row), then delete it.
  json changed = {{"id", zhang["id"]}, {"contactId", "1"}, {"displayName", "张三丰"}, {"isStarred", false}};
  EXPECT_EQ(App("POST", "/updates", changed.dump()).json,
            json::parse(R"({"code":"A00200","data":null,"msg":"ok"})"));
  auto renamed = App("GET", "/list?type=device&page=1&pageSize=10");
  EXPECT_EQ(renamed.json["data"]["data"][1]["displayName"], "张三丰");
  EXPECT_EQ(renamed.json["data"]["data"][1]["isStarred"], false);
  EXPECT_EQ(Code(App("POST", "/delete", json{{"ids", json::array({zhang["id"]})}}.dump()).json), "A00200");
  EXPECT_EQ(App("GET", "/list?type=device&page=1&pageSize=10").json["data"]["total"], 1);

  // Every route's answers and errors, in two request languages.
  struct Case {
    const char* name;
    std::string method, target, body, code;
    std::string en, zh;  // msg in en-US and zh-CN
  } cases[] = {
      {"sync with an object", "POST", "/sync", R"({"contactId":"1"})", "A00400", "Parameter error", "参数错误"},
      {"sync with an email flag as a boolean", "POST", "/sync",
       R"([{"contactId":"9","displayName":"x","emails":[{"address":"a","isPrimary":true}]}])", "A00400",
       "Parameter error", "参数错误"},
      {"update that is not JSON", "POST", "/updates", "{", "A00400", "Parameter error", "参数错误"},
      {"update of an id no row has", "POST", "/updates", R"({"id":987654,"displayName":"x"})", "A00500",
       "Operation failed", "操作失败"},
      {"delete with ids of the wrong type", "POST", "/delete", R"({"ids":"1"})", "A00400", "Parameter error",
       "参数错误"},
      {"delete of nothing", "POST", "/delete", R"({"ids":[]})", "A00200", "ok", "ok"},
      {"list without a type", "GET", "/list", "", "A00200", "ok", "ok"},
      {"list of another type", "GET", "/list?type=other", "", "A00200", "ok", "ok"},
      {"list with page size 0", "GET", "/list?type=device&pageSize=0", "", "A00200", "ok", "ok"},
      {"devices", "GET", "/devices", "", "A00200", "ok", "ok"},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, msg] : {std::pair{std::string("en-US"), c.en}, std::pair{std::string("zh-CN"), c.zh}}) {
      SCOPED_TRACE(std::string(c.name) + " in " + lang);
      auto got = App(c.method, c.target, c.body, lang);
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(Code(got.json), c.code) << got.json.dump();
      EXPECT_EQ(got.json.is_object() ? got.json.value("msg", "") : "", msg);
    }
  }
  auto none = App("GET", "/list?type=other");
  EXPECT_EQ(none.json["data"]["total"], 0);
  EXPECT_TRUE(none.json["data"]["data"].is_null());

  // A group space added later gets the table; the owner's contacts are not seen there,
  // and what is synced there stays there.
  auto add = Call(client_, Core(), "POST", "/tvl/v2/fs/group/space/add", {{"x-token", token_}, {"x-device-id", kPhone}},
                  R"({"namespaceAlias":"Family","poolName":"syspool"})");
  ASSERT_EQ(Code(add.json), "A00200") << add.json.dump();
  auto db = Database();
  ASSERT_TRUE(db);
  std::string group_ns;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = db->Query(
            "SELECT table_schema FROM information_schema.tables WHERE table_schema LIKE 'tarve_group_space_%' AND "
            "table_name = 'faas_pagewell'");
        if (!r || r->Empty()) return false;
        group_ns = r->Text(0, 0).substr(std::string("tarve_group_").size());
        return true;
      },
      60s))
      << root_.OsLog();
  auto group_list = App("GET", "/list?type=device", "", "en-US", group_ns);
  ASSERT_EQ(Code(group_list.json), "A00200") << group_list.json.dump();
  EXPECT_EQ(group_list.json["data"]["total"], 0);
  EXPECT_EQ(App("GET", "/devices", "", "en-US", group_ns).json["data"], json::array());
  auto group_sync = App("POST", "/sync", R"([{"contactId":"g","displayName":"Family"}])", "en-US", group_ns);
  ASSERT_EQ(Code(group_sync.json), "A00200") << group_sync.json.dump();
  EXPECT_EQ(App("GET", "/list?type=device", "", "en-US", group_ns).json["data"]["total"], 1);
  EXPECT_EQ(App("GET", "/list?type=device").json["data"]["total"], 1);

  // Without a login the gateway does not let the request reach the app.
  auto anonymous = Call(client_, Core(), "POST", std::string("/tvl/faas/") + kCode + "/sync",
                        {{"x-username", core::tvlcore::testutil::kOwner}, {"x-namespace", "main"}}, "[]");
  EXPECT_NE(Code(anonymous.json), "A00200");
  EXPECT_EQ(App("GET", "/list?type=device&page=1&pageSize=10").json["data"]["total"], 1);
}

}  // namespace
}  // namespace tvl::pagewell
