// The quota, usage and group-space routes on a real user handler (SQLite) and a
// recording storage service.
#include "os/cmd/storage/routes_space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/sutils/root.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/user/user_handler.h"

namespace tvl::storageroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using osentity::GroupStorageSpaceInfo;

// The calls the routes made, in order.
class Calls {
 public:
  // Takes the string by value so that callers' temporaries are moved in, and holds the lock
  // because handlers may record from the server's threads.
  void Add(std::string e) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can compare or walk it while later calls are
  // still being added.
  std::vector<std::string> Entries() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Takes its snapshot through Entries() and does not lock here: std::mutex is not recursive, so
  // holding mu_ around that call would deadlock. Two calls read as "Get:x; Del:x; ".
  std::string Joined() {
    std::string out;
    for (const auto& c : Entries()) out += c + "; ";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Group-space records in memory; every call is recorded.
class RecordingStorage : public osservice::fakes::FakeStorage {
 public:
  explicit RecordingStorage(Calls* c)
      : FakeStorage("storage", std::make_shared<osservice::fakes::Journal>()), c_(c) {}

  // Yields the stored spaces in map order and appends a bare "common" record unless one is stored,
  // so the list is never empty. With Zoo as space_a0f and Attic as space_b0f the result is Zoo,
  // Attic, common, which means the order the lifecycle test expects has to come from the route.
  // Listing leaves no journal entry.
  std::vector<GroupStorageSpaceInfo> ListGroupStorageSpace() override {
    std::lock_guard l(mu_);
    std::vector<GroupStorageSpaceInfo> out;
    bool common = false;
    for (const auto& [ns, info] : spaces_) {
      out.push_back(info);
      common = common || ns == "common";
    }
    if (!common) out.push_back({.Namespace = "common"});
    return out;
  }
  // Has two kinds of success: a filled optional for a stored space or for "common", and an empty
  // optional for an unknown name. The lookup is journalled before the result is known, so misses
  // show up as well.
  Result<std::optional<GroupStorageSpaceInfo>> GetGroupStorageSpace(const std::string& ns) override {
    std::lock_guard l(mu_);
    c_->Add("Get:" + ns);
    if (auto it = spaces_.find(ns); it != spaces_.end()) return std::optional(it->second);
    if (ns == "common") return std::optional(GroupStorageSpaceInfo{.Namespace = "common"});
    return std::optional<GroupStorageSpaceInfo>();
  }
  // The name depends only on how many spaces are stored: none gives "space_a0f", one gives
  // "space_b0f". That keeps names predictable enough for the tests to assert on them.
  Result<std::string> AddGroupStorageSpace(const GroupStorageSpaceInfo& info) override {
    std::lock_guard l(mu_);
    std::string ns = "space_" + std::string(1, "abc"[spaces_.size() % 3]) + "0f";
    c_->Add("Add:" + ns + ":" + info.NamespaceAlias + ":" + info.PoolName);
    auto rec = info;
    // The generated name replaces whatever Namespace the request carried, and the stored copy must
    // agree with its map key because listing returns the record alone.
    rec.Namespace = ns;
    spaces_[ns] = rec;
    return ns;
  }
  // The attempt is journalled before fail_del is looked at, so a refused deletion still leaves
  // "Del:" in the journal. The record is erased only on success, and a failed space therefore
  // stays in later listings.
  Status DelGroupStorageSpace(const std::string& ns) override {
    std::lock_guard l(mu_);
    c_->Add("Del:" + ns);
    if (fail_del) return Err("dataset is busy");
    spaces_.erase(ns);
    return Ok();
  }
  // Only records the call. spaces_ is left as it was, so a later list or get does not show the new
  // quota, and mu_ is not needed.
  Status UpdateGroupStorageSpace(const GroupStorageSpaceInfo& info) override {
    c_->Add("Update:" + info.Namespace + ":" + std::to_string(info.Quota));
    return Ok();
  }
  // An empty namespace leaves nothing between the slash and the at sign, as in
  // "Quota:bob/@syspool=1000", so a quota without a namespace can be told from one for "main".
  Status SetUserQuota(const osentity::StorageSpaceQuota& q) override {
    c_->Add("Quota:" + q.Username + "/" + q.Namespace + "@" + q.PoolName + "=" + std::to_string(q.Quota));
    return Ok();
  }
  // Gives one filled entry and one empty one whoever asks. The usage test expects the 100 back as
  // the quota and the nullopt back as a JSON null.
  Result<std::vector<std::optional<osentity::FSUsage>>> GetUserStorageUsage(
      const osentity::UserGroupNamespace& ugn) override {
    c_->Add("Usage:" + ugn.Username + "/" + ugn.Namespace);
    return std::vector<std::optional<osentity::FSUsage>>{osentity::FSUsage{"syspool", 10, 90, 100}, std::nullopt};
  }

  // Tests set this directly between requests; while it is true every deletion of a group space
  // fails.
  bool fail_del = false;

 private:
  Calls* c_;
  std::mutex mu_;
  std::map<std::string, GroupStorageSpaceInfo> spaces_;
};

// Writes to the same journal as RecordingStorage, which lets one list show the order of calls
// across both services.
class AppUsers : public osservice::fakes::FakeMiniApp {
 public:
  explicit AppUsers(Calls* c) : FakeMiniApp("miniapp", std::make_shared<osservice::fakes::Journal>()), c_(c) {}
  Status DeleteAppUser2(const std::string& group, const std::string& ns) override {
    c_->Add("AppUsers:" + group + "/" + ns);
    return Ok();
  }

 private:
  Calls* c_;
};

// Accounts and rights live in a real user handler, so tests check them through its lists or the
// routes, while storage and app-user calls are checked through the journal. Each test gets a new
// directory, database and server.
class SpaceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvl-spaceroutes-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The root is switched before any handler is built, so that paths they resolve against it land
    // in the temporary directory.
    scoped_root_.emplace(root_);
    cmd::InitCatalogues();
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    users_ = std::make_shared<osservice::UserHandler>(
        sqlite_, nullptr, std::make_shared<osservice::SettingSqliteHandler>(sqlite_), osservice::SystemMillis, 4);
    ASSERT_TRUE(users_->Init());
    // The tests rely on this first account passing the administrator check and on bob failing it.
    ASSERT_TRUE(users_->Register({"admin", "pw", "", ""}));
    ASSERT_TRUE(users_->Register({"bob", "pw", "", ""}));
    storage_ = std::make_shared<RecordingStorage>(&journal_);
    apps_ = std::make_shared<AppUsers>(&journal_);
    // The getters capture the fixture and read its members when they are called, so the server
    // must be gone before those members are released.
    SpaceServices s{.storage = [this] { return storage_; },
                    .user = [this]() -> std::shared_ptr<osservice::UserService> { return users_; },
                    .mini_app = [this] { return apps_; }};
    // The prefix is given once here, and the tests pass paths without it, such as "/quota".
    server_.emplace("/os/fs", [&](web::RouteGroup& g) {
      RegisterQuotaRoutesWith(g, s);
      RegisterGroupSpaceRoutesWith(g, s);
    });
  }
  // The order matters: the server goes first because its handlers still reach the fixture's
  // services, then the database is closed, and only then is its directory removed.
  void TearDown() override {
    server_.reset();
    (void)sqlite_->Destroy();
    fs::remove_all(root_);
  }
  // Expects HTTP 200 for every reply, refusals included, because these routes report failure in
  // the JSON "code". A reply that is not JSON becomes null, so the caller's own check fails with a
  // readable value.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& user,
                      const std::optional<std::string>& body = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    // An empty user sends none of the three identity headers, which is how the tests make an
    // anonymous request. A named user acts in its own "main" space.
    if (!user.empty()) {
      req.headers.Set("x-username", user);
      req.headers.Set("x-group-name", user);
      req.headers.Set("x-namespace", "main");
    }
    req.headers.Set("Accept-Language", "en-US");
    if (body) req.body = *body;
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200);
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  // A reply that is no object, or has no "code", gives an empty string, so the comparison fails
  // normally instead of throwing.
  static std::string Code(const nlohmann::json& j) { return j.is_object() ? j.value("code", "") : ""; }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  // Declared before the fakes that keep a raw pointer to it. Members are destroyed in reverse
  // order, so the journal outlives them.
  Calls journal_;
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::shared_ptr<osservice::UserHandler> users_;
  std::shared_ptr<RecordingStorage> storage_;
  std::shared_ptr<AppUsers> apps_;
  std::optional<web::testing::RouteServer> server_;
};

