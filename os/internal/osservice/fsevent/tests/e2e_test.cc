// The whole pipeline on the virtual appliance: changes made by ordinary programs in a
// space folder reach the edge table through the fanotify source, the task stream and
// the raw consumer.
#include <unistd.h>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/fsevent/tests/fixture.h"
#include "os/internal/osservice/fsevent/meta_selftest.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::fsevent::testing {
namespace {

class EndToEndTest : public PipelineFixture {
 protected:
  // The monitor on the space and the file-event service behind it; false (with the
  // reason in skip_) where this kernel refuses fanotify.
  bool StartPipeline(std::chrono::milliseconds retry_unit = 50ms) {
    vfs::MonitorOptions o = vfs::ServiceMonitorOptions(Message(), nullptr);
    o.source = "fanotify";
    o.write_quiet = 300ms;
    o.is_mounted = [](const std::string&) { return true; };
    fs_ = std::make_shared<vfs::TvlFSHandler>(rdb_, o);
    if (auto st = fs_->Init(); !st) {
      skip_ = st.error().msg;
      return false;
    }
    if (auto st = fs_->AddFSEventMonitor(ugn_, ""); !st) {
      skip_ = st.error().msg;
      return false;
    }
    auto d = Deps(true);
    d.opts.retry_unit = retry_unit;
    d.tvlfs = fs_;
    d.writing_counter = [fs = fs_.get()] { return fs->GetWriteTracker()->WritingCounter(); };
    d.wait_write_idle = [fs = fs_.get()](std::chrono::milliseconds l) { return fs->GetWriteTracker()->WaitIdle(l); };
    Start(d);
    return true;
  }
  void TearDown() override {
    PipelineFixture::TearDown();
    if (fs_) (void)fs_->Destroy();
    fs_.reset();
  }
  std::shared_ptr<vfs::TvlFSHandler> fs_;
  std::string skip_;
};

TEST_F(EndToEndTest, ChangesByOrdinaryProgramsReachTheirRows) {
  if (!StartPipeline()) GTEST_SKIP() << "fanotify: " << skip_;
  const std::string S = space_.string();
  const std::string outside = root_ + "/outside-" + std::to_string(::getpid());
  struct Want {
    std::string path;
    int type = 1;
    int ignore = 0;
    bool present = true;
  };
  struct Step {
    std::string program;
    std::vector<std::string> args;
    std::vector<Want> want;
  };
  const Step steps[] = {
      {"mkdir", {S + "/d"}, {{"/d", 2}}},
      {"cp", {"/etc/hostname", S + "/d/a.txt"}, {{"/d/a.txt", 1}}},
      {"mv", {S + "/d/a.txt", S + "/d/b.txt"}, {{"/d/b.txt", 1}, {"/d/a.txt", 1, 0, false}}},
      {"ln", {"-s", "b.txt", S + "/d/l"}, {{"/d/l", 7}}},
      {"mv", {S + "/d/b.txt", S + "/d/.b"}, {{"/d/.b", 1, 1}}},
      {"mkdir", {S + "/.Trash"}, {{"/.Trash", 2, 2}}},
      {"mv", {S + "/d/.b", S + "/.Trash/b"}, {{"/.Trash/b", 1, 2}, {"/d/.b", 1, 0, false}}},
      {"rm", {S + "/d/l"}, {{"/d/l", 7, 0, false}}},
      {"cp", {"/etc/hostname", S + "/d/c"}, {{"/d/c", 1}}},
      {"mv", {S + "/d", S + "/e"}, {{"/e", 2}, {"/e/c", 1}, {"/d/c", 1, 0, false}}},
      // Rows below a removed folder go with it, also where the monitor could not
      // place a removal inside the folder because the folder was gone first.
      {"rm", {"-r", S + "/e"}, {{"/e", 2, 0, false}, {"/e/c", 1, 0, false}}},
      {"mkdir", {"-p", S + "/m/n"}, {{"/m", 2}, {"/m/n", 2}}},
      {"cp", {"/etc/hostname", S + "/m/n/x"}, {{"/m/n/x", 1}}},
      // A folder moved out of the space whole: only its own removal comes.
      {"mv", {S + "/m", outside}, {{"/m", 2, 0, false}, {"/m/n", 2, 0, false}, {"/m/n/x", 1, 0, false}}},
      // And back in whole: every entry below it gets its row.
      {"mv", {outside, S + "/back"}, {{"/back", 2}, {"/back/n", 2}, {"/back/n/x", 1}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.program + " " + s.args.back());
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd(s.program, s.args)));
    for (const auto& w : s.want) {
      bool ok = Eventually(
          [&] {
            auto rows = Rows();
            auto it = rows.find(w.path);
            if (!w.present) return it == rows.end();
            return it != rows.end() && it->second.type == w.type && it->second.ignore == w.ignore;
          },
          15s);
      EXPECT_TRUE(ok) << w.path << (w.present ? " missing or wrong" : " still there");
    }
  }
  // The copied file's size arrives with its write-finished event.
  ASSERT_TRUE(Eventually([&] { return Rows()["/.Trash/b"].length > 0; }, 15s));
}

// The self-test against the pipeline with the fanotify source, on the shared group
// space of the system pool: it passes, and a passing run removes its test folder.
TEST_F(EndToEndTest, SelfTestPassesWithTheFanotifySource) {
  const osentity::UserGroupNamespace group{.Username = "group", .GroupName = "group", .Namespace = "common"};
  ASSERT_TRUE(rdb_->MigrateUserSchema(group, ""));
  const fs::path common = fs::path(root_) / "home/group/common/syspool";
  fs::remove_all(common);
  fs::create_directories(common);
  // Retries spaced as on the appliance, but shorter, and the test's waits at half:
  // a change that must wait for another (a file's size for its folder's move) gets
  // its later tries within the scenario's wait.
  if (!StartPipeline(250ms)) GTEST_SKIP() << "fanotify: " << skip_;
  ASSERT_TRUE(fs_->AddFSEventMonitor(group, "syspool"));
  auto st = MetaSelfTest(rdb_, 50).Run();
  EXPECT_TRUE(st) << st.error().msg;
  EXPECT_FALSE(fs::exists(common / "meta-test"));
}

TEST_F(EndToEndTest, SelfTestRunsOneAtATime) {
  // A run holds the test; a second call while it runs ends at once (without waiting
  // for the first) and leaves the test folder alone.
  MetaSelfTest a(rdb_, 20), b(rdb_, 20);
  std::thread t([&] { (void)a.Run(); });
  ASSERT_TRUE(Eventually([] { return MetaSelfTest::Running(); }));
  auto st = b.Run();
  bool first_still_running = MetaSelfTest::Running();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, kErrSelfTestBusy);
  // The second call returned before the first run ended.
  EXPECT_TRUE(first_still_running);
}

}  // namespace
}  // namespace tvl::fsevent::testing
