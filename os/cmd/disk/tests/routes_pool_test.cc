/*
 * Runs the storage pool routes over HTTP against the pool handler and the disk handler on a
 * simulated appliance, from input checks to creating, listing and destroying pools. The fixture
 * joins the two handlers, which refer to each other, and replaces the outer effects (LEDs, mode,
 * restart, backup) with callbacks that write to one event list. Background work runs inline, so
 * the order of events is fixed and complete when a reply arrives. The appliance's mode is one
 * shared number that both the handler and the routes read and set. Tests compare replies with that
 * list, with the store and with what `zpool` reports.
 */
#include "os/cmd/disk/routes_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "common/web/testing/route_server.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"
#include "os/internal/osservice/storage/pool_handler.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::diskroutes {
namespace {

namespace dt = osservice::disk::testing;
namespace dk = osservice::disk;
namespace ps = osservice::storage;

// A pool store in memory. Its members are public so that tests can look at the records without
// going through the handler.
class MemStore : public ps::PoolStore {
 public:
  // Returns a copy, so the caller reads it without the lock. An unknown group is created empty by
  // `operator[]` and is no error.
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& g) override {
    std::lock_guard l(mu);
    return groups[g];
  }
  Status Set(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    std::lock_guard l(mu);
    groups[g][k] = v;
    return Ok();
  }
  // Deleting a key that is not there succeeds as well.
  Status Del(const std::string& g, const std::string& k) override {
    std::lock_guard l(mu);
    groups[g].erase(k);
    return Ok();
  }
  std::mutex mu;
  std::map<std::string, std::map<std::string, nlohmann::json>> groups;
};

// Accounts with one password; counts the checks.
class Users : public osservice::fakes::UserList {
 public:
  // Counts before it compares, so wrong passwords are counted too. That lets a test prove that a
  // refused request never got as far as a password.
  Status CheckPwd(const std::string& user, const std::string& pw) override {
    checks++;
    if (user == "admin" && pw == "right-pw") return Ok();
    return Err(I18nError("A00500", "error.user.password_err"));
  }
  // Atomic because the requests raise it on the server's side while the test reads it.
  std::atomic<int> checks{0};
};

