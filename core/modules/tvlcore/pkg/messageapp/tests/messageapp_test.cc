// The chat against a real PostgreSQL behind PgBouncer and a real message server; the
// OS service's answers (users, robots, login devices) come from a recording stand-in.
#include "core/modules/tvlcore/pkg/messageapp/messageapp.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::messageapp {
namespace {

using namespace std::chrono_literals;
using tarvehttp::testing::Envelope;
using tarvehttp::testing::Recorded;
using tarvehttp::testing::Reply;
using json = nlohmann::json;
using tarvehttp::testing::QueryValue;

const UGN kAnn{"ann", "ann", "main"};
const UGN kBob{"bob", "bob", "main"};
const UGN kCat{"cat", "cat", "main"};

// The robots of the stand-in: the app "notes" has two, "photos" one.
const json kRobots = json::array({{{"appCode", "notes"}, {"robotCode", "helper"}, {"robotDesc", "Helper"}},
                                  {{"appCode", "notes"}, {"robotCode", "scribe"}, {"robotDesc", "Scribe"}},
                                  {{"appCode", "photos"}, {"robotCode", "lens"}, {"robotDesc", "Lens"}}});

class ChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = rdb::testing::OpenSharedPool({"tarve_system", "tarve_ann_main", "tarve_bob_main", "tarve_cat_main"},
                                           {kAnn, kBob, kCat}, true, true);
    admin_ = db.admin;
    pool_ = db.pool;
    nats_ = new natsasync::testing::NatsServer();
    if (!nats_->Start()) return;
    auto nc = natsasync::Dial(nats_->url(), 10s);
    if (nc) bus_ = new natsasync::Connection(std::move(*nc));
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(admin_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(bus_, nullptr) << "no message server";
    UsePool(pool_);
    UsePublisher([](std::string_view subject, std::string_view data) { return bus_->Publish(subject, data); });
    tarvehttp::SetOSSettings({os_.Base(), 3000ms});
    for (const char* s : {"tarve_ann_main", "tarve_bob_main", "tarve_cat_main"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_msg_session"));
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_msg_session_entities"));
    }
    os_.Set("/os/user/name/list", Envelope("A00200", json::array({"ann", "bob", "cat"})));
    os_.SetAnswer("/os/app/robot/info", [](const Recorded& r) {
      const std::string code = QueryValue(r, "robotCode");
      json out = json::array();
      for (const auto& robot : kRobots)
        if (code.empty() || robot["robotCode"] == code) out.push_back(robot);
      return Envelope("A00200", out);
    });
    // bob is logged in on one of his two devices; nobody else is.
    os_.SetAnswer("/os/user/device/list", [](const Recorded& r) {
      const bool bob = QueryValue(r, "username") == "bob";
      return Envelope("A00200", json::array({{{"loginDevice", "d1"}, {"status", 0}},
                                             {{"loginDevice", "d2"}, {"status", bob ? 1 : 0}}}));
    });
  }
  void TearDown() override {
    UsePool(nullptr);
    UsePublisher({});
    tarvehttp::SetOSSettings({});
  }

  // The record a route makes for a user's request to the user `to`.
  static MsgSession ToUser(const UGN& me, const std::string& to, const std::string& session_id = "") {
    MsgSession s{me, {}};
    s.Session.Username = s.Session.GroupName = to;
    s.Session.Namespace = "main";
    s.Session.SessionId = session_id;
    return s;
  }
  static MsgSession ToRobot(const UGN& me, const std::string& code, const std::string& session_id = "") {
    MsgSession s{me, {}};
    s.Session.WithRobot = true;
    s.Session.RobotCode = code;
    s.Session.SessionId = session_id;
    return s;
  }
  std::string One(const std::string& sql) {
    auto r = admin_->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  // The messages of a space as "sender:content:is_sender" in insertion order.
  std::vector<std::string> Messages(const std::string& user) {
    auto r = admin_->Query("SELECT from_username, content, is_sender FROM \"tarve_" + user +
                           "_main\".tarve_msg_session_entities ORDER BY id");
    std::vector<std::string> out;
    if (!r) return out;
    for (int i = 0; i < r->Size(); ++i)
      out.push_back(r->Text(i, 0) + ":" + r->Text(i, 1) + ":" + (r->Bool(i, 2) ? "mine" : "theirs"));
    return out;
  }
  static std::vector<std::string> Contents(const Page<MessageSessionEntity>& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Rows) out.push_back(e.Content.value_or(""));
    return out;
  }

  static inline db::PgPool* admin_ = nullptr;
  static inline rdb::PostgresqlHandler* pool_ = nullptr;
  static inline natsasync::testing::NatsServer* nats_ = nullptr;
  static inline natsasync::Connection* bus_ = nullptr;
  tarvehttp::testing::RecordingServer os_;
};

// A conversation is one row in each space with the same id; every message has its
// copy in the partner's space; pages run oldest to newest with the answered message
// attached; a revoke deletes both copies; stop hides the caller's row only, and the
// next message or start shows it again under the same id.
TEST_F(ChatTest, TwoUsersChatWithBothSpacesInStep) {
  auto start = ToUser(kAnn, "bob");
  ASSERT_TRUE(start.UserStartSession());
  const std::string id = start.Session.SessionId;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(One("SELECT session_id || ' ' || username || ' ' || groupname || ' ' || namespace || ' ' || enable "
                "FROM tarve_ann_main.tarve_msg_session"),
            id + " bob bob main true");
  EXPECT_EQ(One("SELECT session_id || ' ' || username || ' ' || groupname || ' ' || namespace || ' ' || enable "
                "FROM tarve_bob_main.tarve_msg_session"),
            id + " ann ann main true");
  // A session without a message lists a null latest message.
  auto listed = UserGetSessionList(kAnn, {1, 10});
  ASSERT_TRUE(listed) << listed.error().msg;
  ASSERT_EQ(listed->Total, 1);
  EXPECT_FALSE(listed->Rows[0].LatestMsgEntity.has_value());
  EXPECT_TRUE(listed->Rows[0].ToJson()["latestMsgEntity"].is_null());
  EXPECT_EQ(listed->Rows[0].SelfAvatarURI, "/tvl/msg/user/avatar?username=ann");
  EXPECT_EQ(listed->Rows[0].OtherAvatarURI, "/tvl/msg/user/avatar?username=bob");

  // Starting again keeps the row and its id.
  auto again = ToUser(kAnn, "bob");
  ASSERT_TRUE(again.UserStartSession());
  EXPECT_EQ(again.Session.SessionId, id);
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session"), "1");

  for (const char* text : {"one", "two", "three"}) {
    auto s = ToUser(kAnn, "bob", id);
    ASSERT_TRUE(s.UserSendMsg(1, text, ""));
  }
  auto first = admin_->Query("SELECT uuid FROM tarve_ann_main.tarve_msg_session_entities WHERE content = 'one'");
  ASSERT_TRUE(first && !first->Empty());
  const std::string one_uuid = first->Text(0, 0);
  auto answer = ToUser(kBob, "ann", id);
  ASSERT_TRUE(answer.UserSendMsg(1, "re: one", one_uuid));
  EXPECT_EQ(Messages("ann"), (std::vector<std::string>{"ann:one:mine", "ann:two:mine", "ann:three:mine",
                                                        "bob:re: one:theirs"}));
  EXPECT_EQ(Messages("bob"), (std::vector<std::string>{"ann:one:theirs", "ann:two:theirs", "ann:three:theirs",
                                                        "bob:re: one:mine"}));
  EXPECT_EQ(One("SELECT count(DISTINCT uuid) FROM (SELECT uuid FROM tarve_ann_main.tarve_msg_session_entities UNION "
                "ALL SELECT uuid FROM tarve_bob_main.tarve_msg_session_entities) u"),
            "4")
      << "each message and its copy share one uuid";

  // Pages from the newest, each handed back oldest first.
  struct PageCase {
    restjson::Pagination page;
    std::vector<std::string> contents;
  } pages[] = {
      {{1, 2}, {"three", "re: one"}},
      {{2, 2}, {"one", "two"}},
      {{3, 2}, {}},
      {{1, 10}, {"one", "two", "three", "re: one"}},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(std::to_string(c.page.Page) + "/" + std::to_string(c.page.PageSize));
    auto p = UserGetSessionEntities(kAnn, c.page, id);
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(p->Total, 4);
    EXPECT_EQ(Contents(*p), c.contents);
  }
  auto newest = UserGetSessionEntities(kAnn, {1, 1}, id);
  ASSERT_TRUE(newest && newest->Rows.size() == 1);
  ASSERT_NE(newest->Rows[0].ReplyToEntity, nullptr);
  EXPECT_EQ(newest->Rows[0].ReplyToEntity->Content, "one");
  EXPECT_EQ(newest->Rows[0].ToJson()["replyToId"], one_uuid);
  listed = UserGetSessionList(kAnn, {1, 10});
  ASSERT_TRUE(listed && listed->Total == 1);
  ASSERT_TRUE(listed->Rows[0].LatestMsgEntity.has_value());
  EXPECT_EQ(listed->Rows[0].LatestMsgEntity->Content, "re: one");

  // Revoking: only one's own sent messages, in one's own session, and both copies go.
  struct Revoke {
    std::string name;
    UGN who;
    std::string session, uuid, error;
  } revokes[] = {
      {"bob's copy of ann's message", kBob, id, one_uuid, "record not found"},
      {"another user's session id", kCat, id, one_uuid, "record not found"},
      {"an unknown message", kAnn, id, "no-such-uuid", "record not found"},
      {"ann's own message", kAnn, id, one_uuid, ""},
      {"the same again", kAnn, id, one_uuid, "record not found"},
  };
  for (const auto& r : revokes) {
    SCOPED_TRACE(r.name);
    auto s = ToUser(r.who, "", r.session);
    auto st = s.UserRevokeMsg(r.uuid);
    if (r.error.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, r.error);
    }
  }
  EXPECT_EQ(Messages("ann"), (std::vector<std::string>{"ann:two:mine", "ann:three:mine", "bob:re: one:theirs"}));
  EXPECT_EQ(Messages("bob"), (std::vector<std::string>{"ann:two:theirs", "ann:three:theirs", "bob:re: one:mine"}));