// Runs every refusal against one server and one journal. The rows for bob carry well-formed
// bodies, so A00403 can only come from who is asking; the administrator's rows each break the
// input, so A00400 comes from validation.
TEST_F(SpaceRoutesTest, RefusedRequestsReachNoService) {
  struct Case {
    const char* method;
    std::string path;
    std::string user;
    // nullopt sends no body at all, for routes that take their input from the query.
    std::optional<std::string> body;
    const char* code;
  } cases[] = {
      // Changes need the administrator, whatever the body.
      {"POST", "/quota", "bob", R"({"username":"bob","poolName":"syspool","quota":1})", "A00403"},
      {"POST", "/quota", "", R"({"username":"bob","poolName":"syspool","quota":1})", "A00403"},
      {"POST", "/group/space/add", "bob", R"({"namespaceAlias":"x","poolName":"syspool"})", "A00403"},
      {"POST", "/group/space/del?namespace=space_abc", "bob", std::nullopt, "A00403"},
      {"POST", "/group/space/update", "bob", R"({"namespace":"space_abc","quota":5})", "A00403"},
      {"POST", "/group/space/perms?namespace=common", "bob", R"([{"username":"bob","perm":7}])", "A00403"},
      // Bad input from the administrator.
      {"POST", "/quota", "admin", R"({"poolName":"syspool","quota":1})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"bob","quota":1})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"bob","poolName":"syspool","quota":"ten"})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"bob","poolName":"syspool","quota":-1})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"../bob","poolName":"syspool","quota":1})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"bob","poolName":"../etc","quota":1})", "A00400"},
      {"POST", "/quota", "admin", R"({"username":"bob","namespace":"x/y","poolName":"syspool"})", "A00400"},
      {"POST", "/quota", "admin", "not json", "A00400"},
      {"POST", "/group/space/add", "admin", R"({"poolName":"syspool"})", "A00400"},
      {"POST", "/group/space/add", "admin", R"({"namespaceAlias":"x","poolName":""})", "A00400"},
      {"POST", "/group/space/add", "admin", R"({"namespaceAlias":"x","poolName":"tank/x"})", "A00400"},
      {"POST", "/group/space/del", "admin", std::nullopt, "A00400"},
      {"POST", "/group/space/del?namespace=..%2Fcommon", "admin", std::nullopt, "A00400"},
      {"POST", "/group/space/update", "admin", R"({"namespaceAlias":"x"})", "A00400"},
      {"POST", "/group/space/perms?namespace=common", "admin", "[]", "A00400"},
      {"POST", "/group/space/perms", "admin", R"([{"username":"bob","perm":7}])", "A00400"},
      {"POST", "/group/space/perms?namespace=common", "admin", R"([{"username":"a b","perm":7}])", "A00400"},
      {"GET", "/group/space/info", "admin", std::nullopt, "A00400"},
      {"GET", "/group/space/perms?namespace=space_", "admin", std::nullopt, "A00400"},
      {"GET", "/use/status", "", std::nullopt, "A00400"},
  };
  // The row's method, path and reply are printed on failure, since all rows share this one
  // assertion.
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.user, c.body);
    EXPECT_EQ(Code(r), c.code) << c.method << " " << c.path << " " << r.dump();
  }
  // Checked once after all rows: a single request that got through to a recorded service call
  // would leave an entry, and Joined() names it.
  EXPECT_TRUE(journal_.Entries().empty()) << journal_.Joined();
}