// The routes on the real pool handler and disk handler over the virtual appliance.
class PoolRoutesTest : public ::testing::Test {
 protected:
  // The handlers need each other, so the disk handler is built first with a way to look up the
  // pools later, and the pool handler then gets the finished disk handler.
  void SetUp() override {
    auto deps = dt::TestDeps(std::make_shared<dt::MemSetting>(), std::make_shared<dt::PoolGuard>(),
                             std::make_shared<dt::Recorded>(), std::make_shared<dt::ManualClock>(true));
    // `pools_` is still null at this point. The lambda reads the member when it is called, by
    // which time it is set; a copy of the pointer taken here would stay null.
    deps.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    disk_ = std::make_shared<dk::DiskHandler>(std::move(deps));
    ps::HandlerDeps hd;
    // The empty deleter keeps the shared pointer from deleting `store_`, which is a member of the
    // fixture and not on the heap.
    hd.store = std::shared_ptr<ps::PoolStore>(&store_, [](ps::PoolStore*) {});
    hd.disk = disk_;
    hd.user = users_;
    // Runs the work at once, so what the handler leaves to the background is finished before the
    // call returns.
    hd.go = [](std::function<void()> fn) { fn(); };
    hd.get_mode = [this] { return static_cast<osconst::Mode>(mode_.load()); };
    // Changes the same `mode_` as the routes' callback but records nothing, so a "mode" event
    // comes from the routes and not from the handler.
    hd.set_mode = [this](osconst::Mode m) {
      mode_ = m;
      return Ok();
    };
    // Records nothing either: a "restart" event in the list is one the routes asked for.
    hd.restart_service = [] { return Ok(); };
    // Returns at once, so the handler gets no pool events from outside during a test.
    hd.follow_events = [](std::stop_token, const std::function<void(const std::string&)>&) {};
    pools_ = std::make_shared<ps::StoragePoolHandler>(std::move(hd));

    PoolServices s;
    s.disk = [this] { return std::static_pointer_cast<osservice::DiskService>(disk_); };
    s.storage = [this] { return std::static_pointer_cast<osservice::StorageService>(pools_); };
    s.user = [this] { return std::static_pointer_cast<osservice::UserService>(users_); };
    s.is_admin = [](const std::string& u) { return u == "admin"; };
    s.slot_of = [](const std::string& hctl) -> int64_t {
      // The bays of the virtual appliance, numbered backwards to show the sort.
      static const std::map<std::string, int64_t> bays{{"0:0:0:0", 4}, {"1:0:0:0", 3}, {"2:0:0:0", 2}, {"3:0:0:0", 1}};
      auto it = bays.find(hctl);
      return it == bays.end() ? 0 : it->second;
    };
    // Written as "led kind:id colour/state": "led hctl:0:0:0:0 1/2" is colour 1, state 2.
    s.bay_led = [this](const std::string& kind, const std::string& id, int colour, int state) {
      Record("led " + kind + ":" + id + " " + std::to_string(colour) + "/" + std::to_string(state));
    };
    s.mode = [this] { return mode_.load(); };
    s.set_mode = [this](int m) {
      mode_ = m;
      Record("mode " + std::to_string(m));
      return Ok();
    };
    s.system_pool_ready = [this] { Record("ready"); };
    s.restart = [this] {
      Record("restart");
      return Ok();
    };
    s.backup = [this] { Record("backup"); };
    // Inline like the handler's, so that "backup" has its fixed place in the list; on a thread it
    // could come after the test has read the events.
    s.go = [](std::function<void()> fn) { fn(); };
    // Three outcomes for the tests: an error for "space_bad", "" for a space with no record, and
    // otherwise the pool recorded for it.
    s.group_space_pool = [this](const std::string& ns) -> Result<std::string> {
      std::lock_guard l(mu_);
      if (ns == "space_bad") return Err("group space records unreadable");
      auto it = group_pools_.find(ns);
      return it == group_pools_.end() ? std::string() : it->second;
    };
    server_ = std::make_unique<web::testing::RouteServer>("/os/disk", [s](web::RouteGroup& g) { RegisterPoolRoutesWith(g, s); });
  }
  // The server goes first, so no request can reach the handler while it is being destroyed. The
  // simulated root is a member and is still there for the last command.
  void TearDown() override {
    server_.reset();
    (void)pools_->Destroy();
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
  }
  void Record(const std::string& e) {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  // Takes the events out, so each check sees what happened since the call before. A bare
  // `Events();` in a test throws away what earlier steps left.
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    auto out = events_;
    events_.clear();
    return out;
  }
  // Calls as the administrator unless told otherwise. An empty user sends no identity headers at
  // all.
  web::testing::RouteServer::Reply Call(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& body = std::nullopt,
                                   const std::string& user = "admin") {
    return server_->Call(method, path, user, body);
  }
  static std::string Code(const web::testing::RouteServer::Reply& r) { return r.json.value("code", ""); }
  // The pools `zpool` knows, one a line ("" for none).
  std::string ZpoolList() {
    // With no pools the command prints a sentence instead of nothing, which is turned into "".
    // Otherwise every name ends with a newline, the last one too.
    auto out = sutils::RunCmdWithRes(sutils::Cmd("zpool", {"list", "-H", "-o", "name"})).out;
    return out.starts_with("no pools available") ? std::string() : out;
  }

  dt::SimRoot sim_;
  MemStore store_;
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
  std::shared_ptr<dk::DiskHandler> disk_;
  std::shared_ptr<ps::StoragePoolHandler> pools_;
  // Starts at 2, the mode of an appliance that has no system pool yet; the first pool moves it to
  // 3.
  std::atomic<int> mode_{2};
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> group_pools_;  // group space → pool
  // Declared last, because its requests use everything above it.
  std::unique_ptr<web::testing::RouteServer> server_;
};

