/*
 * Runs the storage-space code against a temporary root with two pools and checks what is left in
 * datasets, folders and stored records. The fixture wires a SpaceDatasets driver and a Spaces
 * object that uses it; tests call the driver for the rules of one pool and Spaces for pool lists,
 * records and aliases. The hooks for monitors and schemas append text lines to a shared list,
 * which a test reads and empties through Calls() and can make fail through failing_. Pool list,
 * drawn names and store failures are fields that a test changes between calls.
 */
#include "os/internal/osservice/storage/space.h"

#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

namespace fs = std::filesystem;
using osentity::GroupStorageSpaceInfo;
using osentity::UserGroupNamespace;

class Store : public PoolStore {
 public:
  // operator[] adds an empty group on first use, so an unknown group reads as an empty map and not
  // as an error.
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& g) override { return groups[g]; }
  Status Set(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    // The check precedes the write, so a failed Set leaves the group as it was.
    if (fail_set) return Err("settings store down");
    groups[g][k] = v;
    return Ok();
  }
  Status Del(const std::string& g, const std::string& k) override {
    groups[g].erase(k);
    return Ok();
  }
  bool fail_set = false;
  std::map<std::string, std::map<std::string, nlohmann::json>> groups;
};

// No time limit here: a loaded machine must not turn a slow answer into "absent".
bool Exists(const std::string& ds) {
  // The command's success is the answer, since zfs list fails for a name it does not know.
  return sutils::RunCmdWithRes(sutils::Cmd("zfs", {"list", "-H", "-o", "name", ds})).ok();
}

// Trims the output so that a property value compares equal to a plain literal. The exit status is
// not passed on; a failed command shows as a mismatch in the caller's comparison.
std::string Zfs(std::vector<std::string> args) {
  auto r = sutils::RunCmdWithRes(sutils::Cmd("zfs", std::move(args)));
  return std::string(sutils::TrimSpace(r.out));
}

