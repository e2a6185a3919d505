// The key-value routes of clients and apps and the schedule routes of apps through the
// real tarvellecore program in normal mode on a real PostgreSQL behind PgBouncer: the
// login check and the app gate run as they run on the appliance; the OS service's
// answers (the token of "ann", the installed apps, the group-space rights) come from
// the stand-in of the fixture.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/natsasync/base64.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using stratafs::testing::Envelope;

// Wall clock in milliseconds since the epoch, the unit of the remind times sent in the schedule
// test.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds two installed apps with signed credentials to the program fixture, and helpers that send
// requests as ann or as an app. Stored and Count read the tables directly through the admin
// connection, so a test can compare what was written with what the reply claims.
class AppDataProgramTest : public stratafs::PgProgramTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only returns from the base; the wrapper ends this SetUp too,
    // before it uses anything the base had to start.
    ASSERT_NO_FATAL_FAILURE(stratafs::PgProgramTest::SetUp());
    os_.Set("/os/app/installed/list",
            Envelope("A00200", nlohmann::json::array({{{"appCode", "notes"}}, {{"appCode", "photos"}}})));
    // The gate makes the device key at its first check; the apps' credentials are
    // signed with it, as the launcher signs them.
    auto first =
        Send("GET", "/tvl/v2/app/kv/values?appCode=notes", {{"x-app-code", "notes"}, {"x-app-credential", "x"}});
    // The made-up credential has to be refused. The request is sent for its side effect, the key
    // file that is read next, so it must come before the signing.
    ASSERT_EQ(first.json.value("code", ""), "A00401") << first.body;
    std::ifstream in(root_ / "userdata/tarvelle/.secret/app-credential.key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as an empty key; the size check stops here instead of
    // signing with it.
    ASSERT_EQ(key.size(), appcred::kKeySize);
    notes_ = appcred::Sign(key, "notes");
    photos_ = appcred::Sign(key, "photos");
  }

  // The status stays 0 when no reply arrived, which no HTTP answer has, so a transport failure can
  // be told from a refusal.
  struct Reply {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  // Sends one request to the core and reads the whole reply. The language is fixed to English
  // because the tests compare message texts, and the body argument is used for POST only.
  Reply Send(const std::string& method, const std::string& target, const Headers& headers, std::string body = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(target);
    req.headers.Set("Accept-Language", "en-US");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    if (method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    auto r = client_.Do(std::move(req));
    if (!r) return {};
    auto all = (*r)->ReadAll();
    Reply out{(*r)->Status(), all ? *all : "", nullptr};
    out.json = nlohmann::json::parse(out.body, nullptr, false);
    // A reply that is not a JSON object becomes an empty one, so value("code", "") gives "" and
    // the test shows a plain mismatch instead of ending in a JSON type error.
    if (!out.json.is_object()) out.json = nlohmann::json::object();
    return out;
  }
  // ann's login, in a namespace ("" for the main space).
  static Headers Login(const std::string& ns = "") {
    Headers h{{"x-token", "tok"}, {"x-device-id", "dev1"}};
    // The main space is expressed by leaving the header out, unlike an app's headers, which name
    // "main" outright.
    if (!ns.empty()) h.emplace_back("x-namespace", ns);
    return h;
  }
  // An app acting for ann's main space (or the group space `ns`).
  Headers App(const std::string& code, const std::string& ns = "main") const {
    // Any code other than "notes" is given the credential of "photos", so a further app would need
    // its own signature here.
    const std::string& cred = code == "notes" ? notes_ : photos_;
    Headers h{{"x-app-code", code}, {"x-app-credential", cred}, {"x-app-username", "ann"}, {"x-app-namespace", ns}};
    // A group space also needs the group's name beside the namespace; for the main space the
    // header is left out.
    if (ns != "main") h.emplace_back("x-app-group-name", "group");
    return h;
  }
  // One column of the row with key `key` in a space's key-value table.
  std::string Stored(const std::string& schema, const std::string& key, const std::string& column = "v") {
    auto r = admin_->Query("SELECT " + column + "::text FROM \"" + schema + "\".tarve_kv WHERE k = ?", {key});
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    // A failed query gives -1, which cannot pass for an empty table.
    return r ? r->Int(0, 0) : -1;
  }

  // Credentials of the two apps, signed in SetUp with the device key of this run.
  std::string notes_, photos_;
};

// The English text of the parameter error; it matches because Send asks for en-US.
std::string ParamErrText() { return "Parameter error"; }
// A body above a route's bound is refused by the web layer: status 413, no envelope.
const std::string kTooLarge = "413";

// ---- /tvl/kv -------------------------------------------------------------------

TEST_F(AppDataProgramTest, ClientsKeepValuesPerSpace) {
  // This answer from the OS service lets ann read and write the group space "common" further down.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
  const std::string put = R"({"appCode":"notes","type":"cfg","key":"theme","value":"abc"})";
  auto r = Send("POST", "/tvl/kv/put", Login(), put);
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  EXPECT_EQ(r.json["msg"], "ok");
  EXPECT_TRUE(r.json["data"].is_null());
  EXPECT_EQ(Stored("tarve_ann_main", "theme"), "\"abc\"") << "the JSON text of the value";
  auto got = Send("GET", "/tvl/kv/value?appCode=notes&type=cfg&key=theme", Login());
  ASSERT_EQ(got.json.value("code", ""), "A00200") << got.body;
  EXPECT_EQ(got.json["data"]["value"], "abc");
  EXPECT_EQ(got.json["data"]["appCode"], "notes");
  EXPECT_EQ(got.json["data"]["type"], "cfg");
  EXPECT_EQ(got.json["data"]["key"], "theme");
  // Kept from the first put, to show below that the second one updates the row and does not delete
  // and insert it.
  const auto id = got.json["data"]["id"], created = got.json["data"]["createdAt"];

  // A second put replaces the value in the same row.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pause above moves this write to a later millisecond; without it updatedAt could equal
  // createdAt and the strict comparison below would fail now and then.
  r = Send("POST", "/tvl/kv/put", Login(), R"({"appCode":"notes","type":"cfg","key":"theme","value":"dark"})");
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  got = Send("GET", "/tvl/kv/value?appCode=notes&type=cfg&key=theme", Login());
  EXPECT_EQ(got.json["data"]["value"], "dark");
  EXPECT_EQ(got.json["data"]["id"], id);
  EXPECT_EQ(got.json["data"]["createdAt"], created);
  EXPECT_GT(got.json["data"]["updatedAt"].get<int64_t>(), created.get<int64_t>());
  // One row is left for the key, so the second put did not add another beside it.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ann_main.tarve_kv WHERE k = 'theme'"), 1);

  // Query parameters fill what the body leaves empty; the body wins where it has one.
  struct Case {
    // "key" is where the value is expected to land, which is not always the key in the query, and
    // "stored" is the JSON text of the value, quotes included.
    std::string name, target, body, key, stored;
  } puts[] = {
      {"query only", "/tvl/kv/put?appCode=notes&type=cfg&key=q&value=from-query", "", "q", "\"from-query\""},
      {"body over query", "/tvl/kv/put?appCode=notes&type=cfg&key=q2&value=from-query",
       R"({"key":"b","value":"from-body"})", "b", "\"from-body\""},
      {"a body that does not decode", "/tvl/kv/put?appCode=notes&type=cfg&key=nd&value=v", R"({"key":5})", "nd",
       "\"v\""},
      {"no type", "/tvl/kv/put?appCode=notes&key=untyped&value=u", "{}", "untyped", "\"u\""},
  };
  // In the second case the query says q2 but the body says b, so the row is b. In the third the
  // number 5 does not decode as a key, so the whole body is dropped and the query's nd and v are
  // used.
  for (const auto& c : puts) {
    SCOPED_TRACE(c.name);
    r = Send("POST", c.target, Login(), c.body);
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
    EXPECT_EQ(Stored("tarve_ann_main", c.key), c.stored);
  }
  // The query's key lost to the body's, so nothing was written under it.
  EXPECT_EQ(Stored("tarve_ann_main", "q2"), "<none>");

  // Lists: exactly the type asked for, "type" omitted meaning the empty type.
  auto list = Send("GET", "/tvl/kv/values?appCode=notes", Login());
  ASSERT_EQ(list.json.value("code", ""), "A00200") << list.body;
  ASSERT_TRUE(list.json["data"].is_array()) << list.body;
  // Of the keys put so far only "untyped" has an empty type; the cfg keys must not appear in this
  // list.
  ASSERT_EQ(list.json["data"].size(), 1u) << list.body;
  EXPECT_EQ(list.json["data"][0]["key"], "untyped");
  EXPECT_EQ(list.json["data"][0]["value"], "u");
  list = Send("GET", "/tvl/kv/values?appCode=notes&type=cfg", Login());
  ASSERT_TRUE(list.json["data"].is_array()) << list.body;
  EXPECT_EQ(list.json["data"].size(), 4u) << list.body;  // theme, q, b, nd

  // Reads that find nothing are answered as a success with null data, also for lists, where an
  // empty array might be expected. Deleting something absent is an error, and so is a list without
  // an app code.
  struct Answer {
    std::string name, method, target, code, msg;
    bool data_null;
  } answers[] = {
      {"a missing key", "GET", "/tvl/kv/value?appCode=notes&type=cfg&key=none", "A00200", "ok", true},
      {"another app's key", "GET", "/tvl/kv/value?appCode=photos&type=cfg&key=theme", "A00200", "ok", true},
      {"a list without rows", "GET", "/tvl/kv/values?appCode=photos", "A00200", "ok", true},
      {"a list without app code", "GET", "/tvl/kv/values?type=cfg", "A00400", ParamErrText(), true},
      {"deleting a missing key", "POST", "/tvl/kv/delete?appCode=notes&type=cfg&key=none", "A00500", "数据不存在",
       true},
      {"the group space has none of it", "GET", "/tvl/kv/value?appCode=notes&type=cfg&key=theme", "A00200", "ok",
       true},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    // The case's name picks the space: the one starting with "the group" goes to "common", where
    // the theme has not been put yet, and the others to ann's main space.
    auto got2 = Send(a.method, a.target, a.name.starts_with("the group") ? Login("common") : Login(), "");
    EXPECT_EQ(got2.json.value("code", ""), a.code) << got2.body;
    EXPECT_EQ(got2.json.value("msg", ""), a.msg) << got2.body;
    EXPECT_EQ(got2.json["data"].is_null(), a.data_null) << got2.body;
  }

  // The group space keeps its own rows.
  r = Send("POST", "/tvl/kv/put", Login("common"), R"({"appCode":"notes","type":"cfg","key":"theme","value":"g"})");
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // App code, type and key are the same in both spaces, so only the schema keeps the two rows
  // apart.
  EXPECT_EQ(Stored("tarve_group_common", "theme"), "\"g\"");
  EXPECT_EQ(Stored("tarve_ann_main", "theme"), "\"dark\"");

  // Deleting a key removes it.
  r = Send("POST", "/tvl/kv/delete?appCode=notes&type=cfg&key=theme", Login());
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  got = Send("GET", "/tvl/kv/value?appCode=notes&type=cfg&key=theme", Login());
  EXPECT_TRUE(got.json["data"].is_null()) << got.body;
  // The delete in the main space left the row of the same key in the group space.
  EXPECT_EQ(Stored("tarve_group_common", "theme"), "\"g\"");

  // Without a login nothing is answered.
  r = Send("GET", "/tvl/kv/values?appCode=notes", {});
  EXPECT_EQ(r.json.value("code", ""), "A00401") << r.body;
}

// A failed read is an error, not an absent key.
TEST_F(AppDataProgramTest, AFailedReadIsAnError) {
  auto r = Send("POST", "/tvl/kv/put", Login(), R"({"appCode":"notes","type":"cfg","key":"k","value":"v"})");
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // With the table gone the query itself fails, which is a different case from a query that finds
  // no row. A client that took the failure for an absent key might overwrite a value that still
  // exists.
  ASSERT_TRUE(admin_->Exec("DROP TABLE tarve_ann_main.tarve_kv"));
  for (const std::string target : {"/tvl/kv/value?appCode=notes&type=cfg&key=k",
                                   "/tvl/kv/values?appCode=notes&type=cfg",
                                   "/tvl/v2/app/kv/value?appCode=notes&type=cfg&key=k"}) {
    SCOPED_TRACE(target);
    // The app route needs the app's credential and the two client routes need ann's login; the
    // path prefix decides which is sent.
    auto got = Send("GET", target, target.starts_with("/tvl/v2") ? App("notes") : Login());
    EXPECT_EQ(got.json.value("code", ""), "A00500") << got.body;
    // Neither the text for absent data nor an empty text may stand in for the failure.
    EXPECT_NE(got.json.value("msg", ""), "数据不存在") << got.body;
    EXPECT_NE(got.json.value("msg", ""), "") << got.body;
  }
}

// A group space's values need its read right; changes need its write right.
TEST_F(AppDataProgramTest, AGroupSpaceWithoutTheRightIsRefused) {
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 1));  // read only
  // The first read has the core make the space's tables (if its start has not yet).
  auto none = Send("GET", "/tvl/kv/value?appCode=notes&type=cfg&key=shared", Login("common"));
  ASSERT_EQ(none.json.value("code", ""), "A00200") << none.body;
  ASSERT_TRUE(none.json["data"].is_null()) << none.body;
  // The row goes in by SQL, since a put through the routes would be refused with only the read
  // right. The value column takes JSON, so the SQL text '"s"' is the string s.
  ASSERT_TRUE(admin_->Exec("INSERT INTO tarve_group_common.tarve_kv (created_at, updated_at, app_code, key_type, k, v) "
                           "VALUES (1, 1, 'notes', 'cfg', 'shared', '\"s\"')"));
  auto got = Send("GET", "/tvl/kv/value?appCode=notes&type=cfg&key=shared", Login("common"));
  EXPECT_EQ(got.json.value("code", ""), "A00200") << got.body;
  EXPECT_EQ(got.json["data"].value("value", ""), "s") << got.body;
  for (const std::string target : {"/tvl/kv/put?appCode=notes&type=cfg&key=shared&value=x",
                                   "/tvl/kv/delete?appCode=notes&type=cfg&key=shared"}) {
    SCOPED_TRACE(target);
    auto r = Send("POST", target, Login("common"), "{}");
    // Both changes are refused for the missing right although the reads just before succeeded, and
    // the value checked after the loop is still the inserted one.
    EXPECT_EQ(r.json.value("code", ""), "A00403") << r.body;
  }
  EXPECT_EQ(Stored("tarve_group_common", "shared"), "\"s\"");
  // Another group space the stand-in now answers without rights: not even a read.
  os_.Set("/os/fs/group/space/perm", Envelope("A00200", 0));
  // A list is refused as a whole here, whereas a permitted list without rows would answer A00200
  // with null data.
  got = Send("GET", "/tvl/kv/values?appCode=notes&type=cfg", Login("space_a1b"));
  EXPECT_EQ(got.json.value("code", ""), "A00403") << got.body;
}

