// The app services of the core on the appliance as `make run` starts it: the real
// `tarvelleos` with the core and the SDK's example app in its preset folder, taken to
// normal mode by the owner's first pool (the database cluster behind PgBouncer, the
// launcher starting the example, which registers for new videos). The example is the
// real app on the other end: a folder scanner replays a folder to it through the OS
// service's event delivery, and it keeps values and schedule entries through the
// core's app gate with the credential the launcher handed it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/osentity/owner_triple.h"
#include "common/natsasync/base64.h"
#include "common/sutils/fileio.h"
#include "common/web/tests/test_util.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/push_channel.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
using cmd::testutil::AppEnv;
using cmd::testutil::AppPids;
using cmd::testutil::Code;
using cmd::testutil::FreePort;
using cmd::testutil::Json;
using cmd::testutil::Request;
using cmd::testutil::WaitUntil;
using testutil::Call;
using testutil::kOwner;
using Headers = std::vector<std::pair<std::string, std::string>>;
using json = nlohmann::json;

constexpr char kApp[] = "sdk-example";
constexpr char kCore[] = "tarvellecore";
// The owner's main space, as the OS service's routes take it.
const std::string kWho = "x-username: alice01\r\nx-group-name: alice01\r\nx-namespace: main\r\n";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AppServicesUnderTheOSServiceTest : public testutil::CoreUnderTheOSService {
 protected:
  void LayRoot() override {
    app_port_ = FreePort();
    LayExampleApp(kApp, app_port_);
  }
  // The push hub on a port of its own (the core relays its clients there).
  std::vector<std::string> MoreSettings() override {
    return {"TARVELLE_WS_LISTEN=127.0.0.1:" + std::to_string(FreePort())};
  }
  std::vector<std::string> AppCodes() const override { return {kCore, kApp}; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::CoreUnderTheOSService::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeFirstPool());

    // The launcher starts the example, which registers for new videos; it is enrolled
    // in the owner's spaces; the core has made the space's tables.
    auto up = [&] {
      return AppPids(root_.path(), kApp).size() == 1 && Request(app_port_, "HEAD", "/health").status == 200;
    };
    ASSERT_TRUE(WaitUntil(up, 180s)) << root_.OsLog();
    auto registered = [&] {
      auto list = Json(Request(os_port_, "GET", "/os/app/event/list"));
      return list.is_object() && list.dump().find(std::string("\"") + kApp + "\"") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(registered, 60s)) << root_.OsLog();
    auto enrolled = [&] {
      auto list = Json(Request(os_port_, "GET", "/os/app/installed/list", kWho));
      return list.is_object() && list.dump().find(std::string("\"") + kApp + "\"") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(enrolled, 60s)) << root_.OsLog();
    auto tables = [&] {
      return Call(client_, CoreBase(), "GET", "/tvl/v2/fs/scanner/list?appCode=none", Login(), "")
                 .json.value("code", "") == "A00200" &&
             Call(client_, CoreBase(), "GET", "/tvl/kv/values?appCode=none", Login(), "").json.value("code", "") ==
                 "A00200";
    };
    ASSERT_TRUE(WaitUntil(tables, 60s)) << root_.OsLog();

    // The credentials the launcher handed to the example and to the core.
    app_cred_ = AppEnv(AppPids(root_.path(), kApp).front(), "APPCREDENTIAL");
    core_cred_ = AppEnv(AppPids(root_.path(), kCore).front(), "APPCREDENTIAL");
    ASSERT_EQ(app_cred_.size(), 64u);
    ASSERT_EQ(core_cred_.size(), 64u);
    ASSERT_NE(app_cred_, core_cred_);

    const std::string password(sutils::TrimSpace(root_.Read("/userdata/tarvelle/.secret/pg-password")));
    auto db = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=" + std::to_string(bouncer_port_) +
                                            " user=postgres dbname=postgres sslmode=disable password=" + password});
    ASSERT_TRUE(db.has_value()) << db.error().msg;
    db_ = std::move(*db);
  }

  Headers Login() const {
    return {{"x-token", token_}, {"x-device-id", "dev1"}, {"Accept-Language", "en-US"}};
  }
  // An app's call for the owner's main space with the credential `cred`.
  static Headers App(const std::string& code, const std::string& cred, const std::string& user = kOwner) {
    return {{"x-app-code", code},
            {"x-app-credential", cred},
            {"x-app-username", user},
            {"x-app-namespace", "main"},
            {"Accept-Language", "en-US"}};
  }
  Headers Example() const { return App(kApp, app_cred_); }
  testutil::Got Core(const std::string& method, const std::string& target, const Headers& h,
                     const std::string& body = "") {
    return Call(client_, CoreBase(), method, target, h, body);
  }
  // The first column of the first row of a query, as text; "<none>" without a row.
  std::string One(const std::string& sql, const db::Params& params = {}) {
    auto r = db_->Query(sql, params);
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }

  int app_port_ = 0;
  std::string app_cred_, core_cred_;
  std::unique_ptr<db::PgPool> db_;
};