// The refused users send the right password where one is asked for, so the account alone can be
// the reason. The parameter cases come near to valid: two parity shards on three disks are a
// parameter error, while on four disks the request gets as far as the password check.
TEST_F(PoolRoutesTest, InputErrorsAndTheAdministratorCheckComeFirst) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string user, code, msg;
  } cases[] = {
      // Anyone but the administrator is refused before the body or a password is read.
      {"POST", "/pool/create", R"({"devices":["sda"],"password":"right-pw"})", "ann", "A00403", ""},
      {"POST", "/pool/create", "{broken", "", "A00403", ""},
      {"POST", "/pool/destroy", R"({"poolName":"syspool","password":"right-pw"})", "ann", "A00403", ""},
      {"POST", "/pool/update?poolName=syspool&property=autotrim&value=on", std::nullopt, "ann", "A00403", ""},
      {"POST", "/pool/scrub", R"({"poolName":"syspool"})", "ann", "A00403", ""},
      {"POST", "/pool/scrub/job", R"({"poolName":"syspool","spec":"@every 1h"})", "ann", "A00403", ""},
      {"POST", "/pool/vdev/add", R"({"poolName":"syspool","devices":["sdc"]})", "ann", "A00403", ""},
      {"POST", "/pool/vdev/del", R"({"poolName":"syspool","vdevNames":["x"]})", "ann", "A00403", ""},
      {"POST", "/pool/vdev/attach", R"({"poolName":"syspool","device":"a","newDevice":"sdc"})", "ann", "A00403", ""},
      {"POST", "/pool/vdev/detach", R"({"poolName":"syspool","device":"a"})", "ann", "A00403", ""},
      {"POST", "/pool/dev/replace", R"({"poolName":"syspool","device":"a","newDevice":"sdc"})", "ann", "A00403", ""},
      // Parameter errors.
      {"POST", "/pool/create", "{broken", "admin", "A00400", ""},
      {"POST", "/pool/create", R"({"devices":["sda"],"password":""})", "admin", "A00400", ""},
      {"POST", "/pool/create", R"({"devices":[],"password":"right-pw"})", "admin", "A00400", ""},
      {"POST", "/pool/create", R"({"devices":["sda","sdb","sdc"],"parityShards":2,"password":"right-pw"})", "admin",
       "A00400", ""},
      {"POST", "/pool/create", R"({"devices":["../sda"],"password":"right-pw"})", "admin", "A00400", ""},
      {"POST", "/pool/create", R"({"poolName":"-f","devices":["sda"],"password":"right-pw"})", "admin", "A00400", ""},
      {"POST", "/pool/create", R"({"poolName":"a/b","devices":["sda"],"password":"right-pw"})", "admin", "A00400", ""},
      {"POST", "/pool/destroy", R"({"poolName":"syspool"})", "admin", "A00400", ""},
      {"POST", "/pool/destroy", R"({"poolName":"-a","password":"x"})", "admin", "A00400", ""},
      {"POST", "/pool/update?poolName=syspool&property=autotrim", std::nullopt, "admin", "A00400", ""},
      {"POST", "/pool/scrub", R"({"poolName":""})", "admin", "A00400", ""},
      {"POST", "/pool/scrub/job", R"({"spec":"@every 1h"})", "admin", "A00400", ""},
      {"POST", "/pool/vdev/add", R"({"poolName":"syspool","devices":[]})", "admin", "A00400", ""},
      {"POST", "/pool/vdev/del", R"({"poolName":"syspool","vdevNames":["a b"]})", "admin", "A00400", ""},
      {"POST", "/pool/vdev/attach", R"({"poolName":"syspool","device":"a","newDevice":""})", "admin", "A00400", ""},
      {"POST", "/pool/vdev/detach", R"({"poolName":"syspool","device":"-a"})", "admin", "A00400", ""},
      {"POST", "/pool/dev/replace", R"({"poolName":"syspool","device":"a","newDevice":"../sdc"})", "admin", "A00400",
       ""},
      {"GET", "/pool/label?poolName=", std::nullopt, "", "A00400", ""},
      {"GET", "/pool/check", std::nullopt, "", "A00400", ""},
      {"GET", "/pool/check?devices=&devices=,", std::nullopt, "", "A00400", ""},
      {"GET", "/pool/info/raw?poolName=-v", std::nullopt, "", "A00400", ""},
      // A pool that does not exist.
      {"GET", "/pool/label?poolName=pool-abc", std::nullopt, "", "A00500", "error.storage.pool_not_exist"},
      {"POST", "/pool/scrub", R"({"poolName":"pool-abc"})", "admin", "A00500", "error.storage.pool_not_exist"},
      {"POST", "/pool/vdev/detach", R"({"poolName":"pool-abc","device":"a"})", "admin", "A00500",
       "error.storage.pool_not_exist"},
      {"POST", "/pool/destroy", R"({"poolName":"pool-abc","password":"right-pw"})", "admin", "A00500",
       "error.storage.pool_not_exist"},
      // A wrong password.
      {"POST", "/pool/create", R"({"devices":["sda","sdb","sdc","sdd"],"parityShards":2,"password":"wrong"})",
       "admin", "A00500", "error.user.password_err"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, as other cases in the table do try a password and raise the count.
    const int before = users_->checks;
    auto r = Call(c.method, c.path, c.body, c.user);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(Code(r), c.code) << c.method << " " << c.path << " " << c.body.value_or("") << " as " << c.user << ": "
                               << r.body;
    // An empty `msg` in the table means that the text is not compared, only the code.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.json.value("msg", ""), c.msg) << c.path;
    }
    if (c.code == "A00403") {
      EXPECT_EQ(users_->checks, before) << "no password tried for " << c.path;
    }
  }
  // Checked once after the whole table, in three places: the pools themselves, their stored
  // records, and LEDs, mode and restarts.
  EXPECT_EQ(ZpoolList(), "") << "nothing was made";
  EXPECT_TRUE(store_.groups["pool-data"].empty());
  EXPECT_TRUE(Events().empty());
}