// ---- /tvl/v2/app/kv --------------------------------------------------------------

TEST_F(AppDataProgramTest, AppsKeepValuesUnderTheirOwnCode) {
  auto r =
      Send("POST", "/tvl/v2/app/kv/put", App("notes"), R"({"appCode":"notes","type":"cfg","key":"k","value":"abc"})");
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  EXPECT_EQ(Stored("tarve_ann_main", "k"), "\"abc\"");
  auto got = Send("GET", "/tvl/v2/app/kv/value?appCode=notes&type=cfg&key=k", App("notes"));
  ASSERT_EQ(got.json.value("code", ""), "A00200") << got.body;
  EXPECT_EQ(got.json["data"]["value"], "abc");
  // The app acts for the group space it names.
  r = Send("POST", "/tvl/v2/app/kv/put?appCode=notes&key=k&value=g", App("notes", "common"), "");
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // The same app and key now exist in two schemas: "abc" in ann's main space and "g" in the group
  // space.
  EXPECT_EQ(Stored("tarve_group_common", "k"), "\"g\"");
  // The group put named no type, so this list without a type finds exactly that row; the cfg row
  // belongs to the other space.
  auto list = Send("GET", "/tvl/v2/app/kv/values?appCode=notes", App("notes", "common"));
  ASSERT_TRUE(list.json["data"].is_array()) << list.body;
  EXPECT_EQ(list.json["data"].size(), 1u);

  // Each case carries its own headers, so a wrong credential can be tried beside a wrong app code.
  // An empty "msg" means the text is not compared.
  struct Case {
    std::string name, method, target, body;
    Headers headers;
    std::string code, msg;
  } cases[] = {
      {"another app's code in the body", "POST", "/tvl/v2/app/kv/put",
       R"({"appCode":"photos","type":"cfg","key":"k","value":"x"})", App("notes"), "A00400", ParamErrText()},
      {"another app's code in the query", "POST", "/tvl/v2/app/kv/put?appCode=photos&type=cfg&key=k&value=x", "",
       App("notes"), "A00400", ParamErrText()},
      {"no app code", "POST", "/tvl/v2/app/kv/put?type=cfg&key=k&value=x", "", App("notes"), "A00400",
       ParamErrText()},
      {"reading another app's value", "GET", "/tvl/v2/app/kv/value?appCode=photos&type=cfg&key=k", "", App("notes"),
       "A00400", ParamErrText()},
      {"listing another app's values", "GET", "/tvl/v2/app/kv/values?appCode=photos&type=cfg", "", App("notes"),
       "A00400", ParamErrText()},
      {"a list without app code", "GET", "/tvl/v2/app/kv/values?type=cfg", "", App("notes"), "A00400",
       ParamErrText()},
      {"deleting another app's value", "POST", "/tvl/v2/app/kv/delete?appCode=photos&type=cfg&key=k", "",
       App("notes"), "A00400", ParamErrText()},
      {"another app's credential", "POST", "/tvl/v2/app/kv/put?appCode=notes&type=cfg&key=k&value=x", "",
       {{"x-app-code", "notes"}, {"x-app-credential", photos_}, {"x-app-username", "ann"}, {"x-app-namespace", "main"}},
       "A00401", ""},
      {"a body above the bound", "POST", "/tvl/v2/app/kv/put?appCode=notes&type=cfg&key=k",
       R"({"value":")" + std::string((1u << 20) + 1, 'x') + R"("})", App("notes"), kTooLarge, ""},
  };
  // A valid credential for notes does not help with the code photos, whether it stands in the body
  // or the query: that is a parameter error. A credential signed for photos but sent as notes
  // fails earlier, at the gate, with A00401. The oversized value alone has 1,048,577 characters,
  // one more than 1 MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Send(c.method, c.target, c.headers, c.body);
    // This refusal has no envelope, so the HTTP status is checked and the code and message
    // comparisons are skipped.
    if (c.code == kTooLarge) {
      EXPECT_EQ(res.status, 413) << res.body;
      continue;
    }
    EXPECT_EQ(res.json.value("code", ""), c.code) << res.status << " " << res.body.substr(0, 300);
    if (!c.msg.empty()) {
      EXPECT_EQ(res.json.value("msg", ""), c.msg) << res.body.substr(0, 300);
    }
  }
  EXPECT_EQ(Stored("tarve_ann_main", "k"), "\"abc\"") << "no refused call changed the row";
  // Only the first put left a row in this schema; a refused call that had written under another
  // key would show up in the count.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ann_main.tarve_kv"), 1);

  r = Send("POST", "/tvl/v2/app/kv/delete?appCode=notes&type=cfg&key=k", App("notes"));
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // The same delete again finds nothing, and that is reported as an error and not as a silent
  // success.
  r = Send("POST", "/tvl/v2/app/kv/delete?appCode=notes&type=cfg&key=k", App("notes"));
  EXPECT_EQ(r.json.value("code", ""), "A00500") << r.body;
  EXPECT_EQ(r.json.value("msg", ""), "数据不存在") << r.body;
}