// A scanner of a small folder, triggered through its route, replays every file below
// it to the example app through the OS service's event delivery (the app answers each
// video with its UFI, which the OS service records); the task counts every file
// against the folder's total on the owner's push channel, under its title in the
// device's language; the trigger's history row turns to done.
TEST_F(AppServicesUnderTheOSServiceTest, AScannerReplaysAFolderToTheApp) {
  namespace fs = std::filesystem;
  const fs::path space = root_.path() + "/home/alice01/main/syspool";
  ASSERT_TRUE(fs::is_directory(space)) << space;
  // The example hears of new videos anywhere; in this space it follows another folder
  // only, so that the monitor's own events of the files below never reach it: what
  // reaches it comes from the scanner, whose events no folder holds back.
  auto cfg = Json(Request(os_port_, "POST", "/os/app/event/config", kWho + "Content-Type: application/json\r\n",
                          json{{"appCode", kApp}, {"userFollowDirs", {"/elsewhere"}}}.dump()));
  ASSERT_EQ(Code(cfg), "A00200") << cfg.dump();
  const std::vector<std::string> videos{"scan/a.mp4", "scan/sub/b.mp4", "scan/sub/deeper/c.mp4"};
  for (const auto& f : std::vector<std::string>{"scan/a.mp4", "scan/sub/b.mp4", "scan/sub/deeper/c.mp4",
                                                "scan/notes.txt", "outside/d.mp4"}) {
    fs::create_directories((space / f).parent_path());
    std::ofstream(space / f, std::ios::binary) << std::string(2048, 'v');
  }
  fs::create_directories(space / "scan/empty");

  std::string why;
  const int push = testutil::OpenPushChannel(core_port_, token_, "dev1", &why);
  ASSERT_GE(push, 0) << why;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_push{push};

  auto add = Core("POST", "/tvl/v2/fs/scanner/add?pufi=/ufi/pool-raw/syspool/scan&appCode=sdk-example&eventType=1",
                  Login(), "");
  ASSERT_EQ(add.json.value("code", ""), "A00200") << add.json.dump();
  auto list = Core("GET", "/tvl/v2/fs/scanner/list?appCode=sdk-example", Login());
  ASSERT_TRUE(list.json["data"].is_array() && list.json["data"].size() == 1) << list.json.dump();
  const auto id = list.json["data"][0].value("id", int64_t{0});
  ASSERT_GT(id, 0);
  auto fired = Core("POST", "/tvl/v2/fs/scanner/trigger?scannerId=" + std::to_string(id), Login());
  ASSERT_EQ(fired.json.value("code", ""), "A00200") << fired.json.dump();

  // The task's progress notices, up to its end.
  std::vector<json> progress;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
    auto frame = web::testing::WsRecv(push);
    if (frame.opcode < 0) break;
    auto m = json::parse(frame.payload, nullptr, false);
    if (!m.is_object() || m.value("eventName", "") != "server_progress_update" || !m["payload"].is_object()) continue;
    if (m["payload"].value("taskType", "") != "scan_event_progress") continue;
    progress.push_back(m["payload"]);
    if (m["payload"].value("status", "") == "success") break;
  }
  ASSERT_FALSE(progress.empty()) << root_.OsLog();
  const json& last = progress.back();
  EXPECT_EQ(last.value("status", ""), "success") << last.dump();
  EXPECT_EQ(last.value("total", int64_t{0}), 4) << "every file below the folder, folders not counted";
  EXPECT_EQ(last.value("current", int64_t{0}), 4) << last.dump();
  EXPECT_EQ(last.value("processDesc", ""), "已扫描 4 个文件") << last.dump();
  EXPECT_EQ(last.value("taskTitle", ""), "扫描文件事件") << "the device's default language";
  int64_t before = 0;
  for (const auto& p : progress) {
    EXPECT_GE(p.value("current", int64_t{0}), before) << "counts only grow";
    before = p.value("current", int64_t{0});
    EXPECT_EQ(p.value("total", int64_t{0}), 4) << p.dump();
  }

  // The app answered each video of the folder (and only those: the text file is no
  // video, the one outside the folder is not replayed).
  std::map<std::string, json> rows;
  auto answered = [&] {
    rows.clear();
    auto events = Json(Request(os_port_, "GET", "/os/fs/event/list?appCode=sdk-example&pageSize=100", kWho));
    if (Code(events) != "A00200" || !events["data"].is_object() || !events["data"]["data"].is_array()) return false;
    for (const auto& r : events["data"]["data"]) rows[r.value("ufi", "")] = r;
    return std::all_of(videos.begin(), videos.end(), [&](const std::string& v) {
      auto it = rows.find("/ufi/pool-raw/syspool/" + v);
      return it != rows.end() && it->second.value("status", 0) == 4;
    });
  };
  ASSERT_TRUE(WaitUntil(answered, 120s, 200ms)) << json(rows).dump() << "\n" << root_.OsLog();
  for (const auto& v : videos) {
    const json& r = rows["/ufi/pool-raw/syspool/" + v];
    EXPECT_EQ(r.value("resMsg", ""), "/ufi/pool-raw/syspool/" + v) << "the app's own answer: the UFI it was given";
  }
  EXPECT_EQ(rows.size(), videos.size()) << json(rows).dump();

  // The trigger's history row: done, by a user, without error.
  auto hist = Core("GET", "/tvl/v2/fs/scanner/history?scannerId=" + std::to_string(id), Login());
  ASSERT_TRUE(hist.json["data"].is_array() && hist.json["data"].size() == 1) << hist.json.dump();
  EXPECT_EQ(hist.json["data"][0].value("status", 0), 2) << hist.json.dump();
  EXPECT_EQ(hist.json["data"][0].value("triggerMode", 0), 1);
  EXPECT_EQ(hist.json["data"][0].value("errMsg", "?"), "");
  auto after = Core("GET", "/tvl/v2/fs/scanner/list?appCode=sdk-example", Login());
  EXPECT_GT(after.json["data"][0].value("lastScanTimestamp", int64_t{0}), 0) << after.json.dump();
}