  // Stop hides ann's row only; another user's id is not found in his space.
  auto cat_stop = ToUser(kCat, "", id);
  auto refused = cat_stop.UserStopSession();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "record not found");
  auto stop = ToUser(kAnn, "", id);
  ASSERT_TRUE(stop.UserStopSession());
  auto none = UserGetSessionList(kAnn, {1, 10});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "未找到会话");
  EXPECT_TRUE(UserGetSessionEntities(kAnn, {1, 10}, id)) << "the messages of a hidden session stay readable";
  ASSERT_TRUE(UserGetSessionList(kBob, {1, 10}));
  // bob's next message shows it again, under the same id.
  auto back = ToUser(kBob, "ann", id);
  ASSERT_TRUE(back.UserSendMsg(1, "still there?", ""));
  listed = UserGetSessionList(kAnn, {1, 10});
  ASSERT_TRUE(listed) << listed.error().msg;
  EXPECT_EQ(listed->Rows[0].SessionId, id);
  // And a start after a stop too.
  ASSERT_TRUE(ToUser(kAnn, "", id).UserStopSession());
  auto restart = ToUser(kAnn, "bob");
  ASSERT_TRUE(restart.UserStartSession());
  EXPECT_EQ(restart.Session.SessionId, id);
  EXPECT_EQ(One("SELECT count(*) || ' ' || bool_and(enable) FROM tarve_ann_main.tarve_msg_session"), "1 true");

  auto empty = UserGetSessionEntities(kAnn, {1, 10}, "no-such-session");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "未找到会话消息");
}

