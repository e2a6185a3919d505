// The chat routes through the real tarvellecore program in normal mode, on a real
// PostgreSQL behind PgBouncer and a real message server: the login check and the app
// gate run as on the appliance. The OS service's answers (the logins of "ann" and
// "bob", the users, the robots of the app "notes" and of "photos", the login devices)
// come from the stand-in of the fixture, which also records the notices pushed.
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"
#include "core/modules/tvlcore/tests/program_call.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using json = nlohmann::json;
using core::tarvehttp::testing::QueryValue;
using stratafs::testing::Envelope;
using stratafs::testing::Recorded;
using sutils::testing::WaitUntil;

constexpr char kNotice[] = "/os/notify/publish/to/user/namespace";

class ChatRoutesProgramTest : public stratafs::PgProgramTest {
 protected:
  // Reads the port of nats_, so the message server has to be started before the base fixture uses
  // this map.
  std::map<std::string, std::string> ExtraEnv() override { return {{"NATS_PORT", std::to_string(nats_.port())}}; }

  // nats_ starts ahead of the base SetUp because ExtraEnv() hands its port to the program.
  void SetUp() override {
    ASSERT_TRUE(nats_.Start());
    ASSERT_NO_FATAL_FAILURE(stratafs::PgProgramTest::SetUp());
    // Two logins: "tok" is ann's, "tok-bob" bob's.
    os_.Answer("/os/user/token/validate", [](const Recorded& r) {
      // Parsing without exceptions: a malformed body is no object, yields an empty token and is
      // refused as an invalid login.
      auto body = json::parse(r.body, nullptr, false);
      const std::string token = body.is_object() ? body.value("token", "") : "";
      if (token != "tok" && token != "tok-bob") return Envelope("A00401", nullptr, "token invalid");
      return Envelope("A00200", {{"username", token == "tok" ? "ann" : "bob"}, {"token", token},
                                 {"expireAt", 4102444800000}});
    });
    os_.Set("/os/user/name/list", Envelope("A00200", json::array({"ann", "bob"})));
    os_.Set("/os/app/installed/list", Envelope("A00200", json::array({{{"appCode", "notes"}}})));
    // Static, since the handler below uses it without a capture and is called long after SetUp has
    // returned.
    static const json robots =
        json::array({{{"appCode", "notes"}, {"robotCode", "helper"}, {"robotDesc", "Helper"}},
                     {{"appCode", "photos"}, {"robotCode", "lens"}, {"robotDesc", "Lens"}}});
    // Without a robotCode all robots are returned; an unknown code gives an empty list under
    // A00200, so the "not exist" error the tests expect is the core's own conclusion.
    os_.Answer("/os/app/robot/info", [](const Recorded& r) {
      const std::string code = QueryValue(r, "robotCode");
      json out = json::array();
      for (const auto& robot : robots)
        if (code.empty() || robot["robotCode"] == code) out.push_back(robot);
      return Envelope("A00200", out);
    });
    os_.Answer("/os/user/device/list", [](const Recorded& r) {
      // One device for every user, with status 1 for bob alone; this is why the lists below show
      // bob as online and ann as offline.
      const int status = QueryValue(r, "username") == "bob" ? 1 : 0;
      return Envelope("A00200", json::array({{{"loginDevice", "d1"}, {"status", status}}}));
    });
    // bob's space: made by the OS service, its tables by the core at its first use.
    ASSERT_TRUE(admin_->Exec("DROP SCHEMA IF EXISTS tarve_bob_main CASCADE"));
    // Made anew and empty for each test, so that copies of messages left by an earlier test do not
    // enter the counts.
    ASSERT_TRUE(admin_->Exec("CREATE SCHEMA tarve_bob_main"));
    // The core's bus is up once its consumer is on the server.
    auto nc = natsasync::Dial(nats_.url(), 10s);
    ASSERT_TRUE(nc) << nc.error().msg;
    // The test's own connection to the message server; the robot test uses it to listen on the
    // robot's subject.
    bus_ = std::make_unique<natsasync::Connection>(std::move(*nc));
    auto js = bus_->JetStream({.wait = 2s});
    ASSERT_TRUE(js) << js.error().msg;
    // An error while the consumer does not exist yet just counts as "not yet", and the poll goes
    // on for up to 60 seconds.
    ASSERT_TRUE(WaitUntil([&] { return js->GetConsumerInfo("TVL_ASYNC_STREAM", "tarvelleCoreConsumer").has_value(); },
                          60s))
        << core_.StderrTail();
    // The gate makes the device key at its first check; the app's credential is
    // signed with it, as the launcher signs it.
    auto first = Send("POST", "/tvl/v2/app/msg/session/send", {{"x-app-code", "notes"}, {"x-app-credential", "x"}});
    // The refusal is expected: "x" is no valid credential. The request is sent for its side
    // effect, the key file read next.
    ASSERT_EQ(first.json.value("code", ""), "A00401") << first.json.dump();
    std::ifstream in(root_ / "userdata/tarvelle/.secret/app-credential.key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened gives an empty key; it is caught here rather than showing up
    // later as a refused credential.
    ASSERT_EQ(key.size(), appcred::kKeySize);
    notes_ = appcred::Sign(key, "notes");
  }

  // Takes the headers by value, so adding the language leaves the caller's list alone. The
  // language matters beyond the reply: the notice to the partner is written in it.
  testutil::Got Send(const std::string& method, const std::string& target, Headers headers,
                     const std::string& body = "", const std::string& lang = "en-US") {
    headers.emplace_back("Accept-Language", lang);
    return testutil::Call(client_, core_.Url(""), method, target, headers, body);
  }
  static Headers As(const std::string& who) {
    return {{"x-token", who == "ann" ? "tok" : "tok-" + who}, {"x-device-id", "dev1"}};
  }
  // The identity of the app "notes" acting in a user's main space: the signed credential stands in
  // place of a login token.
  Headers Notes(const std::string& user = "ann") const {
    return {{"x-app-code", "notes"}, {"x-app-credential", notes_}, {"x-app-username", user}, {"x-app-namespace", "main"}};
  }
  std::string One(const std::string& sql) {
    auto r = admin_->Query(sql);
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  // The notices pushed so far, once `n` have arrived (they leave apart from the reply).
  std::vector<Recorded> Notices(size_t n) {
    // Waits for at least n and returns all that have arrived, even after a timeout; callers
    // compare the size themselves to notice a surplus. The count runs from the last os_.Clear().
    std::vector<Recorded> got;
    EXPECT_TRUE(WaitUntil([&] { return (got = os_.RequestsTo(kNotice)).size() >= n; }, 20s)) << got.size();
    return got;
  }
  // The id of the first session listed, or "" when there is none. An empty list comes as null
  // instead of an array, hence the type check before the index.
  std::string SessionOf(const std::string& who) {
    auto list = Send("GET", "/tvl/msg/list/session", As(who));
    if (!list.json["data"]["data"].is_array() || list.json["data"]["data"].empty()) return "";
    return list.json["data"]["data"][0].value("sessionId", "");
  }

  natsasync::testing::NatsServer nats_;
  std::unique_ptr<natsasync::Connection> bus_;
  std::string notes_;
};

// Two users start a conversation, send text and JSON messages, page through them,
// revoke and stop; every answer is the envelope the routes give, and each message
// pushes a chat notice to the partner in the sender's language.
TEST_F(ChatRoutesProgramTest, UsersChatThroughTheRoutes) {
  // No session yet: an empty page, not an error.
  auto none = Send("GET", "/tvl/msg/list/session?page=0&pageSize=5", As("bob"));
  // Page 0 is answered as page 1, and an empty page has null for its data.
  EXPECT_EQ(none.json, json::parse(R"({"code":"A00200","msg":"ok",
      "data":{"page":1,"pageSize":5,"total":0,"data":null}})"));

  auto unknown = Send("POST", "/tvl/msg/start/session?toUsername=nobody", As("ann"));
  EXPECT_EQ(unknown.json, json::parse(R"({"code":"A00500","data":null,"msg":"user not exist"})"));
  auto started = Send("POST", "/tvl/msg/start/session?toUsername=bob", As("ann"));
  EXPECT_EQ(started.json, json::parse(R"({"code":"A00200","data":null,"msg":"ok"})"));
  const std::string id = SessionOf("ann");
  ASSERT_EQ(id.size(), 36u);
  // Starting the session on ann's side made bob's as well, and both carry the same id.
  EXPECT_EQ(SessionOf("bob"), id);
  EXPECT_TRUE(os_.RequestsTo(kNotice).empty()) << "a start pushes nothing";

  // The sends: "content" wins over a body; a body is stored compacted.
  struct SendCase {
    std::string name, query, body;
    std::string code, msg;
    std::string stored;  // "type content" of the newest message, when stored
  } sends[] = {
      {"content over a JSON body", "sessionId=" + id + "&content=hello&type=4", R"({"ignored":true})", "A00200", "ok",
       "1 hello"},
      {"a JSON body", "sessionId=" + id + "&type=3", "{ \"b\" : \"<a&b>\",\n  \"a\": [1, 2.50, \"x y\"] }", "A00200",
       "ok", R"(3 {"b":"\u003ca\u0026b\u003e","a":[1,2.50,"x y"]})"},
      {"the default type", "sessionId=" + id, R"("just a text")", "A00200", "ok", R"(1 "just a text")"},
      {"an empty body", "sessionId=" + id + "&type=2", "", "A00400", "Parameter error", ""},
      {"a body that is no JSON", "sessionId=" + id + "&type=2", "{not json", "A00400", "Parameter error", ""},
      {"a type that is no number", "sessionId=" + id + "&type=x", "{}", "A00400", "Parameter error", ""},
      {"type 0", "sessionId=" + id + "&type=0", "{}", "A00500", "unsupported message type", ""},
      {"type 11", "sessionId=" + id + "&type=11", "{}", "A00500", "unsupported message type", ""},
      {"an unknown session", "sessionId=no-such&content=x", "", "A00500", "record not found", ""},
  };
  size_t notices = 0;
  for (const auto& c : sends) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so a refused send is compared with the table as it stood just
    // before it.
    const std::string before = One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session_entities");
    auto r = Send("POST", "/tvl/msg/session/send?" + c.query, As("ann"), c.body);
    EXPECT_EQ(r.json.value("code", ""), c.code) << r.json.dump();
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << r.json.dump();
    if (c.stored.empty()) {
      EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session_entities"), before);
      continue;
    }
    ++notices;
    // Type and content in one string, such as "1 hello"; the newest row comes first and One()
    // reads no further.
    EXPECT_EQ(One("SELECT message_type || ' ' || content FROM tarve_ann_main.tarve_msg_session_entities "
                  "ORDER BY id DESC"),
              c.stored);
    EXPECT_EQ(One("SELECT message_type || ' ' || content FROM tarve_bob_main.tarve_msg_session_entities "
                  "ORDER BY id DESC"),
              c.stored)
        << "bob's copy";
  }
  // Each stored message pushed one notice to bob's space, naming the session.
  auto pushed = Notices(notices);
  // Three of the cases store a message, so three notices are due; one pushed for a refused send
  // would break the equality.
  ASSERT_EQ(pushed.size(), notices);
  for (const auto& n : pushed) {
    EXPECT_EQ(QueryValue(n, "username"), "bob");
    EXPECT_EQ(QueryValue(n, "groupname"), "bob");
    EXPECT_EQ(QueryValue(n, "namespace"), "main");
    auto body = json::parse(n.body);
    EXPECT_EQ(body.value("eventName", ""), "server_notice");
    EXPECT_FALSE(body.value("persist", false));
    const json& p = body["payload"];
    EXPECT_EQ(p.value("bizFunc", ""), "message_page");
    EXPECT_EQ(p.value("bizArgs", ""), id);
    EXPECT_EQ(p.value("source", ""), "system");
    EXPECT_EQ(p.value("type", ""), "normal");
    // English, because Send() asks for en-US unless told otherwise.
    EXPECT_EQ(p.value("title", ""), "Chat");
    EXPECT_EQ(p.value("content", ""), "You have received a new chat message");
    // The "?" default tells a missing id from one that is present and empty.
    EXPECT_EQ(p.value("id", "?"), "");
  }

  // bob answers in a conversation of his own making, without naming the session: the
  // notice to ann carries no session, in bob's language.
  os_.Clear();
  // Names the partner instead of the session, and asks in German; both choices show up in the
  // notice checked below.
  auto answered = Send("POST", "/tvl/msg/session/send?toUsername=ann&content=danke", As("bob"), "", "de-DE");
  ASSERT_EQ(answered.json.value("code", ""), "A00200") << answered.json.dump();
  // The recordings were cleared before this send, so the three earlier notices cannot satisfy the
  // wait.
  auto to_ann = Notices(1);
  ASSERT_EQ(to_ann.size(), 1u);
  EXPECT_EQ(QueryValue(to_ann[0], "username"), "ann");
  auto ann_notice = json::parse(to_ann[0].body)["payload"];
  EXPECT_EQ(ann_notice.value("bizArgs", "?"), "");
  EXPECT_EQ(ann_notice.value("title", ""), "Chat");
  EXPECT_EQ(ann_notice.value("content", ""), "Sie haben eine neue Chatnachricht erhalten");
  EXPECT_EQ(SessionOf("bob"), id) << "bob's existing row keeps its id";

  // The messages, oldest first on each page.
  auto page = Send("GET", "/tvl/msg/session/entities?sessionId=" + id + "&pageSize=2", As("ann"));
  ASSERT_EQ(page.json.value("code", ""), "A00200") << page.json.dump();
  // Four messages exist: hello, the JSON object, "just a text" and danke. With a page size of 2
  // the first page holds the newest two, and within it the older comes first.
  EXPECT_EQ(page.json["data"]["total"], 4);
  ASSERT_EQ(page.json["data"]["data"].size(), 2u);
  // The quotes belong to the content: a JSON string sent as a body is stored as JSON text, whereas
  // "content=danke" is stored bare.
  EXPECT_EQ(page.json["data"]["data"][0]["content"], R"("just a text")");
  EXPECT_EQ(page.json["data"]["data"][1]["content"], "danke");
  // Seen from ann's side; bob wrote this message.
  EXPECT_EQ(page.json["data"]["data"][1]["isSender"], false);
  EXPECT_EQ(page.json["data"]["data"][1]["fromUsername"], "bob");
  // Only the presence of these fields is checked here, not their values.
  for (const char* key : {"id", "createdAt", "updatedAt", "messageType", "sessionId", "uuid", "replyToId",
                          "replyToEntity", "messageTypeExt"}) {
    EXPECT_TRUE(page.json["data"]["data"][0].contains(key)) << key;
  }
  auto no_id = Send("GET", "/tvl/msg/session/entities", As("ann"));
  // Leaving out the session id gives null data without any page, while an unknown id, next, gives
  // a page with a total of 0.
  EXPECT_EQ(no_id.json, json::parse(R"({"code":"A00200","data":null,"msg":"ok"})"));
  auto other = Send("GET", "/tvl/msg/session/entities?sessionId=no-such", As("ann"));
  EXPECT_EQ(other.json["data"]["total"], 0) << other.json.dump();
  EXPECT_TRUE(other.json["data"]["data"].is_null()) << other.json.dump();
  auto sessions = Send("GET", "/tvl/msg/list/session", As("ann"));
  ASSERT_EQ(sessions.json["data"]["total"], 1) << sessions.json.dump();
  const json& s = sessions.json["data"]["data"][0];
  EXPECT_EQ(s["latestMsgEntity"]["content"], "danke");
  EXPECT_EQ(s["selfAvatarPath"], "/tvl/msg/user/avatar?username=ann");
  EXPECT_EQ(s["otherAvatarPath"], "/tvl/msg/user/avatar?username=bob");
  // A session row names the partner, not the user who asks.
  EXPECT_EQ(s["username"], "bob");
  EXPECT_FALSE(s.contains("enable"));

  // Revoke and stop: their parameters are required; only one's own message goes.
  const std::string hello = One("SELECT uuid FROM tarve_ann_main.tarve_msg_session_entities WHERE content = 'hello'");
  // The rows depend on their order. Bob's attempt comes before ann's own revoke, so the message
  // still exists when he is refused, and the stop comes last because the revoke before it still
  // names the session.
  struct Call {
    std::string name, who, target, code, msg;
  } calls[] = {
      {"revoke without uuid", "ann", "/tvl/msg/session/revoke?sessionId=" + id, "A00400", "Parameter error"},
      {"revoke without session", "ann", "/tvl/msg/session/revoke?uuid=" + hello, "A00400", "Parameter error"},
      {"revoke of ann's message by bob", "bob", "/tvl/msg/session/revoke?sessionId=" + id + "&uuid=" + hello, "A00500",
       "record not found"},
      {"revoke", "ann", "/tvl/msg/session/revoke?sessionId=" + id + "&uuid=" + hello, "A00200", "ok"},
      {"stop without session", "ann", "/tvl/msg/stop/session", "A00400", "Parameter error"},
      {"stop of an unknown session", "ann", "/tvl/msg/stop/session?sessionId=no-such", "A00500", "record not found"},
      {"stop", "ann", "/tvl/msg/stop/session?sessionId=" + id, "A00200", "ok"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", c.target, As(c.who));
    EXPECT_EQ(r.json.value("code", ""), c.code) << r.json.dump();
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << r.json.dump();
  }
  // The revoke took the message out of both users' tables, not only the sender's.
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session_entities WHERE content = 'hello'"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM tarve_bob_main.tarve_msg_session_entities WHERE content = 'hello'"), "0");
  // Stopping a session removes it from the list of the user who stopped it; bob's list, next,
  // still has it.
  EXPECT_EQ(Send("GET", "/tvl/msg/list/session", As("ann")).json["data"]["total"], 0);
  EXPECT_EQ(Send("GET", "/tvl/msg/list/session", As("bob")).json["data"]["total"], 1);
}