// One long run in which each step builds on the state before it: system pool, second pool,
// listings, a pulled disk, scrubs, and destruction at the end. Moving a step changes what later
// ones find.
TEST_F(PoolRoutesTest, FirstPoolBecomesTheSystemPoolThenListsInfoScrubAndDestroy) {
  // The first pool is the system pool whatever the request asked.
  auto made = Call("POST", "/pool/create",
                   R"({"poolLabel":"first","devices":["sda","sdb"],"parityShards":1,"password":"right-pw"})");
  ASSERT_EQ(Code(made), "A00200") << made.body;
  auto ev = Events();
  // Stops the test here if events are missing, since the lines below index the list and step back
  // three from its end.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_TRUE(std::regex_match(ev[0], std::regex("led hctl:\\S+ 1/2"))) << ev[0];
  EXPECT_TRUE(std::regex_match(ev[2], std::regex("led hctl:\\S+ 1/0"))) << ev[2];
  // Compared from the end, so the number of LED events does not matter. The mode is set before the
  // system is reported ready, and the backup comes last.
  EXPECT_EQ(std::vector<std::string>(ev.end() - 3, ev.end()), (std::vector<std::string>{"mode 3", "ready", "backup"}));
  EXPECT_EQ(mode_, 3);

  // A second system pool is refused; the disks of a pool cannot be used again.
  auto again = Call("POST", "/pool/create", R"({"system":true,"devices":["sdc"],"password":"right-pw"})");
  // sdc is free, so the existing system pool is the one reason left for the refusal.
  EXPECT_EQ(again.json.value("msg", ""), "error.storage.pool_sys_exist") << again.body;
  // Does not ask for a system pool, so this refusal comes from the disk, which is in the mirror
  // already.
  auto used = Call("POST", "/pool/create", R"({"devices":["sda"],"password":"right-pw"})");
  EXPECT_EQ(used.json.value("msg", ""), "error.storage.pool_disk_exist") << used.body;
  Events();

  // The label "a-data" sorts before "first" on purpose: with a plain sort by label this pool would
  // lead the list and the check below would fail.
  auto second = Call("POST", "/pool/create", R"({"poolLabel":"a-data","devices":["sdc"],"password":"right-pw"})");
  ASSERT_EQ(Code(second), "A00200") << second.body;
  ev = Events();
  EXPECT_EQ(ev.back(), "backup");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "ready"), 0) << "only the first pool starts the system";

  // "syspool" first, then by label; each with its usage.
  auto list = Call("GET", "/pool/list");
  ASSERT_EQ(Code(list), "A00200") << list.body;
  ASSERT_EQ(list.json["data"].size(), 2u);
  EXPECT_EQ(list.json["data"][0]["poolName"], "syspool");
  EXPECT_EQ(list.json["data"][0]["poolLabel"], "first") << "the system pool keeps the label it was given";
  const std::string second_name = list.json["data"][1]["poolName"];
  // The request named no pool, so the name is made up: "pool-" and three hexadecimal digits. It
  // differs from run to run, so later steps use the variable.
  EXPECT_TRUE(std::regex_match(second_name, std::regex("pool-[0-9a-f]{3}"))) << second_name;
  EXPECT_EQ(list.json["data"][1]["poolLabel"], "a-data");
  EXPECT_GT(list.json["data"][0]["size"].get<uint64_t>(), 0u);
  EXPECT_EQ(list.json["data"][0]["size"].get<uint64_t>(),
            list.json["data"][0]["allocated"].get<uint64_t>() + list.json["data"][0]["free"].get<uint64_t>());

  // A named group space sees the pool of its record only; the common space and a
  // user's own space see every pool.
  {
    // The block lets go of the mutex before the next request. The lookup of the group space takes
    // the same mutex, and holding it here would leave test and server waiting for each other.
    std::lock_guard l(mu_);
    group_pools_["space_1a2"] = second_name;
  }
  using Owner = web::testing::RouteServer::Owner;
  struct GroupCase {
    Owner owner;
    std::vector<std::string> pools;  // empty with `error` set: a service error
    bool error = false;
  };
  // A space without a record gives an empty list, not an error and not all pools. In the fourth
  // case the group is the user's own name, so "space_1a2" does not narrow the list. Records that
  // cannot be read must give an error, not a list.
  const std::vector<GroupCase> group_cases{
      {{"bob", "group", "space_1a2"}, {second_name}},
      {{"bob", "group", "space_fff"}, {}},
      {{"bob", "group", "common"}, {"syspool", second_name}},
      {{"bob", "bob", "space_1a2"}, {"syspool", second_name}},
      {{"bob", "group", "space_bad"}, {}, true},
  };
  for (const auto& c : group_cases) {
    // "bob" is no administrator: reading the list is open to him, and what differs is how much he
    // sees.
    auto r = server_->Call("GET", "/pool/list", c.owner);
    if (c.error) {
      EXPECT_NE(Code(r), "A00200") << c.owner.ns << ": " << r.body;
      continue;
    }
    ASSERT_EQ(Code(r), "A00200") << c.owner.ns << ": " << r.body;
    std::vector<std::string> names;
    for (const auto& p : r.json["data"]) names.push_back(p["poolName"]);
    EXPECT_EQ(names, c.pools) << c.owner.group << "/" << c.owner.ns;
  }

  auto label = Call("GET", "/pool/label?poolName=" + second_name);
  EXPECT_EQ(label.json["data"], nlohmann::json({{"poolName", second_name}, {"poolLabel", "a-data"}})) << label.body;

  // The device tree in bay order; a pulled member shows as removed.
  sim_.Sim({"disk", "remove", "--slot", "1"});
  auto info = Call("GET", "/pool/info");
  ASSERT_EQ(Code(info), "A00200") << info.body;
  ASSERT_EQ(info.json["data"][0]["poolName"], "syspool");
  const auto& mirror = info.json["data"][0]["vdevs"][0];
  EXPECT_EQ(mirror["vdevType"], "mirror");
  ASSERT_EQ(mirror["vdevs"].size(), 2u) << mirror.dump();
  int removed = 0;
  // A pulled disk stays in the tree as a member, but with null disk data and bay 0, so a reader of
  // this reply must expect both.
  for (const auto& m : mirror["vdevs"]) {
    if (m["state"] == "REMOVED") {
      removed++;
      EXPECT_TRUE(m["diskInfo"].is_null());
      EXPECT_EQ(m["slotNum"], 0);
    } else {
      EXPECT_FALSE(m["diskInfo"].is_null());
      EXPECT_GT(m["slotNum"].get<int64_t>(), 0);
    }
  }
  EXPECT_EQ(removed, 1) << mirror.dump();
  // Bay 0 goes to the end, so the pulled member moves behind the one that still has a bay.
  EXPECT_EQ(mirror["vdevs"][1]["state"], "REMOVED") << "members with a bay come first";
  // Puts the disk back so that the steps below do not run with a member missing.
  sim_.Sim({"disk", "insert", "--slot", "1"});

  // With no pool name the text covers every pool, so both names must be in it.
  auto raw = Call("GET", "/pool/info/raw");
  EXPECT_NE(raw.json["data"].get<std::string>().find("pool: syspool"), std::string::npos) << raw.body;
  EXPECT_NE(raw.json["data"].get<std::string>().find("pool: " + second_name), std::string::npos) << raw.body;

  // Properties and scrubs.
  EXPECT_EQ(Code(Call("POST", "/pool/update?poolName=" + second_name + "&property=autotrim&value=on")), "A00200");
  // Asks the handler directly, to see that the property was really set and not just accepted by
  // the route.
  EXPECT_TRUE(pools_->GetStoragePool(false, second_name)->AutoTrim);
  EXPECT_EQ(Call("POST", "/pool/update?poolName=" + second_name + "&property=ashift&value=9").json["msg"],
            "no such property");
  // Makes a scrub last long enough to be still running when the second start and the cancel
  // arrive. With a short one those checks would depend on timing.
  sim_.Sim({"set", "scrub-seconds", "60"});
  const std::string scrub = R"({"poolName":")" + second_name + R"("})";
  EXPECT_EQ(Code(Call("POST", "/pool/scrub", scrub)), "A00200");
  EXPECT_EQ(Call("POST", "/pool/scrub", scrub).json["msg"], "error.storage.pool_scrubbing_exist");
  const std::string cancel = R"({"poolName":")" + second_name + R"(","cancel":true})";
  EXPECT_EQ(Code(Call("POST", "/pool/scrub", cancel)), "A00200");
  // The first cancel ended the scrub, so a second one finds nothing to stop and is an error, not a
  // silent success.
  EXPECT_EQ(Call("POST", "/pool/scrub", cancel).json["msg"], "error.storage.pool_not_scrubbing");

  // Destroying the system pool: a wrong password changes nothing, the right one
  // brings the appliance back to set-up and restarts the service.
  Events();
  auto wrong = Call("POST", "/pool/destroy", R"({"poolName":"syspool","password":"wrong"})");
  EXPECT_EQ(wrong.json["msg"], "error.user.password_err");
  // The pool, the events and the mode are checked separately, since the destruction touches all
  // three and none may change before the password is accepted.
  EXPECT_NE(ZpoolList().find("syspool"), std::string::npos);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(mode_, 3);
  auto gone = Call("POST", "/pool/destroy", R"({"poolName":"syspool","password":"right-pw"})");
  ASSERT_EQ(Code(gone), "A00200") << gone.body;
  // The order counts: the mode is back at 2 before the data is saved, and the restart comes last,
  // after the backup.
  EXPECT_EQ(Events(), (std::vector<std::string>{"mode 2", "backup", "restart"}));
  // An exact match: the system pool is gone and the second pool is untouched.
  EXPECT_EQ(ZpoolList(), second_name + "\n");
  EXPECT_FALSE(store_.groups["pool-data"].contains("syspool"));
}