// One long scenario in which each step builds on the state left by the one before, so the order of
// the requests cannot be changed freely.
TEST_F(SpaceRoutesTest, GroupSpaceLifecycle) {
  auto added = Call("POST", "/group/space/add", "admin", R"({"namespaceAlias":"Zoo","poolName":"syspool","quota":5})");
  ASSERT_EQ(Code(added), "A00200") << added.dump();
  const std::string zoo = added["data"];
  EXPECT_EQ(zoo, "space_a0f");
  // Attic is added after Zoo on purpose for the sorting check: by time and by namespace it comes
  // second, by alias it comes first.
  auto second = Call("POST", "/group/space/add", "admin", R"({"namespaceAlias":"Attic","poolName":"syspool"})");
  const std::string attic = second["data"];

  // The administrator sees every space, the common one first, then by alias.
  auto list = Call("GET", "/group/space/list", "admin");
  // The size is asserted before the entries are indexed, so a short list stops the test here with
  // the reply printed.
  ASSERT_EQ(list["data"].size(), 3u) << list.dump();
  EXPECT_EQ(list["data"][0]["namespace"], "common");
  EXPECT_EQ(list["data"][1]["namespaceAlias"], "Attic");
  EXPECT_EQ(list["data"][2]["namespaceAlias"], "Zoo");
  // A user without rights on a named space sees only the common one.
  list = Call("GET", "/group/space/list", "bob");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["namespace"], "common");

  // Rights on an unknown space are refused and nothing is stored.
  auto unknown = Call("POST", "/group/space/perms?namespace=space_fff", "admin", R"([{"username":"bob","perm":7}])");
  EXPECT_EQ(Code(unknown), "A00500");
  EXPECT_EQ(unknown.value("msg", ""), "The group space does not exist");
  // Asks the user handler directly rather than the route. bob may be missing from the list or
  // listed with 0; both mean that no right was stored.
  for (const auto& p : users_->ListGroupSpacePerm({"group", "group", "space_fff"})) {
    if (p.Username == "bob") { EXPECT_EQ(p.Perm, 0); }
  }

  ASSERT_EQ(Code(Call("POST", "/group/space/perms?namespace=" + zoo, "admin", R"([{"username":"bob","perm":3}])")),
            "A00200");
  auto perms = Call("GET", "/group/space/perms?namespace=" + zoo, "admin");
  ASSERT_EQ(Code(perms), "A00200") << perms.dump();
  bool bob_has = false;
  // The list may hold other users too, so the loop looks for one entry with both the name and the
  // value instead of relying on a position.
  for (const auto& p : perms["data"]) bob_has = bob_has || (p["username"] == "bob" && p["perm"] == 3);
  EXPECT_TRUE(bob_has) << perms.dump();
  list = Call("GET", "/group/space/list", "bob");
  // Two entries are the common space and Zoo. Attic still exists but stays hidden, which shows
  // that the right applies to one space and not to all.
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"][1]["namespace"], zoo);

  auto mine = Call("GET", "/group/space/perm", "bob");  // bob's own main space triple
  EXPECT_EQ(Code(mine), "A00200");
  auto info = Call("GET", "/group/space/info?namespace=" + zoo, "bob");
  EXPECT_EQ(info["data"]["namespaceAlias"], "Zoo");
  // Only the data is checked for the unknown space: it has to be null.
  EXPECT_TRUE(Call("GET", "/group/space/info?namespace=space_eee", "bob")["data"].is_null());

  // The common space is never deleted, and nothing is looked up for it.
  journal_.Clear();
  auto common = Call("POST", "/group/space/del?namespace=common", "admin");
  EXPECT_EQ(Code(common), "A00500");
  EXPECT_EQ(common.value("msg", ""), "The common space cannot be deleted");
  EXPECT_TRUE(journal_.Entries().empty()) << journal_.Joined();

  // Deletion: the space, then its app users, then its rights.
  ASSERT_EQ(Code(Call("POST", "/group/space/del?namespace=" + zoo, "admin")), "A00200");
  // The journal was empty just before, so this equality covers the whole deletion: a missing,
  // extra or reordered call fails. Removing the rights leaves no entry, because the user handler
  // is real, and is checked on its own below.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"Get:" + zoo, "Del:" + zoo, "AppUsers:group/" + zoo}));
  for (const auto& p : users_->ListGroupSpacePerm({"group", "group", zoo})) {
    if (p.Username == "bob") { EXPECT_EQ(p.Perm, 0); }
  }
  // Only the common space is left for bob, although Attic is still stored.
  EXPECT_EQ(Call("GET", "/group/space/list", "bob")["data"].size(), 1u);
  // The record is gone, so the lookup returns an empty optional and the route answers as it does
  // for a space that never existed.
  auto again = Call("POST", "/group/space/del?namespace=" + zoo, "admin");
  EXPECT_EQ(again.value("msg", ""), "The group space does not exist");
  (void)attic;
}