// A sandbox root with two pools, "syspool" and "pool-abc", and the other handlers'
// calls recorded.
class SpaceTest : public ::testing::Test {
 protected:
  // The scoped root is set before the first command runs. A failed ASSERT here leaves driver_ and
  // spaces_ null, but gtest then skips the test body and still calls TearDown.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-space-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "syspool", "/dev/sdb"})));
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"create", "-f", "pool-abc", "/dev/sdc"})));
    SpaceDeps d;
    d.add_monitor = [this](const UserGroupNamespace& u, const std::string& p) { return Call("monitor+ " + u.String() + " " + p); };
    d.delete_monitor = [this](const UserGroupNamespace& u, const std::string& p) { return Call("monitor- " + u.String() + " " + p); };
    d.migrate_schema = [this](const UserGroupNamespace& u, const std::string& p) { return Call("migrate " + u.SchemaName() + " " + p); };
    d.db_ready = [] { return true; };
    d.drop_schema = [this](const std::string& s) { return Call("drop " + s); };
    // Table names follow the schema on the same line, so "drop tarve_alice_main" alone means the
    // whole schema, and a longer line means single tables in it.
    d.drop_tables = [this](const std::string& s, const std::vector<std::string>& t) {
      std::string line = "drop " + s;
      for (const auto& n : t) line += " " + n;
      return Call(line);
    };
    // A fixed size lets QuotasAndUsage recognise the fallback used when a space has no quota.
    d.pool_size = [](const std::string&) -> Result<uint64_t> { return uint64_t{5'000'000'000}; };
    driver_ = std::make_unique<SpaceDatasets>(std::move(d));
    SpacesDeps sd;
    sd.driver = driver_.get();
    sd.store = &store_;
    // Reads pools_ at each call, so a test can change the pool list after Spaces was built.
    sd.pool_names = [this]() -> Result<std::vector<std::string>> { return pools_; };
    sd.pool_exists = [this](const std::string& p) -> Status {
      for (const auto& q : pools_) if (q == p) return Ok();
      return Err(I18nError("A00500", "error.storage.pool_not_exist"));
    };
    // Hands out the names of draws_ from the front. Once they are used up the answer stays
    // "space_fff", so a test that needs distinct names must queue them.
    sd.draw_namespace = [this] {
      std::lock_guard lk(mu_);
      if (draws_.empty()) return std::string("space_fff");
      auto n = draws_.front();
      draws_.erase(draws_.begin());
      return n;
    };
    spaces_ = std::make_unique<Spaces>(std::move(sd));
  }
  // The busy process is killed and reaped first, because a working folder inside a dataset blocks
  // its unmount. The scoped root is released last, so that stop-all still runs under it.
  void TearDown() override {
    if (busy_pid_ > 0) {
      ::kill(busy_pid_, SIGKILL);
      ::waitpid(busy_pid_, nullptr, 0);
    }
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
    scoped_root_.reset();
  }
  // Records the line before looking for a failure, so a failing call appears in Calls() too.
  // Entries of failing_ match as prefixes: "migrate tarve_alice_private" also catches the line
  // that ends in " pool-abc".
  Status Call(const std::string& line) {
    std::lock_guard lk(mu_);
    calls_.push_back(line);
    for (const auto& f : failing_) {
      if (line.starts_with(f)) return Err(line + " failed");
    }
    return Ok();
  }
  // Sorts the copy, so expected lists are written in alphabetical order and say nothing about call
  // order. It also empties the record: a bare Calls() discards the lines of the preparation.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    auto c = calls_;
    std::sort(c.begin(), c.end());
    calls_.clear();
    return c;
  }
  std::string Host(const std::string& p) { return sutils::RootPath(p); }
  // A process whose working folder is inside `dir` (the dataset is busy).
  void HoldBusy(const std::string& dir) {
    // The child leaves through _exit, so it never runs the exit handlers or flushes the buffers
    // copied from the test process.
    busy_pid_ = ::fork();
    if (busy_pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "60", nullptr);
      ::_exit(1);
    }
    // wait until the child runs in the folder
    for (int i = 0; i < 200; ++i) {
      // Polls for up to 200 x 20 ms = 4 s. The link in /proc holds a resolved path, hence
      // canonical() on the other side. Going on before the chdir would leave the dataset idle and
      // the removal would not be refused.
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(busy_pid_) + "/cwd", ec).string() == fs::canonical(dir).string()) return;
      ::usleep(20000);
    }
    // busy_pid_ stays set here, so TearDown still kills and reaps the child.
    FAIL() << "busy process did not start";
  }
  void ReleaseBusy() {
    ::kill(busy_pid_, SIGKILL);
    ::waitpid(busy_pid_, nullptr, 0);
    // Tells TearDown that nothing is left to kill; the old number may by then belong to another
    // process.
    busy_pid_ = -1;
  }

  std::string root_;

  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  // Guards calls_ and draws_, which the hooks change. Tests set draws_ and failing_ without it, so
  // they must do so between service calls.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
  std::vector<std::string> draws_;
  // The order counts: quota and usage lists are checked by position, syspool at 0 and pool-abc at
  // 1. Changing this list does not touch the two pools made in SetUp.
  std::vector<std::string> pools_{"syspool", "pool-abc"};
  Store store_;
  // Declared after store_ and before spaces_, because Spaces holds raw pointers to both and
  // members are destroyed in reverse order.
  std::unique_ptr<SpaceDatasets> driver_;
  std::unique_ptr<Spaces> spaces_;
  pid_t busy_pid_ = -1;
};

// The dataset pool-abc/alice only groups the two spaces and is not mounted itself; each child
// mounts at /home/alice/<namespace>/<pool>.
TEST_F(SpaceTest, UserSpacesOnAPool) {
  ASSERT_TRUE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  EXPECT_EQ(Zfs({"get", "-H", "-o", "value", "mountpoint", "pool-abc/alice"}), "none");
  for (const char* ns : {"main", "private"}) {
    std::string ds = std::string("pool-abc/alice/") + ns;
    std::string mp = std::string("/home/alice/") + ns + "/pool-abc";
    EXPECT_EQ(Zfs({"get", "-H", "-o", "value", "mountpoint", ds}), mp);
    // Folder names are joined without a separator, so each entry has to bring its own leading
    // slash.
    for (auto f : kDefaultFolders) EXPECT_TRUE(fs::is_directory(Host(mp + std::string(f)))) << mp << f;
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"migrate tarve_alice_main pool-abc", "migrate tarve_alice_private pool-abc",
                                               "monitor+ alice-main pool-abc", "monitor+ alice-private pool-abc"}));
  // A second creation is refused and destroys nothing.
  std::ofstream(Host("/home/alice/main/pool-abc/Documents/note.txt")) << "keep";
  EXPECT_FALSE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  // The note was written through the mounted dataset, so a destroyed and rebuilt one would have
  // lost it.
  EXPECT_EQ(*sutils::ReadFile(Host("/home/alice/main/pool-abc/Documents/note.txt")), "keep");
}