// The lists: users, robots, interlocutors of each type (online from the login
// devices), the avatars and the resource upload.
TEST_F(ChatRoutesProgramTest, ListsAvatarsAndTheResourceRoute) {
  auto users = Send("GET", "/tvl/msg/user/list", As("ann"));
  EXPECT_EQ(users.json, json::parse(R"({"code":"A00200","data":["ann","bob"],"msg":"ok"})"));
  auto robots = Send("GET", "/tvl/msg/robot/list", As("ann"));
  EXPECT_EQ(robots.json["data"], json::parse(R"([{"appCode":"notes","robotCode":"helper","robotDesc":"Helper"},
      {"appCode":"photos","robotCode":"lens","robotDesc":"Lens"}])"));

  // Sends without starting a session first. The robot belongs to "photos", which therefore leads
  // the lists below, ahead of partners ann has not talked to.
  ASSERT_EQ(Send("POST", "/tvl/msg/session/send?withRobot=true&robotCode=lens&content=hi", As("ann")).json["code"],
            "A00200");
  // The order within `codes` counts, since the lists are compared as vectors. Robots appear under
  // their app's code, "photos" and not "lens". A type that is known but has no members gives an
  // empty list, while a missing or unknown type is an error.
  struct Case {
    std::string query;
    std::string code;
    std::vector<std::string> codes;  // "code online"
  } cases[] = {
      {"type=all", "A00200", {"photos true", "ann false", "bob true", "notes true"}},
      {"type=user", "A00200", {"ann false", "bob true"}},
      {"type=robot", "A00200", {"photos true", "notes true"}},
      {"type=outer-user", "A00200", {}},
      {"", "A00500", {}},
      {"type=friends", "A00500", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Send("GET", "/tvl/msg/interlocutors/list?" + c.query, As("ann"));
    EXPECT_EQ(r.json.value("code", ""), c.code) << r.json.dump();
    if (c.code != "A00200") {
      // This text is Chinese although the request asked for en-US.
      EXPECT_EQ(r.json.value("msg", ""), "类型错误");
      continue;
    }
    std::vector<std::string> got;
    for (const auto& i : r.json["data"]) got.push_back(i.value("code", "") + (i.value("isOnline", false) ? " true" : " false"));
    EXPECT_EQ(got, c.codes) << r.json.dump();
  }

  // The eight-byte signature that every PNG file starts with.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Fetched raw, because the body is a picture and not a JSON envelope.
  auto avatar = testutil::CallRaw(client_, core_.Url(""), "/tvl/msg/user/avatar?username=bob", As("ann"));
  EXPECT_EQ(avatar.status, 200);
  EXPECT_TRUE(avatar.body.starts_with(png)) << avatar.body.substr(0, 40);
  auto again = testutil::CallRaw(client_, core_.Url(""), "/tvl/msg/user/avatar?username=bob", As("bob"));
  EXPECT_EQ(again.body, avatar.body) << "the same picture for every caller";
  auto refused = testutil::CallRaw(client_, core_.Url(""), "/tvl/msg/user/avatar?username=bob", {});
  // Looks at the body alone: whatever the refusal says, it must not begin like a picture.
  EXPECT_NE(refused.body.substr(0, 8), png) << "behind the login check";

  web::ClientRequest up;
  up.method = "POST";
  up.url = core_.Url("/tvl/msg/resource");
  for (const auto& [k, v] : As("ann")) up.headers.Set(k, v);
  up.body = "attachment";
  auto small = client_.Do(std::move(up));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->Status(), 200);
  // With "?" as the fallback, a body that could not be read is not mistaken for an empty one.
  EXPECT_EQ((*small)->ReadAll().value_or("?"), "");
  web::ClientRequest big;
  big.method = "POST";
  big.url = core_.Url("/tvl/msg/resource");
  for (const auto& [k, v] : As("ann")) big.headers.Set(k, v);
  // 2^20 + 1 = 1,048,577 bytes, one more than 1 MiB, and refused with 413 below; the ten bytes
  // sent before were accepted.
  big.body = std::string((1u << 20) + 1, 'x');
  auto large = client_.Do(std::move(big));
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)->Status(), 413);
}