// A failure while the partner's copy is written takes back the caller's own row too:
// neither space changes, and the session's latest time stays.
TEST_F(ChatTest, AFailureInThePartnersSpaceLeavesNeitherSpaceChanged) {
  auto start = ToUser(kAnn, "bob");
  ASSERT_TRUE(start.UserStartSession());
  const std::string id = start.Session.SessionId;
  const std::string latest = One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session");
  ASSERT_TRUE(admin_->Exec(
      "CREATE OR REPLACE FUNCTION tarve_bob_main.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'bob''s space refuses'; END $$"));
  ASSERT_TRUE(admin_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON tarve_bob_main.tarve_msg_session_entities "
                           "FOR EACH ROW EXECUTE FUNCTION tarve_bob_main.refuse()"));
  struct DropTrigger {
    db::PgPool* admin;
    ~DropTrigger() {
      (void)admin->Exec("DROP TRIGGER IF EXISTS refuse ON tarve_bob_main.tarve_msg_session_entities");
      (void)admin->Exec("DROP FUNCTION IF EXISTS tarve_bob_main.refuse()");
    }
  } drop{admin_};
  auto s = ToUser(kAnn, "bob", id);
  auto st = s.UserSendMsg(1, "lost", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("bob's space refuses"), std::string::npos) << st.error().msg;
  EXPECT_TRUE(Messages("ann").empty());
  EXPECT_TRUE(Messages("bob").empty());
  EXPECT_EQ(One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session"), latest);
}