// Group datasets sit at <pool>/group/<namespace> and mount at /home/group/<namespace>/<pool>. A
// quota of 0 passed at creation reads back as 0, meaning no limit.
TEST_F(SpaceTest, CommonGroupSpaceOnTheSystemPool) {
  ASSERT_TRUE(driver_->AddGroupStorageSpace("syspool", "common", 0).has_value());
  EXPECT_EQ(Zfs({"get", "-H", "-o", "value", "mountpoint", "syspool/group/common"}), "/home/group/common/syspool");
  EXPECT_EQ(Zfs({"get", "-H", "-o", "value", "mountpoint", "syspool/group"}), "none");
  EXPECT_EQ(driver_->GetStorageSpaceQuota("syspool", {"group", "group", "common"}).Quota, 0u);
  EXPECT_FALSE(driver_->AddGroupStorageSpace("syspool", "common", 0).has_value());
}

// The failure hits the second namespace, after main was migrated, so the undo has to reach back to
// main and to the parent dataset as well.
TEST_F(SpaceTest, AFailedCreationIsUndone) {
  failing_ = {"migrate tarve_alice_private"};
  EXPECT_FALSE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  EXPECT_FALSE(Exists("pool-abc/alice/main"));
  EXPECT_FALSE(Exists("pool-abc/alice/private"));
  EXPECT_FALSE(Exists("pool-abc/alice"));
  EXPECT_FALSE(fs::exists(Host("/home/alice/main/pool-abc")));
  auto calls = Calls();
  // Only the three tables that carry the pool's name are dropped. The schema name has no pool in
  // it, so spaces on other pools share the schema.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "drop tarve_alice_main tarve_meta_edge_pool-abc tarve_meta_node_pool-abc tarve_meta_trash_pool-abc"), calls.end())
      << ::testing::PrintToString(calls);
}

TEST_F(SpaceTest, RemovalDropsTablesOffTheSystemPoolAndSchemasOnIt) {
  ASSERT_TRUE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  ASSERT_TRUE(driver_->AddUserStorageSpace("syspool", "alice").has_value());
  // Discards the creation lines, so the count below covers the removal alone.
  Calls();
  ASSERT_TRUE(driver_->DelUserStorageSpace("pool-abc", "alice").has_value());
  EXPECT_FALSE(Exists("pool-abc/alice"));
  EXPECT_FALSE(fs::exists(Host("/home/alice/main/pool-abc")));
  auto calls = Calls();
  EXPECT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  // find compares whole lines: a table drop has names after the schema and does not match, so this
  // shows that the schema itself was kept.
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "drop tarve_alice_main") == calls.end());
  ASSERT_TRUE(driver_->DelUserStorageSpace("syspool", "alice").has_value());
  calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "drop tarve_alice_main"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "drop tarve_alice_private"), calls.end());
  EXPECT_TRUE(Exists("pool-abc"));
}

// Monitors and tables of a space may go only once its dataset is gone; otherwise a refused removal
// would leave live files without them. The checks cover main alone and leave open what happened to
// private.
TEST_F(SpaceTest, ABusyDatasetIsNotRemovedAndKeepsEveryFile) {
  ASSERT_TRUE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  std::string doc = Host("/home/alice/main/pool-abc/Documents/report.txt");
  std::ofstream(doc) << "precious";
  HoldBusy(Host("/home/alice/main/pool-abc/Documents"));
  Calls();
  EXPECT_FALSE(driver_->DelUserStorageSpace("pool-abc", "alice").has_value());
  EXPECT_TRUE(Exists("pool-abc/alice/main"));
  EXPECT_EQ(*sutils::ReadFile(doc), "precious");
  for (const auto& c : Calls()) {
    EXPECT_FALSE(c.starts_with("drop tarve_alice_main")) << c;
    EXPECT_FALSE(c.starts_with("monitor- alice-main")) << c;
  }
  ReleaseBusy();
  // The retry has to cope with whatever the refused attempt already removed.
  EXPECT_TRUE(driver_->DelUserStorageSpace("pool-abc", "alice").has_value());
  EXPECT_FALSE(Exists("pool-abc/alice/main"));
}