// A message to a robot reaches its subject; the robot's app answers through the app
// route for its own robot only; the notice goes to the robot session's empty partner.
TEST_F(ChatRoutesProgramTest, ARobotHearsTheUserAndItsAppAnswers) {
  // Subscribed and flushed before anything is sent: a plain NATS subject keeps nothing for late
  // subscribers, and the flush returns once the server has handled the subscription.
  auto sub = bus_->SubscribeSync("helper");
  ASSERT_TRUE(sub) << sub.error().msg;
  ASSERT_TRUE(bus_->Flush(5s));
  auto unknown = Send("POST", "/tvl/msg/start/session?withRobot=true&robotCode=nobody", As("ann"));
  EXPECT_EQ(unknown.json, json::parse(R"({"code":"A00500","data":null,"msg":"message robot not exist"})"));
  // withRobot takes "1" as well as "true". The replyToUUID is sent on purpose, to see below that
  // it is dropped.
  auto sent = Send("POST", "/tvl/msg/session/send?withRobot=1&robotCode=helper&replyToUUID=x", As("ann"),
                   R"({"ask": "<weather>"})");
  ASSERT_EQ(sent.json.value("code", ""), "A00200") << sent.json.dump();
  auto msg = sub->NextMsg(20s);
  ASSERT_TRUE(msg) << msg.error().msg;
  // No reply subject is set: the app answers over HTTP instead of the bus.
  EXPECT_EQ(msg->Reply(), "");
  auto event = json::parse(msg->Data());
  ASSERT_TRUE(event.is_array() && event.size() == 1) << msg->Data();
  EXPECT_EQ(event[0]["content"], R"({"ask":"\u003cweather\u003e"})");
  EXPECT_EQ(event[0]["ugn"], json::parse(R"({"username":"ann","groupname":"ann","namespace":"main"})"));
  const std::string uuid = event[0].value("uuid", "");
  EXPECT_EQ(One("SELECT '[' || reply_to_uuid || ']' FROM tarve_ann_main.tarve_msg_session_entities WHERE uuid = '" +
                uuid + "'"),
            "[]")
      << "a message to a robot has no reply reference";
  auto pushed = Notices(1);
  ASSERT_EQ(pushed.size(), 1u);
  // Compared as raw text to show that all three parameters are sent, each with an empty value.
  EXPECT_EQ(pushed[0].raw_query, "groupname=&namespace=&username=") << "the robot session names no user";

  // Kept to show at the end that an answer from the app does not move the session's latest message
  // time.
  const std::string latest = One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session");
  // Only the first row is stored. The others fail on the robot's owner, the form of its code, the
  // message type or the missing credential; an empty `msg` means the text is not checked.
  struct Answer {
    std::string name, query;
    Headers headers;
    std::string code, msg;
  } answers[] = {
      {"its own robot", "robotCode=helper&content=sunny&replyToUUID=" + uuid, Notes(), "A00200", "ok"},
      {"another app's robot", "robotCode=lens&content=x", Notes(), "A00500", "message robot not exist"},
      {"a code that is no subject token", "robotCode=help.er&content=x", Notes(), "A00500", "message robot not exist"},
      {"type 11", "robotCode=helper&content=x&type=11", Notes(), "A00500", "unsupported message type"},
      {"no credential", "robotCode=helper&content=x", {{"x-app-code", "notes"}}, "A00401", ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    auto r = Send("POST", "/tvl/v2/app/msg/session/send?" + a.query, a.headers);
    EXPECT_EQ(r.json.value("code", ""), a.code) << r.json.dump();
    if (!a.msg.empty()) {
      EXPECT_EQ(r.json.value("msg", ""), a.msg);
    }
  }
  // The user's message and the one accepted answer, in the order they were stored; the refused
  // answers left no row.
  EXPECT_EQ(One("SELECT string_agg(from_username || ':' || content, ',' ORDER BY id) FROM "
                "tarve_ann_main.tarve_msg_session_entities"),
            R"(ann:{"ask":"\u003cweather\u003e"},helper:sunny)");
  // Still the time of ann's own message, although "sunny" was stored after it.
  EXPECT_EQ(One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session"), latest);
  const std::string id = One("SELECT session_id FROM tarve_ann_main.tarve_msg_session");
  // The message is ann's own and still exists, so unlike in a conversation between users it is the
  // robot session that makes the revoke fail.
  auto revoke = Send("POST", "/tvl/msg/session/revoke?sessionId=" + id + "&uuid=" + uuid, As("ann"));
  EXPECT_EQ(revoke.json.value("msg", ""), "对机器人消息无法撤回") << revoke.json.dump();
}

}  // namespace
}  // namespace tvl::core::tvlcore