// The core hears of files leaving its spaces as any app does: a photo written into the
// owner's pool space, hashed through the core's object-hash route (which stores the
// hash in the file's node row) and removed again reaches the core's handler through the
// OS service's event delivery, which records the handler's answer; the file's node row
// and thumbnail folder are gone with it, another file's folder stays.
TEST_F(AppServicesUnderTheOSServiceTest, AFileRemovedFromAPoolSpaceReachesTheCoresHandler) {
  namespace fs = std::filesystem;
  const fs::path space = root_.path() + "/home/alice01/main/syspool";
  ASSERT_TRUE(fs::is_directory(space)) << space;
  fs::create_directories(space / "album");
  const fs::path photo = space / "album/gone.jpg";
  std::ofstream(photo, std::ios::binary) << std::string(4096, 'p');
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  const std::string inode = std::to_string(st.st_ino);
  // The monitor records the new file before it goes.
  auto edges = [&] { return One("SELECT count(*) FROM tarve_alice01_main.tarve_meta_edge WHERE name = 'gone.jpg'"); };
  auto nodes = [&] { return One("SELECT count(*) FROM tarve_alice01_main.tarve_meta_node WHERE inode = " + inode); };
  ASSERT_TRUE(WaitUntil([&] { return edges() == "1"; }, 60s, 200ms)) << edges() << "\n" << root_.OsLog();
  // Its thumbnails' folder, and another file's beside it.
  const fs::path cache =
      root_.path() + osentity::UserGroupNamespace{kOwner, kOwner, "main"}.GetSysCachePrefix("syspool");
  fs::create_directories(cache / inode);
  fs::create_directories(cache / "1");
  std::ofstream(cache / inode / "pixel256.jpg") << "thumb";
  // The file's node row (the file layer makes none of its own): the hash route fills
  // the level's column.
  ASSERT_TRUE(db_->Exec("INSERT INTO tarve_alice01_main.tarve_meta_node (inode, owner_username) VALUES (" + inode +
                        ", 'alice01')"));
  auto hash = Core("GET", "/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/album/gone.jpg&level=3", Login());
  ASSERT_EQ(hash.json.value("code", ""), "A00200") << hash.json.dump();
  const std::string full = hash.json.value("data", "");
  ASSERT_FALSE(full.empty()) << hash.json.dump();
  EXPECT_EQ(One("SELECT hash3 FROM tarve_alice01_main.tarve_meta_node WHERE inode = " + inode), full);
  fs::remove(photo);

  json row;
  auto answered = [&] {
    auto events = Json(Request(os_port_, "GET", "/os/fs/event/list?appCode=tarvellecore&pageSize=100", kWho));
    if (Code(events) != "A00200" || !events["data"].is_object() || !events["data"]["data"].is_array()) return false;
    for (const auto& r : events["data"]["data"])
      if (r.value("ufi", "") == "/ufi/pool-meta/syspool/album/gone.jpg") row = r;
    return row.is_object() && row.value("status", 0) == 4;
  };
  ASSERT_TRUE(WaitUntil(answered, 120s, 200ms)) << row.dump() << "\n" << root_.OsLog();
  EXPECT_EQ(row.value("resMsg", ""), "ok") << row.dump();
  EXPECT_EQ(nodes(), "0") << "the node row went with the file";
  EXPECT_FALSE(fs::exists(cache / inode)) << "the file's thumbnails went with it";
  EXPECT_TRUE(fs::exists(cache / "1")) << "another file's stay";
}

