/*
 * Runs NotifyHandler against a sqlite database and a websocket hub with connected clients, and
 * checks who receives a message, which rows are stored and what each owner can list, read and
 * clear. A test joins its clients first, publishes, and then calls Drain to collect what each one
 * got; Rows looks at the table directly, past the handler's owner filter. The fixture makes a new
 * temporary root for each test, so no rows carry over.
 */
#include "os/internal/osservice/notify/notify_handler.h"

#include <memory>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/db/crud.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

using namespace std::chrono_literals;
using osentity::CommonNotify;
using osentity::UserGroupNamespace;
using testing::HubClient;

// Fills the four fields that a notice must have. Without an id the key is left out altogether, so
// the handler has to supply one.
CommonNotify Notice(const std::string& title, bool persist, const std::string& id = "") {
  nlohmann::json p = {{"source", "system"}, {"type", "normal"}, {"title", title}, {"content", "c-" + title}};
  if (!id.empty()) p["id"] = id;
  return CommonNotify{std::string(osentity::kEventServerNotice), p, persist};
}
// An event that is not a notice: the handler passes its payload on as it is and stores nothing.
// The tag tells the cases apart.
CommonNotify Progress(const std::string& tag) {
  return CommonNotify{std::string(osentity::kEventServerProgressUpdate), {{"tag", tag}}, false};
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a string that can be changed.
    std::string t = (std::filesystem::temp_directory_path() / "tvl-notify-XXXXXX").string();
    root_ = mkdtemp(t.data());
    // Set before sqlite_->Init(), which is given no path of its own.
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    sqlite_ = std::make_shared<Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    // No test connects carol, so she serves as the known user who is offline.
    users_ = std::make_shared<testing::TokenUsers>(std::vector<std::string>{"alice", "bob", "carol"});
    hub_ = std::make_unique<testing::HubFixture>(root_, users_, [this] { return mode_.load(); });
    ASSERT_GT(hub_->port, 0);
    notify_ = std::make_shared<NotifyHandler>(users_, sqlite_, hub_->hub, [this] { return mode_.load(); });
  }
  // Clients go before the hub they are connected to, and the database is closed before its
  // directory is removed.
  void TearDown() override {
    clients_.clear();
    hub_.reset();
    (void)sqlite_->Destroy();
    std::filesystem::remove_all(root_);
  }
  // The returned pointer is borrowed; clients_ owns the client until TearDown. Names must differ
  // within a test, as a second Join under the same name destroys the first client.
  HubClient* Join(const std::string& name, const std::string& u, const std::string& g, const std::string& n,
                  const std::string& d) {
    auto c = hub_->Join(u, g, n, d);
    EXPECT_NE(c, nullptr) << name;
    auto* raw = c.get();
    clients_[name] = std::move(c);
    return raw;
  }
  // The messages each client got before a sentinel sent to every connection.
  std::map<std::string, std::vector<nlohmann::json>> Drain() {
    auto all = hub_->hub->GetAllConns();
    EXPECT_TRUE(all.has_value());
    // Messages on a connection arrive in order, so whatever was sent before the sentinel is read
    // before it. That lets a test show that a client got nothing without sleeping for a guessed
    // time.
    all->WsSendMsg({{"sentinel", true}});
    std::map<std::string, std::vector<nlohmann::json>> got;
    for (auto& [name, c] : clients_) {
      for (;;) {
        auto m = c->Recv(10s);
        // A client that gets no sentinel within 10 seconds fails the test by name, and the loop
        // goes on with the next client.
        if (!m) {
          ADD_FAILURE() << name << " never got the sentinel";
          break;
        }
        auto j = nlohmann::json::parse(*m);
        if (j.contains("sentinel")) break;
        got[name].push_back(j);
      }
    }
    return got;
  }
  std::set<std::string> Receivers(const std::map<std::string, std::vector<nlohmann::json>>& got) {
    std::set<std::string> s;
    for (auto& [name, msgs] : got) {
      // An entry alone does not count as receipt, because reading got[name] on the map adds an
      // empty one.
      if (!msgs.empty()) s.insert(name);
    }
    return s;
  }
  std::vector<sqlitemodel::NotifyEntity> Rows() {
    std::vector<sqlitemodel::NotifyEntity> rows;
    (void)sqlite_->ExecRead(kDBNotify, [&](db::Handle& h) -> Status {
      // Ordered by row id and without a filter, so rows of all users and levels show up.
      auto r = db::Find(h, sqlitemodel::NotifyEntity::Def(), "ORDER BY \"id\"", {});
      if (r) rows = *r;
      return Ok();
    });
    return rows;
  }

  std::string root_;

  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  // The hub and the handler both read this through their callbacks, possibly on other threads, and
  // a test may change it midway.
  std::atomic<osconst::Mode> mode_{osconst::kModeNormal};
  std::shared_ptr<Sqlite3Handler> sqlite_;
  std::shared_ptr<testing::TokenUsers> users_;
  std::unique_ptr<testing::HubFixture> hub_;
  std::shared_ptr<NotifyHandler> notify_;
  std::map<std::string, std::unique_ptr<HubClient>> clients_;
};