// ---- /tvl/v2/app/schedule ----------------------------------------------------------

TEST_F(AppDataProgramTest, AppsFileAndMoveScheduleEntries) {
  // One hour ahead (3,600,000 ms), far enough that the reminder stays in the future for the whole
  // test.
  const int64_t later = NowMs() + 3'600'000;
  const std::string payload = natsasync::Base64Encode(R"({"title":"dentist"})");
  // The body asks for remind status 2 on purpose; the row read back below shows whether the caller
  // can choose it.
  nlohmann::json once = {{"appCode", "notes"}, {"namespace", "main"}, {"username", "ann"}, {"name", "call"},
                         {"payload", payload},  {"remindTime", later}, {"remindStatus", 2}};
  auto r = Send("POST", "/tvl/v2/app/schedule/once/create", App("notes"), once.dump());
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  ASSERT_TRUE(r.json["data"].is_number_unsigned() || r.json["data"].is_number_integer()) << r.body;
  const int64_t once_id = r.json["data"].get<int64_t>();
  auto row = admin_->Query("SELECT payload::text, remind_status, remind_time, username FROM "
                           "tarve_system.tarve_app_schedule_event WHERE id = ?", {once_id});
  ASSERT_TRUE(row && !row->Empty());
  // The Base64 is gone and the payload is stored as JSON. The space after the colon comes from
  // PostgreSQL's own text form, as the payload sent had none.
  EXPECT_EQ(std::string(row->Get(0, 0)), R"({"title": "dentist"})");
  // A new entry starts at status 1, whatever the body said.
  EXPECT_EQ(std::string(row->Get(0, 1)), "1");
  EXPECT_EQ(std::string(row->Get(0, 2)), std::to_string(later));
  EXPECT_EQ(std::string(row->Get(0, 3)), "ann");

  nlohmann::json cron = {{"appCode", "notes"}, {"namespace", "main"}, {"name", "digest"}, {"cron", "30 8 * * 1-5"}};
  r = Send("POST", "/tvl/v2/app/schedule/cron/create", App("notes"), cron.dump());
  ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
  const int64_t cron_id = r.json["data"].get<int64_t>();
  // The second entry has the same app, space and name but another cron text. It is accepted as a
  // row of its own, which makes two cron rows in the count further down.
  cron["cron"] = "@daily";
  r = Send("POST", "/tvl/v2/app/schedule/cron/create", App("notes"), cron.dump());
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;

  // Works on a copy, so the base bodies stay intact from case to case. A null value removes the
  // field, which lets a case tell a missing field from an empty one.
  auto with = [](nlohmann::json j, const std::string& k, nlohmann::json v) {
    if (v.is_null()) {
      j.erase(k);
    } else {
      j[k] = std::move(v);
    }
    return j.dump();
  };
  // The target is the part after the common schedule prefix. For crons that fail to parse the
  // message is the parser's own, so "*" only asks that there is some text.
  struct Case {
    std::string name, target, body;
    std::string code, msg;  // msg "*": any text
  } refused[] = {
      {"remind time 0", "once/create", with(once, "remindTime", 0), "A00400", ParamErrText()},
      {"no remind time", "once/create", with(once, "remindTime", nullptr), "A00400", ParamErrText()},
      {"an empty namespace", "once/create", with(once, "namespace", ""), "A00400", ParamErrText()},
      {"an empty name", "once/create", with(once, "name", ""), "A00400", ParamErrText()},
      {"another app's code", "once/create", with(once, "appCode", "photos"), "A00400", ParamErrText()},
      {"a payload that is not Base64", "once/create", with(once, "payload", "not base64!"), "A00400",
       ParamErrText()},
      {"a payload that is not JSON", "once/create", with(once, "payload", natsasync::Base64Encode("{nope")), "A00400",
       ParamErrText()},
      {"a body that is not JSON", "once/create", "{", "A00400", ParamErrText()},
      {"a remind time that is text", "once/create", with(once, "remindTime", "soon"), "A00400", ParamErrText()},
      {"an empty cron", "cron/create", with(cron, "cron", ""), "A00400", ParamErrText()},
      {"a cron with a seconds field", "cron/create", with(cron, "cron", "0 30 8 * * 1-5"), "A00500", "*"},
      {"a cron that is not cron", "cron/create", with(cron, "cron", "every morning"), "A00500", "*"},
      {"another app's cron", "cron/create", with(cron, "appCode", "photos"), "A00400", ParamErrText()},
      {"a body above the bound", "cron/create", with(cron, "name", std::string(70'000, 'n')), kTooLarge, ""},
  };
  // Missing, empty or undecodable input is A00400, while a cron text that is present but not
  // accepted is A00500. "0 30 8 * * 1-5" has six fields, one more than the five of "30 8 * * 1-5"
  // that was accepted above.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = Send("POST", "/tvl/v2/app/schedule/" + c.target, App("notes"), c.body);
    if (c.code == kTooLarge) {
      EXPECT_EQ(res.status, 413) << res.body;
      // Skips the checks below, which would look for a code and a message in a reply that has
      // none.
      continue;
    }
    EXPECT_EQ(res.json.value("code", ""), c.code) << res.body;
    if (c.msg != "*") {
      EXPECT_EQ(res.json.value("msg", ""), c.msg) << res.body;
    }
    EXPECT_NE(res.json.value("msg", ""), "") << res.body;
  }
  // One reminder and two crons are what the accepted calls made, so none of the refused bodies
  // left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_schedule_event"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_cron_schedule_event"), 2);

  // Moves: the reminder's status goes back to 1; the past, another app's id, bad
  // parameters and cron texts in another form change nothing.
  ASSERT_TRUE(admin_->Exec("UPDATE tarve_system.tarve_app_schedule_event SET remind_status = 2"));
  // The event id sits in the query already, so the cases add their other parameters with "&".
  const std::string once_q = "once/update?eventId=" + std::to_string(once_id);
  const std::string cron_q = "cron/update?eventId=" + std::to_string(cron_id);
  // "app" is the sender of the move. With photos the credential is valid and the id exists, so
  // only the ownership of the entry can cause the refusal.
  struct Move {
    std::string name, target;
    std::string app, code, msg;
  } moves[] = {
      {"to the past", once_q + "&remindTime=" + std::to_string(NowMs() - 1000), "notes", "A00500",
       "提醒时间不能早于当前时间"},
      {"by another app", once_q + "&remindTime=" + std::to_string(later + 1), "photos", "A00500", "record not found"},
      {"a missing id", "once/update?eventId=99999999&remindTime=" + std::to_string(later + 1), "notes", "A00500",
       "record not found"},
      {"no event id", "once/update?remindTime=" + std::to_string(later + 1), "notes", "A00400", ParamErrText()},
      {"a malformed remind time", once_q + "&remindTime=12abc", "notes", "A00400", ParamErrText()},
      {"a cron with a seconds field", cron_q + "&cron=0%200%209%20*%20*%20*", "notes", "A00500", "*"},
      {"another app's cron", cron_q + "&cron=0%209%20*%20*%20*", "photos", "A00500", "record not found"},
      {"a cron without id", "cron/update?cron=0%209%20*%20*%20*", "notes", "A00500", "record not found"},
  };
  // Another app's id gets the same "record not found" as an id that does not exist. The two routes
  // differ when the id is left out: a reminder without one is a parameter error, a cron without
  // one is a record not found. In the cron cases %20 decodes to a space, so "0%209%20*%20*%20*"
  // arrives as "0 9 * * *".
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    auto res = Send("POST", "/tvl/v2/app/schedule/" + m.target, App(m.app), "");
    EXPECT_EQ(res.json.value("code", ""), m.code) << res.body;
    if (m.msg != "*") {
      EXPECT_EQ(res.json.value("msg", ""), m.msg) << res.body;
    }
  }
  // Status and time are checked in one query: a refused move that had reset only the status to 1,
  // or only shifted the time by its 1 ms, would bring the count to 0.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_schedule_event WHERE remind_status = 2 AND "
                  "remind_time = " + std::to_string(later)), 1);
  // The first cron entry still has its original text, so neither the six-field text nor the one
  // sent by photos reached it.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_cron_schedule_event WHERE cron = '30 8 * * 1-5'"), 1);

  // One minute later than before and still in the future, so this move is accepted.
  r = Send("POST", "/tvl/v2/app/schedule/" + once_q + "&remindTime=" + std::to_string(later + 60'000), App("notes"));
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // The row was at status 2 until now. Finding 1 with the new time shows that the move also made
  // the reminder pending again.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_schedule_event WHERE remind_status = 1 AND "
                  "remind_time = " + std::to_string(later + 60'000)), 1);
  r = Send("POST", "/tvl/v2/app/schedule/" + cron_q + "&cron=%40weekly", App("notes"));
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
  // The escape %40 is decoded to "@" before the text is stored. The descriptor is kept as written,
  // not turned into five fields.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_app_cron_schedule_event WHERE cron = '@weekly'"), 1);

  // Without the app's credential nothing is filed.
  r = Send("POST", "/tvl/v2/app/schedule/once/create", {{"x-app-code", "notes"}}, once.dump());
  // The body is the one accepted at the start, so the refusal comes from the missing credential
  // alone; naming the app's code is not enough.
  EXPECT_EQ(r.json.value("code", ""), "A00401") << r.body;
}

}  // namespace
}  // namespace tvl::core::tvlcore