// Shows why the space is deleted first: when that step fails, the later ones must not run, or a
// space that still exists would lose its app users and rights.
TEST_F(SpaceRoutesTest, FailedSpaceRemovalKeepsAppUsersAndRights) {
  const std::string ns = Call("POST", "/group/space/add", "admin", R"({"namespaceAlias":"A","poolName":"syspool"})")["data"];
  ASSERT_EQ(Code(Call("POST", "/group/space/perms?namespace=" + ns, "admin", R"([{"username":"bob","perm":3}])")),
            "A00200");
  storage_->fail_del = true;
  journal_.Clear();
  auto r = Call("POST", "/group/space/del?namespace=" + ns, "admin");
  EXPECT_EQ(Code(r), "A00500");
  // The journal ends at the failed "Del:", so no "AppUsers:" call followed.
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Get:" + ns, "Del:" + ns}));
  // Still two entries, the common space and this one. bob sees the second only if both the record
  // and his right survived.
  EXPECT_EQ(Call("GET", "/group/space/list", "bob")["data"].size(), 2u);
}

TEST_F(SpaceRoutesTest, QuotaAndUsage) {
  ASSERT_EQ(Code(Call("POST", "/quota", "admin", R"({"username":"bob","poolName":"syspool","quota":1000})")), "A00200");
  // Leaves out the quota, which reaches the service as 0, while the request above leaves out the
  // namespace, which arrives empty.
  ASSERT_EQ(Code(Call("POST", "/quota", "admin", R"({"username":"bob","namespace":"main","poolName":"pool-a1b"})")),
            "A00200");
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"Quota:bob/@syspool=1000", "Quota:bob/main@pool-a1b=0"}));

  // Usage is the caller's own, with an empty entry for a pool it cannot read.
  auto use = Call("GET", "/use/status", "bob");
  ASSERT_EQ(Code(use), "A00200") << use.dump();
  ASSERT_EQ(use["data"].size(), 2u);
  EXPECT_EQ(use["data"][0]["quota"], 100);
  // The unreadable pool keeps its place in the array as null instead of being dropped.
  EXPECT_TRUE(use["data"][1].is_null());
  // The request names no user, so "bob/main" can only come from the identity headers.
  EXPECT_EQ(journal_.Entries().back(), "Usage:bob/main");

  // Update passes the record on to the service.
  ASSERT_EQ(Code(Call("POST", "/group/space/update", "admin", R"({"namespace":"common","quota":7})")), "A00200");
  EXPECT_EQ(journal_.Entries().back(), "Update:common:7");
}

}  // namespace
}  // namespace tvl::storageroutes