// A partner whose space the core has not used yet (a user registered after its
// start): the space gets its tables before the conversation reaches it.
TEST_F(ChatTest, APartnersSpaceNotUsedYetGetsItsTablesFirst) {
  ASSERT_TRUE(admin_->Exec("DROP SCHEMA IF EXISTS tarve_dan_main CASCADE"));
  ASSERT_TRUE(admin_->Exec("CREATE SCHEMA tarve_dan_main"));
  auto s = ToUser(kAnn, "dan");
  auto st = s.UserSendMsg(1, "welcome", "");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(One("SELECT content || ' ' || is_sender FROM tarve_dan_main.tarve_msg_session_entities"), "welcome false");
  EXPECT_EQ(One("SELECT username FROM tarve_dan_main.tarve_msg_session"), "ann");
}

// Writing to oneself: one session row, one copy of each message, sent by oneself.
TEST_F(ChatTest, AUserWritingToHimselfKeepsOneRowAndOneCopy) {
  auto s = ToUser(kAnn, "ann");
  ASSERT_TRUE(s.UserSendMsg(1, "note to self", ""));
  EXPECT_EQ(One("SELECT count(*) || ' ' || min(username) FROM tarve_ann_main.tarve_msg_session"), "1 ann");
  EXPECT_EQ(Messages("ann"), (std::vector<std::string>{"ann:note to self:mine"}));
  auto uuid = One("SELECT uuid FROM tarve_ann_main.tarve_msg_session_entities");
  auto revoke = ToUser(kAnn, "", s.Session.SessionId);
  ASSERT_TRUE(revoke.UserRevokeMsg(uuid));
  EXPECT_TRUE(Messages("ann").empty());
}