// The example app, with the credential its launcher handed it, keeps a value in the
// owner's main space through the core (the owner's client reads the same row) and
// files and moves schedule entries; another app's credential, code or row, a forged
// credential and a space the app is not enrolled in are refused and change nothing.
TEST_F(AppServicesUnderTheOSServiceTest, AnAppKeepsValuesAndSchedulesThroughTheCore) {
  auto put = Core("POST", "/tvl/v2/app/kv/put", Example(),
                  R"({"appCode":"sdk-example","type":"cfg","key":"theme","value":"abc"})");
  ASSERT_EQ(put.json.value("code", ""), "A00200") << put.json.dump();
  EXPECT_EQ(One("SELECT v FROM tarve_alice01_main.tarve_kv WHERE k = 'theme'"), "\"abc\"");
  auto got = Core("GET", "/tvl/v2/app/kv/value?appCode=sdk-example&type=cfg&key=theme", Example());
  ASSERT_EQ(got.json.value("code", ""), "A00200") << got.json.dump();
  EXPECT_EQ(got.json["data"].value("value", ""), "abc") << got.json.dump();
  auto client = Core("GET", "/tvl/kv/value?appCode=sdk-example&type=cfg&key=theme", Login());
  EXPECT_EQ(client.json["data"].value("value", ""), "abc") << client.json.dump();
  auto all = Core("GET", "/tvl/v2/app/kv/values?appCode=sdk-example&type=cfg", Example());
  ASSERT_TRUE(all.json["data"].is_array()) << all.json.dump();
  EXPECT_EQ(all.json["data"].size(), 1u);

  struct Refusal {
    std::string name, method, target, body;
    Headers headers;
    std::string code;
  } refusals[] = {
      {"another app's code", "POST", "/tvl/v2/app/kv/put", R"({"appCode":"tarvellecore","key":"theme","value":"x"})",
       Example(), "A00400"},
      {"another app's value", "GET", "/tvl/v2/app/kv/value?appCode=tarvellecore&type=cfg&key=theme", "", Example(),
       "A00400"},
      {"a forged credential", "POST", "/tvl/v2/app/kv/put?appCode=sdk-example&type=cfg&key=theme&value=x", "",
       App(kApp, std::string(64, '0')), "A00401"},
      {"another app's credential", "POST", "/tvl/v2/app/kv/put?appCode=sdk-example&type=cfg&key=theme&value=x", "",
       App(kApp, core_cred_), "A00401"},
      {"a space the app is not enrolled in", "POST",
       "/tvl/v2/app/kv/put?appCode=sdk-example&type=cfg&key=theme&value=x", "", App(kApp, app_cred_, "nobody01"),
       "A00403"},
      {"no login", "GET", "/tvl/kv/value?appCode=sdk-example&type=cfg&key=theme", "", {}, "A00401"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = Core(r.method, r.target, r.headers, r.body);
    EXPECT_EQ(res.json.value("code", ""), r.code) << res.json.dump();
  }
  EXPECT_EQ(One("SELECT v FROM tarve_alice01_main.tarve_kv WHERE k = 'theme'"), "\"abc\"");
  EXPECT_EQ(One("SELECT count(*) FROM tarve_alice01_main.tarve_kv"), "1");

  auto del = Core("POST", "/tvl/v2/app/kv/delete?appCode=sdk-example&type=cfg&key=theme", Example());
  EXPECT_EQ(del.json.value("code", ""), "A00200") << del.json.dump();
  del = Core("POST", "/tvl/v2/app/kv/delete?appCode=sdk-example&type=cfg&key=theme", Example());
  EXPECT_EQ(del.json.value("code", ""), "A00500") << del.json.dump();
  EXPECT_EQ(del.json.value("msg", ""), "数据不存在");

  // Schedule entries in the system schema.
  const int64_t later = NowMs() + 3'600'000;
  const json once = {{"appCode", kApp},
                     {"username", kOwner},
                     {"namespace", "main"},
                     {"name", "call"},
                     {"payload", natsasync::Base64Encode(R"({"title":"dentist"})")},
                     {"remindTime", later}};
  auto made = Core("POST", "/tvl/v2/app/schedule/once/create", Example(), once.dump());
  ASSERT_EQ(made.json.value("code", ""), "A00200") << made.json.dump();
  const std::string once_id = std::to_string(made.json["data"].get<int64_t>());
  EXPECT_EQ(One("SELECT payload::text FROM tarve_system.tarve_app_schedule_event WHERE id = " + once_id),
            R"({"title": "dentist"})");
  json cron = {{"appCode", kApp}, {"namespace", "main"}, {"name", "digest"}, {"cron", "30 8 * * 1-5"}};
  made = Core("POST", "/tvl/v2/app/schedule/cron/create", Example(), cron.dump());
  ASSERT_EQ(made.json.value("code", ""), "A00200") << made.json.dump();
  const std::string cron_id = std::to_string(made.json["data"].get<int64_t>());
  cron["cron"] = "0 30 8 * * 1-5";
  made = Core("POST", "/tvl/v2/app/schedule/cron/create", Example(), cron.dump());
  EXPECT_EQ(made.json.value("code", ""), "A00500") << "a leading seconds field: " << made.json.dump();
  json foreign = once;
  foreign["appCode"] = kCore;
  made = Core("POST", "/tvl/v2/app/schedule/once/create", Example(), foreign.dump());
  EXPECT_EQ(made.json.value("code", ""), "A00400") << made.json.dump();
  EXPECT_EQ(One("SELECT count(*) FROM tarve_system.tarve_app_schedule_event"), "1");
  EXPECT_EQ(One("SELECT count(*) FROM tarve_system.tarve_app_cron_schedule_event"), "1");

  // The core is an app of its own, enrolled in the same space: its credential passes
  // the gate, but the example's rows are not its own.
  ASSERT_TRUE(db_->Exec("UPDATE tarve_system.tarve_app_schedule_event SET remind_status = 2"));
  const std::string move = "/tvl/v2/app/schedule/once/update?eventId=" + once_id +
                           "&remindTime=" + std::to_string(later + 60'000);
  auto other = Core("POST", move, App(kCore, core_cred_));
  EXPECT_EQ(other.json.value("code", ""), "A00500") << other.json.dump();
  EXPECT_EQ(other.json.value("msg", ""), "record not found");
  other = Core("POST", "/tvl/v2/app/schedule/cron/update?eventId=" + cron_id + "&cron=%40weekly", App(kCore, core_cred_));
  EXPECT_EQ(other.json.value("msg", ""), "record not found") << other.json.dump();
  auto past = Core("POST",
                   "/tvl/v2/app/schedule/once/update?eventId=" + once_id + "&remindTime=" + std::to_string(NowMs() - 1),
                   Example());
  EXPECT_EQ(past.json.value("msg", ""), "提醒时间不能早于当前时间") << past.json.dump();
  EXPECT_EQ(One("SELECT remind_time || ' ' || remind_status FROM tarve_system.tarve_app_schedule_event"),
            std::to_string(later) + " 2");

  auto moved = Core("POST", move, Example());
  EXPECT_EQ(moved.json.value("code", ""), "A00200") << moved.json.dump();
  EXPECT_EQ(One("SELECT remind_time || ' ' || remind_status FROM tarve_system.tarve_app_schedule_event"),
            std::to_string(later + 60'000) + " 1");
  moved = Core("POST", "/tvl/v2/app/schedule/cron/update?eventId=" + cron_id + "&cron=%40weekly", Example());
  EXPECT_EQ(moved.json.value("code", ""), "A00200") << moved.json.dump();
  EXPECT_EQ(One("SELECT cron FROM tarve_system.tarve_app_cron_schedule_event"), "@weekly");
}

}  // namespace
}  // namespace tvl::core::tvlcore
