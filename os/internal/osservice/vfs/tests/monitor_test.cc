/*
 * Checks the device-number and file-type conversions, then runs TvlFSHandler over a temporary root
 * and examines the raw events it publishes. The fixture gives the handler stubs for the user list,
 * the mount check and publishing. File changes made in a space folder come back through the
 * publish callback into Published, where a test waits for an event that matches. The handler has
 * to be initialised before spaces can be added to it, and a test that calls StartOrSkip is skipped
 * where that fails.
 */
#include <memory>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "os/internal/osservice/vfs/devnum.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "common/sutils/root.h"

namespace tvl::vfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osservice::RawFileEvent;

// The kernel form keeps the major in the upper 12 bits and the minor in the lower 20: 8:1 is 8 <<
// 20 | 1 = 0x00800001, and 259:3 is 0x103 << 20 | 3 = 0x10300003. The largest pair, 4095:1048575,
// fills the 32 bits.
TEST(DeviceNumbers, StatNumbersTakeTheKernelForm) {
  struct Case {
    unsigned major, minor;
    uint32_t kernel;
  };
  const Case cases[] = {
      {0, 0, 0x00000000u},
      {0, 45, 0x0000002Du},          // a small anonymous device: both forms agree
      {0, 255, 0x000000FFu},
      {0, 256, 0x00000100u},         // above 255 the stat form spreads the minor
      {8, 1, 0x00800001u},           // sda1
      {259, 3, 0x10300003u},         // nvme partition
      {0, 1048575, 0x000FFFFFu},     // the largest kernel minor
      {4095, 1048575, 0xFFFFFFFFu},  // the largest kernel number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    dev_t d = makedev(c.major, c.minor);
    // Both directions are checked, so a conversion that loses bits of the major or the minor fails
    // here or on the way back.
    EXPECT_EQ(KernelDev(d), c.kernel);
    EXPECT_EQ(UserDev(c.kernel), d);
  }
  // Cutting the stat form to 32 bits would mix these two up; the kernel form does not.
  EXPECT_NE(KernelDev(makedev(0, 0x100)), KernelDev(makedev(1, 0)));
}

// Permission bits such as 0644 are mixed into some of the modes and must not change the code. A
// mode without type bits gives 0.
TEST(FileTypes, ModeBitsGiveTheirCodes) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {S_IFREG | 0644, 1}, {S_IFDIR | 0755, 2}, {S_IFCHR, 3}, {S_IFBLK, 4},
      {S_IFIFO, 5},        {S_IFSOCK, 6},       {S_IFLNK | 0777, 7}, {0, 0},
  };
  for (const auto& [mode, code] : cases) EXPECT_EQ(FileTypeOfMode(mode), code) << std::oct << mode;
}

// The raw events a handler publishes.
class Published {
 public:
  // Runs as the handler's publish option, possibly on another thread than the test's, hence the
  // lock. It returns Ok each time, so the handler meets no failed publish here.
  Status Push(const RawFileEvent& e) {
    std::lock_guard l(mu_);
    got_.push_back(e);
    cv_.notify_all();
    return Ok();
  }
  // Waits (bounded) for an event that matches.
  std::optional<RawFileEvent> Wait(const std::function<bool(const RawFileEvent&)>& match) {
    // The scan begins at the oldest event kept, so one that came before the call still counts.
    // Nothing is taken out, so a later wait can match the same event again. After 20 seconds
    // without a match the result is empty.
    std::unique_lock l(mu_);
    std::optional<RawFileEvent> out;
    cv_.wait_for(l, 20s, [&] {
      for (const auto& e : got_)
        if (match(e)) {
          out = e;
          return true;
        }
      return false;
    });
    return out;
  }
  // Hands out a copy made under the lock, so a test can walk it while more events arrive.
  std::vector<RawFileEvent> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawFileEvent> got_;
};

// A sandbox root with the space folders of two users on one file system, as the
// dataset stand-in makes them.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-mon-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Space paths are resolved under this root, so the handler watches the folders made below and
    // not the machine's own /home.
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_.string());
    for (auto* u : {"alice", "bob"}) fs::create_directories(root_ / "home" / u / "main" / "tank");
    fs::create_directories(root_ / "home" / "alice" / "main" / "unmounted");
    MonitorOptions& o = opts_;
    o.source = "fanotify";
    o.publish = [this](const RawFileEvent& e) { return pub_.Push(e); };
    o.list_users = [] { return std::vector<std::string>{"alice", "bob"}; };
    // Gives LoadFSEventMonitor one existing folder that it has to pass over.
    o.is_mounted = [](const std::string& p) { return !p.ends_with("/unmounted"); };
    // How long a file must stay quiet before its write counts as finished; 300 ms is well inside
    // the 20 second limit of Published::Wait.
    o.write_quiet = 300ms;
    h_ = std::make_shared<TvlFSHandler>(nullptr, o);
  }
  void TearDown() override {
    // The handler goes before the folders do: its publish callback points into this fixture, and
    // the removals below would otherwise be changes in watched spaces.
    if (h_) (void)h_->Destroy();
    h_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Space(const std::string& user) { return root_ / "home" / user / "main" / "tank"; }
  static osentity::UserGroupNamespace U(const std::string& u) {
    return {.Username = u, .GroupName = u, .Namespace = "main"};
  }
  // GTEST_SKIP returns from the function it stands in, so used here it would not end the test. The
  // helper keeps the reason in skip_ and leaves the skipping to its caller.
  bool StartOrSkip() {
    auto st = h_->Init();
    if (!st) {
      skip_ = st.error().msg;
      return false;
    }
    return true;
  }

  fs::path root_;
  // A member, so that a test can change one option and build a fresh handler from the rest before
  // it calls Init.
  MonitorOptions opts_;

  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  Published pub_;
  std::shared_ptr<TvlFSHandler> h_;
  std::string skip_;
};