// The answer depends on two things, the mode of the appliance and whether one of the disks carries
// a pool that is not imported.
TEST_F(PoolRoutesTest, DiskCheckAnswersTrueOnlyDuringSetUp) {
  ASSERT_EQ(Code(Call("POST", "/pool/create", R"({"devices":["sdb"],"password":"right-pw"})")), "A00200");
  // An export takes the pool out of the system but leaves its data on sdb, so the disk looks like
  // one brought from another appliance.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"export", "syspool"})));
  struct Case {
    int mode;
    std::string query;
    bool want;
  } cases[] = {
      {2, "devices=sda,sdb", true},
      {2, "devices=sda&devices=sdb", true},
      {2, "devices=sdc", false},
      {3, "devices=sdb", false},
      {10, "devices=sdb", false},
  };
  // Creating the pool above moved the mode to 3, so each case sets it directly. In mode 2, sdb
  // among the disks gives true and sdc alone false; in modes 3 and 10 the same sdb gives false.
  // Both ways to write the device list are covered.
  for (const auto& c : cases) {
    mode_ = c.mode;
    auto r = Call("GET", "/pool/check?" + c.query);
    ASSERT_EQ(Code(r), "A00200") << r.body;
    EXPECT_EQ(r.json["data"], c.want) << c.mode << " " << c.query;
  }
}

}  // namespace
}  // namespace tvl::diskroutes