// The connections overlap on purpose: d1 is used by alice in two spaces, and the shared group has
// both alice and bob. A publish that selected by the wrong field would therefore reach a different
// set.
TEST_F(NotifyTest, FiveAudiences) {
  Join("alice-main", "alice", "alice", "main", "d1");
  Join("alice-private", "alice", "alice", "private", "d2");
  Join("alice-group", "alice", "group", "common", "d1");
  Join("bob-main", "bob", "bob", "main", "d3");
  Join("bob-group", "bob", "group", "common", "d3");
  struct Case {
    std::string name;
    std::function<Status(NotifyHandler&, const CommonNotify&)> publish;
    std::set<std::string> expect;
  };
  const Case cases[] = {
      {"everybody", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToAll(m); },
       {"alice-main", "alice-private", "alice-group", "bob-main", "bob-group"}},
      {"one user", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUser("alice", m); },
       {"alice-main", "alice-private", "alice-group"}},
      {"one space", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUGN({"alice", "alice", "main"}, m); },
       {"alice-main"}},
      {"the group space", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUGN({"group", "group", "common"}, m); },
       {"alice-group", "bob-group"}},
      {"one device", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToDevice("d1", m); },
       {"alice-main", "alice-group"}},
      {"one device in one space",
       [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUNDevice({"alice", "alice", "private"}, "d2", m); },
       {"alice-private"}},
  };
  for (const auto& c : cases) {
    auto st = c.publish(*notify_, Progress(c.name));
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().msg;
    // Drained after each case, so a late or extra message is counted against the case that caused
    // it.
    auto got = Drain();
    EXPECT_EQ(Receivers(got), c.expect) << c.name;
    for (auto& name : c.expect) {
      ASSERT_EQ(got[name].size(), 1u) << c.name << " " << name;
      EXPECT_EQ(got[name][0]["eventName"], "server_progress_update");
      EXPECT_EQ(got[name][0]["payload"]["tag"], c.name);
    }
  }
  EXPECT_TRUE(Rows().empty()) << "an event other than a notice was stored";

  // No connection: the hub's error, unless the notice is kept.
  struct Missing {
    std::string name;
    std::function<Status(NotifyHandler&, const CommonNotify&)> publish;
    std::string error;
  };
  const Missing missing[] = {
      {"user", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUser("carol", m); }, "user not connect"},
      {"space", [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUGN({"bob", "bob", "private"}, m); },
       "namespace not connect"},
      {"device in space",
       [](NotifyHandler& n, const CommonNotify& m) { return n.PublishToUNDevice({"bob", "bob", "main"}, "d9", m); },
       "user device not connect"},
  };
  for (const auto& m : missing) {
    // Each audience is tried twice: a notice that is not kept must return the hub's error, and the
    // same one kept must succeed although nobody is connected.
    auto st = m.publish(*notify_, Notice(m.name, false));
    ASSERT_FALSE(st.has_value()) << m.name;
    EXPECT_EQ(st.error().msg, m.error) << m.name;
    EXPECT_TRUE(m.publish(*notify_, Notice(m.name, true)).has_value()) << m.name;
  }
  // One row for each of the three kept notices; the three refused ones left none.
  EXPECT_EQ(Rows().size(), 3u);
}