// Partner names and message types are checked before anything is stored.
TEST_F(ChatTest, BadPartnersAndTypesChangeNothing) {
  struct Case {
    std::string name;
    MsgSession record;
    int type;
    std::string error;
  } cases[] = {
      {"type 0", ToUser(kAnn, "bob"), 0, "unsupported message type"},
      {"type 11", ToUser(kAnn, "bob"), 11, "unsupported message type"},
      {"no partner", ToUser(kAnn, ""), 1, "user not exist"},
      {"a partner name that names no schema", ToUser(kAnn, "bob\"; DROP SCHEMA x; --"), 1, "user not exist"},
      {"a partner name with a path", ToUser(kAnn, "../bob"), 1, "user not exist"},
      {"an unknown session", ToUser(kAnn, "bob", "no-such-session"), 1, "record not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.record.UserSendMsg(c.type, "x", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.error);
  }
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session"), "0");
  EXPECT_TRUE(Messages("ann").empty());
}

// A user's message reaches the robot's subject once, as a one-element array without a
// reply subject and stored without a reply reference; the app's answer is stored and
// leaves the session's latest time as it was. Unknown robots, another app's robot and
// codes that are no single subject token are refused.
TEST_F(ChatTest, RobotsHearUsersAndAnswerForTheirOwnApp) {
  auto sub = bus_->SubscribeSync("helper");
  ASSERT_TRUE(sub) << sub.error().msg;
  ASSERT_TRUE(bus_->Flush(5s));

  auto s = ToRobot(kAnn, "helper");
  ASSERT_TRUE(s.UserSendMsg(2, R"({"q":"weather"})", "some-uuid"));
  const std::string id = s.Session.SessionId;
  EXPECT_EQ(One("SELECT with_robot || ' ' || robot_code || ' ' || robot_desc || ' ' || app_code || ' ' || "
                "username || '|' || enable FROM tarve_ann_main.tarve_msg_session"),
            "true helper Helper notes |true");
  EXPECT_EQ(One("SELECT message_type || ' ' || is_sender || ' ' || from_username || ' [' || reply_to_uuid || ']' "
                "FROM tarve_ann_main.tarve_msg_session_entities"),
            "2 true ann []");
  const std::string uuid = One("SELECT uuid FROM tarve_ann_main.tarve_msg_session_entities");

  auto msg = sub->NextMsg(10s);
  ASSERT_TRUE(msg) << msg.error().msg;
  EXPECT_EQ(msg->Reply(), "");
  EXPECT_EQ(json::parse(msg->Data()),
            json::array({{{"ugn", {{"username", "ann"}, {"groupname", "ann"}, {"namespace", "main"}}},
                          {"uuid", uuid},
                          {"content", R"({"q":"weather"})"},
                          {"sessionId", id},
                          {"sendByAdmin", false}}}));
  // A second message of the same session goes to the same row.
  auto again = ToRobot(kAnn, "", id);
  ASSERT_TRUE(again.UserSendMsg(1, "and tomorrow?", ""));
  ASSERT_TRUE(sub->NextMsg(10s));
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session"), "1");

  const std::string latest = One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session");
  auto answer = ToRobot(kAnn, "helper");
  ASSERT_TRUE(answer.RobotSendMsg(1, "sunny", uuid, "notes"));
  EXPECT_EQ(answer.Session.SessionId, id);
  EXPECT_EQ(One("SELECT is_sender || ' ' || from_username || ' ' || content || ' ' || reply_to_uuid FROM "
                "tarve_ann_main.tarve_msg_session_entities ORDER BY id DESC"),
            "false helper sunny " + uuid);
  EXPECT_EQ(One("SELECT latest_msg_time FROM tarve_ann_main.tarve_msg_session"), latest)
      << "an answer keeps the session's place in the list";

  struct Refusal {
    std::string name, code, app;
    int type;
    std::string error;
    bool asks_os;
  } refusals[] = {
      {"an unknown robot", "nobody", "notes", 1, "message robot not exist", true},
      {"another app's robot", "lens", "notes", 1, "message robot not exist", true},
      {"a code with a dot", "help.er", "notes", 1, "message robot not exist", false},
      {"a wildcard", "*", "notes", 1, "message robot not exist", false},
      {"a tail wildcard", ">", "notes", 1, "message robot not exist", false},
      {"a blank", "help er", "notes", 1, "message robot not exist", false},
      {"no code", "", "notes", 1, "message robot not exist", false},
      {"type 0", "helper", "notes", 0, "unsupported message type", false},
      {"type 11", "helper", "notes", 11, "unsupported message type", false},
  };
  const std::string stored = One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session_entities");
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    os_.Clear();
    auto robot = ToRobot(kAnn, r.code);
    auto st = robot.RobotSendMsg(r.type, "x", "", r.app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, r.error);
    EXPECT_EQ(!os_.Requests().empty(), r.asks_os);
    // A user may write to any robot of his space, but not to one it does not list.
    if (r.type == 1 && r.code != "lens") {
      auto user = ToRobot(kAnn, r.code);
      auto sent = user.UserSendMsg(1, "x", "");
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().msg, r.error);
    }
  }
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session_entities"), stored);
  EXPECT_EQ(One("SELECT count(*) FROM tarve_ann_main.tarve_msg_session"), "1");

  auto revoke = ToRobot(kAnn, "", id);
  auto st = revoke.UserRevokeMsg(uuid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "对机器人消息无法撤回");
}