TEST_F(MonitorTest, SpaceOperationsNeedAStartedMonitor) {
  auto st = h_->AddFSEventMonitor(U("alice"), "tank");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "bpfObjects is empty");
}

TEST_F(MonitorTest, NoMonitorRunsInSystemMode99) {
  opts_.system_mode = [] { return 99; };
  h_ = std::make_shared<TvlFSHandler>(nullptr, opts_);
  ASSERT_TRUE(h_->Init());
  // Init succeeds in this mode yet starts nothing, so adding and deleting must fail with the same
  // message as on a handler that was never initialised.
  for (bool add : {true, false}) {
    auto st = add ? h_->AddFSEventMonitor(U("alice"), "tank") : h_->DeleteFSEventMonitor(U("alice"), "tank");
    ASSERT_FALSE(st) << add;
    EXPECT_EQ(st.error().msg, "bpfObjects is empty");
  }
  // A load does not wait for a monitor that never starts (it would hold the device
  // map's lock for good).
  auto load = std::async(std::launch::async, [&] { h_->LoadFSEventMonitor({}); });
  ASSERT_EQ(load.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(h_->DeviceMap().empty());
}

// "ebpf" loads the embedded object; where the kernel lacks its hooks the monitor says
// so and runs on fanotify, and events still come.
TEST_F(MonitorTest, TheEbpfSourceFallsBackToFanotifyWhereItCannotAttach) {
  opts_.source = "ebpf";
  h_ = std::make_shared<TvlFSHandler>(nullptr, opts_);
  ASSERT_TRUE(h_->Init());
  if (h_->Source() == "ebpf") GTEST_SKIP() << "this kernel runs the eBPF object";
  EXPECT_EQ(h_->Source(), "fanotify");
  ASSERT_TRUE(h_->AddFSEventMonitor(U("alice"), "tank"));
  // The key comes from the number range of the fanotify source, which shows that the fallback
  // serves the space and not just that Source() names it.
  EXPECT_GE(h_->DeviceMap().begin()->first, kFanotifyDevBase);
  std::ofstream(Space("alice") / "e.txt") << "e";
  EXPECT_TRUE(pub_.Wait([](const RawFileEvent& e) { return e.action == 1 && e.name == "e.txt"; }));
}

TEST_F(MonitorTest, TwoSpacesOnOneFileSystemStayApart) {
  if (!StartOrSkip()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(h_->AddFSEventMonitor(U("alice"), "tank"));
  ASSERT_TRUE(h_->AddFSEventMonitor(U("bob"), "tank"));
  auto m = h_->DeviceMap();
  // Both folders share one file system, so its device number could not tell them apart; the map
  // needs a number for each space.
  ASSERT_EQ(m.size(), 2u);

  std::ofstream(Space("alice") / "a.txt") << "a";
  std::ofstream(Space("bob") / "b.txt") << "b";
  auto a = pub_.Wait([](const RawFileEvent& e) { return e.action == 1 && e.name == "a.txt"; });
  auto b = pub_.Wait([](const RawFileEvent& e) { return e.action == 1 && e.name == "b.txt"; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ugn.Username, "alice");
  EXPECT_EQ(b->ugn.Username, "bob");
  EXPECT_NE(a->fsDev, b->fsDev);
  EXPECT_EQ(a->poolName, "tank");
  struct stat root_st {};
  ASSERT_EQ(::stat(Space("alice").c_str(), &root_st), 0);
  EXPECT_EQ(a->rootIno, root_st.st_ino);
  // The file lies directly in the space folder, so its parent is the root inode, and its path is
  // given from the space's root, not the host's.
  EXPECT_EQ(a->parentIno, a->rootIno);
  EXPECT_EQ(a->fullPath, "/a.txt");
  EXPECT_EQ(a->fileType, 1);
  EXPECT_EQ(a->sendTimes, 1);

  // The write gives one write-finished event of the file, once it is quiet.
  auto w = pub_.Wait([&](const RawFileEvent& e) { return e.action == 5 && e.inode == a->inode; });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->fsDev, a->fsDev);
  EXPECT_EQ(w->fileType, 1);
  // The write event identifies its file by device and inode and carries no name, which is why the
  // wait above matches on the inode.
  EXPECT_TRUE(w->name.empty());
  EXPECT_TRUE(h_->WaitFileWriteFinish(a->fsDev, a->inode));
  EXPECT_FALSE(h_->CheckFileWriting(a->fsDev, a->inode));

  // A removed space gives nothing more.
  ASSERT_TRUE(h_->DeleteFSEventMonitor(U("bob"), "tank"));
  EXPECT_EQ(h_->DeviceMap().size(), 1u);
  // The order matters: late.txt is written before after.txt, and events of one file system come in
  // the order of the changes. Once after.txt has arrived, an event for late.txt would already be
  // in the list.
  std::ofstream(Space("bob") / "late.txt") << "x";
  std::ofstream(Space("alice") / "after.txt") << "x";
  ASSERT_TRUE(pub_.Wait([](const RawFileEvent& e) { return e.name == "after.txt"; }));
  for (const auto& e : pub_.All()) EXPECT_NE(e.name, "late.txt");
}

TEST_F(MonitorTest, RenamesAndRemovalsBecomeTheirActions) {
  if (!StartOrSkip()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(h_->AddFSEventMonitor(U("alice"), "tank"));
  fs::create_directories(Space("alice") / "d");
  std::ofstream(Space("alice") / "d" / "x") << "x";
  // The move changes both folder and name, so the source and target fields of the event must
  // differ. The inode stays with the file, which links the later removal to this rename.
  fs::rename(Space("alice") / "d" / "x", Space("alice") / "y");
  fs::remove(Space("alice") / "y");
  auto ren = pub_.Wait([](const RawFileEvent& e) { return e.action == 3; });
  auto del = pub_.Wait([](const RawFileEvent& e) { return e.action == 2; });
  ASSERT_TRUE(ren && del);
  EXPECT_EQ(ren->srcName, "x");
  EXPECT_EQ(ren->name, "y");
  EXPECT_NE(ren->srcParentIno, ren->parentIno);
  EXPECT_TRUE(ren->fullPath.empty());
  EXPECT_EQ(del->name, "y");
  EXPECT_EQ(del->inode, ren->inode);
  auto j = nlohmann::json::parse(ren->ToJSON());
  EXPECT_EQ(j["action"], 3);
  // A rename has no full path, and its JSON leaves the key out instead of sending an empty string.
  EXPECT_FALSE(j.contains("fullPath"));
}

TEST_F(MonitorTest, LoadBuildsTheMapFromMountedSpaces) {
  if (!StartOrSkip()) GTEST_SKIP() << skip_;
  // No space was added by hand: the load finds them itself from the listed users and the mount
  // check.
  h_->LoadFSEventMonitor({});
  auto m = h_->DeviceMap();
  ASSERT_EQ(m.size(), 2u);  // alice's and bob's tank; "unmounted" is left out
  std::set<std::string> who;
  for (const auto& [dev, s] : m) who.insert(s.UGN.Username + "/" + s.PoolName);
  EXPECT_EQ(who, (std::set<std::string>{"alice/tank", "bob/tank"}));

  // A second load after a space left keeps the others under their numbers.
  auto before = m;
  fs::remove_all(Space("bob"));
  h_->LoadFSEventMonitor({});
  auto after = h_->DeviceMap();
  ASSERT_EQ(after.size(), 1u);
  // Looks up the number alice's space had before the second load; 0 is returned if the earlier map
  // did not hold it.
  EXPECT_EQ(after.begin()->first, [&] {
    for (const auto& [d, s] : before)
      if (s.UGN.Username == "alice") return d;
    return 0u;
  }());
}

TEST_F(MonitorTest, RecordsOfUnknownDevicesOrTypesAreDropped) {
  if (!StartOrSkip()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(h_->AddFSEventMonitor(U("alice"), "tank"));
  uint32_t dev = h_->DeviceMap().begin()->first;
  auto rec = [](uint32_t d, uint8_t type) {
    FileRecord r;
    r.s_dev = d;
    r.event_type = type;
    r.file_mode = S_IFDIR | 0755;
    r.parent_ino = 5;
    r.name = "n";
    r.ino = 9;
    r.full_path = "/n";
    return r;
  };
  // Dispatch is fed by hand here, without a file change. The first record has a device that is not
  // in the map, the second an event type with no action; the third differs from them just in those
  // fields and passes.
  EXPECT_FALSE(h_->Dispatch(rec(dev + 1000, kFsCreate)));
  EXPECT_FALSE(h_->Dispatch(rec(dev, 9)));
  EXPECT_TRUE(h_->Dispatch(rec(dev, kFsCreate)));
  auto all = pub_.All();
  // The three records share inode 9, so a count of 1 shows that neither refused record was
  // published.
  ASSERT_EQ(std::count_if(all.begin(), all.end(), [](const RawFileEvent& e) { return e.inode == 9; }), 1);
}

}  // namespace
}  // namespace tvl::vfs