// Follows one broadcast and one personal notice through listing, reading and clearing, and checks
// after each step that the other users' rows stayed as they were.
TEST_F(NotifyTest, KeptNoticesBelongToTheirOwners) {
  auto* alice = Join("alice-main", "alice", "alice", "main", "d1");
  Join("bob-main", "bob", "bob", "main", "d3");
  ASSERT_TRUE(notify_->PublishToAll(Notice("broadcast", true, "b-1")).has_value());
  ASSERT_TRUE(notify_->PublishToUser("bob", Notice("for bob", true, "u-bob")).has_value());
  auto got = Drain();
  ASSERT_EQ(got["alice-main"].size(), 1u);
  EXPECT_EQ(got["alice-main"][0]["payload"]["id"], "b-1");
  EXPECT_EQ(got["alice-main"][0]["payload"]["status"], "unread");
  // The broadcast and his own notice.
  EXPECT_EQ(got["bob-main"].size(), 2u);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u) << "one broadcast row per user, one for bob";
  std::set<std::string> owners;
  for (auto& r : rows) {
    if (r.UUID == "b-1") {
      owners.insert(r.Username);
      EXPECT_EQ(r.GroupName, r.Username);
      EXPECT_EQ(r.MsgLevel, 1);
      EXPECT_GT(r.SendTime, 0);
    }
  }
  // carol has a row although she is not connected, because a kept broadcast is stored for each
  // listed user.
  EXPECT_EQ(owners, (std::set<std::string>{"alice", "bob", "carol"}));

  const UserGroupNamespace a{"alice", "alice", "main"}, b{"bob", "bob", "main"}, c{"carol", "carol", "main"};
  auto list = [&](const UserGroupNamespace& u) {
    std::vector<std::string> ids;
    // With n = 0 the limit of 100 does not apply, so this lists all unread notices.
    auto r = notify_->NotifyLatestN(u, "", 0);
    EXPECT_TRUE(r.has_value());
    for (auto& n : *r) ids.push_back(n.UUID);
    return ids;
  };
  EXPECT_EQ(list(a), std::vector<std::string>{"b-1"});
  EXPECT_EQ(list(b).size(), 2u);
  // A caller that names another person's group sees its own notices only.
  EXPECT_EQ(list({"alice", "bob", "main"}), std::vector<std::string>{"b-1"});
  EXPECT_EQ(list({"alice", "", "main"}), std::vector<std::string>{"b-1"});

  // alice reads the broadcast and tries bob's notice: only her row changes, and her
  // connection is told.
  ASSERT_TRUE(notify_->Read(a, "d1", {"b-1", "u-bob", "nope"}).has_value());
  EXPECT_TRUE(list(a).empty());
  EXPECT_EQ(list(b).size(), 2u);
  EXPECT_EQ(list(c), std::vector<std::string>{"b-1"});
  // Drain has already taken the earlier messages, so the next one alice receives is the status
  // change.
  auto told = nlohmann::json::parse(alice->Recv(10s).value_or("{}"));
  EXPECT_EQ(told["eventName"], "notify_read_status_change");
  // Compared as a whole, so the payload must hold the id and the status and nothing else.
  EXPECT_EQ(told["payload"], (nlohmann::json{{"id", "b-1"}, {"status", "read"}}));
  auto [total, page] = notify_->NotifyPageGet(a, "", {1, 10});
  EXPECT_EQ(total, 1) << "a read notice is still listed";

  // bob clears the broadcast: carol keeps hers.
  ASSERT_TRUE(notify_->Clear(b, "d3", {"b-1"}).has_value());
  EXPECT_EQ(list(b), std::vector<std::string>{"u-bob"});
  EXPECT_EQ(list(c), std::vector<std::string>{"b-1"});
  // An empty device id is enough here: a broadcast row is matched by its user.
  ASSERT_TRUE(notify_->ClearAll(c, "").has_value());
  EXPECT_TRUE(list(c).empty());
  // Her read row is still there after bob and carol cleared theirs, though all three had the same
  // notice id.
  EXPECT_EQ(notify_->NotifyPageGet(a, "", {1, 10}).first, 1);
  // An empty list is accepted and changes nothing.
  EXPECT_TRUE(notify_->Read(a, "", {}).has_value());
}