// The interlocutors of each type, partners of recent sessions first (most recent
// first), the rest in the order listed; a later robot of the same app replaces the
// earlier one; users are online when a login device is.
TEST_F(ChatTest, InterlocutorsFollowRecentSessionsWithTheirOnlineStatus) {
  ASSERT_TRUE(ToUser(kAnn, "bob").UserSendMsg(1, "hi bob", ""));
  ASSERT_TRUE(ToRobot(kAnn, "helper").UserSendMsg(1, "hi helper", ""));
  ASSERT_TRUE(ToUser(kAnn, "cat").UserSendMsg(1, "hi cat", ""));
  auto codes = [](const std::vector<InterlocutorsDetailEntity>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.Code + (i.IsRobot ? "/" + i.RobotCode : ""));
    return out;
  };
  struct Case {
    std::string type;
    std::vector<std::string> codes;
  } cases[] = {
      {"user", {"cat", "bob", "ann"}},
      {"robot", {"notes/scribe", "photos/lens"}},
      {"all", {"cat", "notes/scribe", "bob", "ann", "photos/lens"}},
      {"outer-user", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto list = GetInterlocutorsByType("ann", "ann", "main", c.type);
    ASSERT_TRUE(list) << list.error().msg;
    EXPECT_EQ(codes(*list), c.codes);
  }
  auto all = GetInterlocutorsByType("ann", "ann", "main", "all");
  ASSERT_TRUE(all && all->size() == 5);
  std::map<std::string, json> by_code;
  for (const auto& i : *all) by_code[i.Code] = i;
  EXPECT_EQ(by_code["bob"], json::parse(R"({"code":"bob","avatar":"/tvl/msg/user/avatar?username=bob","isLocal":true,
      "isOnline":true,"isRobot":false,"appCode":"","robotCode":"","robotDesc":"","apiUri":""})"));
  EXPECT_FALSE(by_code["cat"]["isOnline"].get<bool>());
  EXPECT_EQ(by_code["notes"], json::parse(R"({"code":"notes","avatar":"/tvl/msg/app/avatar?appCode=notes",
      "isLocal":true,"isOnline":true,"isRobot":true,"appCode":"notes","robotCode":"scribe","robotDesc":"Scribe",
      "apiUri":""})"));

  // A hidden session no longer counts; the OS service not answering gives empty lists.
  auto stop = ToUser(kAnn, "", One("SELECT session_id FROM tarve_ann_main.tarve_msg_session WHERE username = 'cat'"));
  ASSERT_TRUE(stop.UserStopSession());
  auto users = GetInterlocutorsByType("ann", "ann", "main", "user");
  ASSERT_TRUE(users);
  EXPECT_EQ(codes(*users), (std::vector<std::string>{"bob", "ann", "cat"}));
  os_.Set("/os/user/name/list", Envelope("A00500", nullptr, "down"));
  users = GetInterlocutorsByType("ann", "ann", "main", "user");
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());

  for (const std::string bad : {"", "users", "ALL"}) {
    auto r = GetInterlocutorsByType("ann", "ann", "main", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "类型错误");
  }
}

TEST(SubjectTokenTest, OneTokenWithoutWildcardsOrBlanks) {
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {{"helper", true}, {"robot_1-a", true}, {"", false},      {"a.b", false},  {"*", false},
               {">", false},     {"a b", false},       {"a\tb", false}, {"a\nb", false}, {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(IsSubjectToken(c.code), c.ok) << c.code;
}

}  // namespace
}  // namespace tvl::core::messageapp