TEST_F(SpaceTest, RemovalKeepsFilesLeftInTheMountFolder) {
  // Something written into the folder beside the dataset (not in it) is not deleted.
  fs::create_directories(Host("/home/group/common/pool-abc"));
  ASSERT_TRUE(driver_->AddGroupStorageSpace("pool-abc", "common", 0).has_value());
  // With the dataset unmounted, the next write lands in the plain folder underneath. The removal
  // must then succeed although that folder is not empty, and must not delete it recursively.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zfs", {"unmount", "pool-abc/group/common"})));
  std::ofstream(Host("/home/group/common/pool-abc/stray.txt")) << "stray";
  ASSERT_TRUE(driver_->DelGroupStorageSpace("pool-abc", "common").has_value());
  EXPECT_EQ(*sutils::ReadFile(Host("/home/group/common/pool-abc/stray.txt")), "stray");
}

TEST_F(SpaceTest, QuotasAndUsage) {
  ASSERT_TRUE(driver_->AddUserStorageSpace("pool-abc", "alice").has_value());
  // The empty namespace means the parent dataset pool-abc/alice. A ZFS quota there limits main and
  // private together.
  UserGroupNamespace parent{"alice", "alice", ""};
  EXPECT_EQ(driver_->GetStorageSpaceQuota("pool-abc", parent).Quota, 0u);
  auto usage = driver_->GetUserStorageUsage("pool-abc", {"alice", "alice", "main"});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Quota, 5'000'000'000u);  // no quota: the pool's size
  EXPECT_EQ(usage->PoolName, "pool-abc");

  osentity::StorageSpaceQuota q;
  // Assigns only the base part, the owner and namespace; PoolName and Quota are filled in
  // separately.
  static_cast<UserGroupNamespace&>(q) = parent;
  q.PoolName = "pool-abc";
  q.Quota = 1'500'000'123;  // exact bytes, not a rounded unit
  ASSERT_TRUE(spaces_->SetUserQuota(q).has_value());
  EXPECT_EQ(Zfs({"get", "-Hp", "-o", "value", "quota", "pool-abc/alice"}), "1500000123");
  auto quotas = spaces_->GetUserQuota("alice");
  ASSERT_TRUE(quotas.has_value());
  ASSERT_EQ(quotas->size(), 2u);
  EXPECT_EQ((*quotas)[1].PoolName, "pool-abc");
  EXPECT_EQ((*quotas)[1].Quota, 1'500'000'123u);
  EXPECT_EQ((*quotas)[0].Quota, 0u);  // no dataset on syspool

  // Zero has to clear the limit and not set one of zero bytes.
  q.Quota = 0;
  ASSERT_TRUE(spaces_->SetUserQuota(q).has_value());
  EXPECT_EQ(Zfs({"get", "-H", "-o", "value", "quota", "pool-abc/alice"}), "none");

  q.PoolName = "pool-zzz";
  auto st = spaces_->SetUserQuota(q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().i18n_key, "error.storage.pool_not_exist");

  auto all = spaces_->GetUserStorageUsage({"alice", "alice", "main"});
  ASSERT_TRUE(all.has_value());
  // A pool without the dataset keeps its place as an empty entry, so positions still match pools_
  // and the call as a whole succeeds.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].has_value());  // no dataset on syspool
  EXPECT_TRUE((*all)[1].has_value());
}

TEST_F(SpaceTest, UserSpacesOnEveryPoolAndTheHomeFolder) {
  // Without any pool the call still succeeds and makes just the home folder.
  pools_ = {};
  ASSERT_TRUE(spaces_->AddUserStorageSpace("bob").has_value());
  EXPECT_TRUE(fs::is_directory(Host("/home/bob")));
  EXPECT_FALSE(Exists("syspool/bob"));
  pools_ = {"syspool", "pool-abc"};
  // fs::remove deletes only an empty folder and throws otherwise, so this also checks that the
  // first call put nothing inside.
  fs::remove(Host("/home/bob"));
  ASSERT_TRUE(spaces_->AddUserStorageSpace("bob").has_value());
  EXPECT_TRUE(Exists("syspool/bob/main"));
  EXPECT_TRUE(Exists("pool-abc/bob/private"));
  ASSERT_TRUE(spaces_->DelUserStorageSpace("bob").has_value());
  EXPECT_FALSE(fs::exists(Host("/home/bob")));
  // The account name becomes part of a path and of dataset names, so one that climbs out of /home
  // has to be refused.
  EXPECT_FALSE(spaces_->AddUserStorageSpace("../etc").has_value());
  // without a system pool the other pools still get the spaces
  pools_ = {"pool-abc"};
  ASSERT_TRUE(spaces_->AddUserStorageSpace("carol").has_value());
  EXPECT_TRUE(Exists("pool-abc/carol/main"));
}

// One long scenario whose steps build on each other: space_a01 and space_b02 stay stored for the
// collision, alias, update and list checks further down.
TEST_F(SpaceTest, GroupSpaces) {
  // "common" is always there exactly once, stored or not.
  auto list = spaces_->ListGroupStorageSpace();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Namespace, "common");
  ASSERT_TRUE(spaces_->GetGroupStorageSpace("common").has_value());
  EXPECT_FALSE(spaces_->GetGroupStorageSpace("space_123").has_value());

  GroupStorageSpaceInfo info;
  info.NamespaceAlias = "Family";
  info.PoolName = "pool-abc";
  info.Quota = 2'000'000;
  draws_ = {"space_a01"};
  auto ns = spaces_->AddGroupStorageSpace(info);
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  EXPECT_EQ(*ns, "space_a01");
  EXPECT_EQ(Zfs({"get", "-Hp", "-o", "value", "quota", "pool-abc/group/space_a01"}), "2000000");
  EXPECT_EQ(store_.groups["pool-group-space"]["space_a01"]["poolName"], "pool-abc");

  // a drawn name already taken is drawn again
  info.NamespaceAlias = "Work";
  info.Quota = 0;
  draws_ = {"space_a01", "space_b02"};
  ns = spaces_->AddGroupStorageSpace(info);
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(*ns, "space_b02");

  // a duplicate alias creates nothing
  info.NamespaceAlias = "Family";
  draws_ = {"space_c03"};
  auto dup = spaces_->AddGroupStorageSpace(info);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().i18n_key, "error.fs.group_space_exist");
  // Had the name been drawn and used before the alias was compared, this dataset would exist.
  EXPECT_FALSE(Exists("pool-abc/group/space_c03"));

  // a record that cannot be stored undoes the space
  info.NamespaceAlias = "Lost";
  draws_ = {"space_d04"};
  store_.fail_set = true;
  EXPECT_FALSE(spaces_->AddGroupStorageSpace(info).has_value());
  EXPECT_FALSE(Exists("pool-abc/group/space_d04"));
  // Needed before the update below, which has to store its record.
  store_.fail_set = false;

  // an update's quota goes to the pool of the stored record, not the request's
  GroupStorageSpaceInfo upd;
  upd.Namespace = "space_a01";
  upd.NamespaceAlias = "Family+";
  upd.PoolName = "syspool";
  upd.Quota = 3'000'000;
  ASSERT_TRUE(spaces_->UpdateGroupStorageSpace(upd).has_value());
  EXPECT_EQ(Zfs({"get", "-Hp", "-o", "value", "quota", "pool-abc/group/space_a01"}), "3000000");
  auto stored = spaces_->GetGroupStorageSpace("space_a01");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->PoolName, "pool-abc");
  EXPECT_EQ(stored->NamespaceAlias, "Family+");

  // Three entries: common, space_a01 and space_b02. The refused duplicate and the undone "Lost"
  // space left no record.
  list = spaces_->ListGroupStorageSpace();
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& g) { return g.Namespace == "common"; }), 1);

  // deletion: dataset, record, folder
  ASSERT_TRUE(spaces_->DelGroupStorageSpace("space_a01").has_value());
  EXPECT_FALSE(Exists("pool-abc/group/space_a01"));
  EXPECT_FALSE(store_.groups["pool-group-space"].contains("space_a01"));
  EXPECT_FALSE(fs::exists(Host("/home/group/space_a01")));
  // A second deletion is reported as an unknown space and not as a quiet success.
  auto gone = spaces_->DelGroupStorageSpace("space_a01");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().i18n_key, "error.fs.group_space_not_exist");
}

}  // namespace
}  // namespace tvl::osservice::storage