// Takes away one required field at a time and publishes the rest to one user and to all. The
// direct publish must return the parameter error, while the broadcast answers success and still
// sends nothing.
TEST_F(NotifyTest, ARefusedNoticeIsNeitherStoredNorSent) {
  Join("alice-main", "alice", "alice", "main", "d1");
  for (const char* missing : {"source", "type", "title", "content"}) {
    CommonNotify n = Notice("x", true);
    n.Payload.erase(missing);
    auto st = notify_->PublishToUser("alice", n);
    ASSERT_FALSE(st.has_value()) << missing;
    EXPECT_EQ(st.error().code, "A00500");
    EXPECT_EQ(st.error().i18n_key, "error.common.param_err");
    EXPECT_TRUE(notify_->PublishToAll(n).has_value()) << "a broadcast reports no error";
  }
  // Checked once after all the rounds, so a single message or row from any of the eight publishes
  // would fail it.
  EXPECT_TRUE(Drain()["alice-main"].empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(NotifyTest, ListsArePagedAndBounded) {
  // 105 is just above the limit of 100, so the limited and the unlimited list differ in size.
  for (int i = 0; i < 105; ++i) {
    CommonNotify n = Notice("n" + std::to_string(i), true, "id-" + std::to_string(i));
    // Distinct, rising times make the order certain: id-0 has 1000 and id-104 has 1104.
    n.Payload["sendTime"] = 1000 + i;
    ASSERT_TRUE(notify_->PublishToUser("alice", n).has_value());
  }
  const UserGroupNamespace a{"alice", "alice", "main"};
  // min(500, 100) gives 100.
  EXPECT_EQ(notify_->NotifyLatestN(a, "", 500)->size(), 100u);
  auto all = notify_->NotifyLatestN(a, "", 0);
  ASSERT_EQ(all->size(), 105u);
  EXPECT_EQ(all->front().UUID, "id-104") << "newest first";
  EXPECT_EQ(all->front().SendTime, 1104) << "a given send time is kept";
  auto [total, page] = notify_->NotifyPageGet(a, "", {2, 10});
  EXPECT_EQ(total, 105);
  ASSERT_EQ(page.size(), 10u);
  // Page 1 holds id-104 down to id-95, so page 2 begins with id-94.
  EXPECT_EQ(page.front().UUID, "id-94");
}

TEST_F(NotifyTest, DuringTheSetupABroadcastReachesOnlyTheSetupUser) {
  // Changed before the clients join, since the hub reads the same mode.
  mode_ = osconst::kModeInitial;
  Join("init", "init", "init", "main", "i1");
  Join("alice-main", "alice", "alice", "main", "d1");
  ASSERT_TRUE(notify_->PublishToAll(Progress("setup")).has_value());
  // alice is connected and in the user list, yet is left out, because the broadcast goes to "init"
  // alone in this mode.
  EXPECT_EQ(Receivers(Drain()), std::set<std::string>{"init"});

  mode_ = osconst::kModeNormal;
  // A second handler with an empty user list and a fixed normal mode, on the same database and
  // hub: the broadcast must fail for lack of recipients, although clients are still connected.
  auto none = std::make_shared<NotifyHandler>(std::make_shared<testing::TokenUsers>(std::vector<std::string>{}),
                                              sqlite_, hub_->hub, [] { return osconst::kModeNormal; });
  auto st = none->PublishToAll(Progress("nobody"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "当前系统没有用户");
}

}  // namespace
}  // namespace tvl::osservice
