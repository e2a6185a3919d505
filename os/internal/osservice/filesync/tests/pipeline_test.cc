// Sync spaces behind the real file-event pipeline: folder-change messages through the
// task stream of a real nats-server, and changes made by ordinary programs reaching
// the trace through the fanotify source.
#include <fstream>

#include "common/db/crud.h"
#include "common/sutils/cmd.h"
#include "common/sutils/hashing/hashing.h"
#include "os/internal/osservice/filesync/filesync_handler.h"
#include "os/internal/osservice/fsevent/tests/fixture.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::filesync {
namespace {

using fsevent::testing::Eventually;
using fsevent::testing::PipelineFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a sync handler on top of the event pipeline the base fixture runs. Changes reach the trace
// on other threads, so the tests poll Traces() and Changes() through Eventually and use WaitIdle()
// to let a space's initial scan end before the next change.
class SyncPipelineTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    // Trace, history and space rows left by an earlier test would satisfy or upset the polls
    // below. The space table is cleared through ExecSys, unlike the two tables before it.
    Exec("DELETE FROM tarve_sync_trace");
    Exec("DELETE FROM tarve_sync_space_history");
    (void)rdb_->ExecSys([](db::Handle& h) -> Status {
      (void)h.Exec("DELETE FROM tarve_sync_space");
      return Ok();
    });
  }
  void TearDown() override {
    // The sync handler goes first because it was built on h_, the message bus, the database and
    // the notifier, which belong to the base fixture.
    if (sync_) (void)sync_->Destroy();
    sync_.reset();
    PipelineFixture::TearDown();
    // Last on purpose: the second test gives the event handler callbacks that hold a raw pointer
    // to this object, so it must outlive the base teardown.
    if (fs_) (void)fs_->Destroy();
    fs_.reset();
  }
  // The file-event handler (with its task stream) and the sync handler on it.
  void StartSync() {
    // Needs Start() to have run, since h_ is handed over here as the source of events.
    FileSyncDeps d{.events = h_, .message = Message(), .rdb = rdb_, .notify = notify_};
    d.opts.pull_wait = 1s;
    sync_ = std::make_shared<FileSyncHandler>(d);
    ASSERT_TRUE(sync_->Init());
    ASSERT_TRUE(sync_->ConsumerReady());
  }
  // Trace rows keyed by UFI. Rows are read in id order, so if two share a UFI the one with the
  // higher id wins. A failed read gives an empty map.
  std::map<std::string, usermodel::SyncTraceEntity> Traces() {
    std::map<std::string, usermodel::SyncTraceEntity> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, usermodel::SyncTraceEntity::Def(), "ORDER BY \"id\"");
      if (r)
        for (auto& t : *r) out[t.UFI] = t;
      return Ok();
    });
    return out;
  }
  // The change types of the sync notices sent so far, in the order the notifier lists them,
  // whichever user they went to.
  std::vector<int> Changes() {
    std::vector<int> out;
    for (auto& [u, n] : notify_->All())
      if (n.EventName == kNoticeEvent) out.push_back(n.Payload["changeType"].get<int>());
    return out;
  }

  std::shared_ptr<FileSyncHandler> sync_;
  std::shared_ptr<vfs::TvlFSHandler> fs_;
};

TEST_F(SyncPipelineTest, FolderChangesArriveThroughTheTaskStream) {
  Start(Deps(true));
  ASSERT_TRUE(h_->StreamReady());
  StartSync();
  {
    // The consumer's settings.
    auto js = ProbeJetStream();
    ASSERT_TRUE(js) << js.error().msg;
    auto ci = js->GetConsumerInfo("TVL_TASK_STREAM", "syncDirWatchConsumer");
    ASSERT_TRUE(ci) << ci.error().msg;
    EXPECT_EQ(ci->config.filter_subject, "task.dir-watcher-pipe");
    EXPECT_EQ(ci->config.max_deliver, 5);
    EXPECT_EQ(ci->config.max_ack_pending, 10);
    EXPECT_EQ(ci->config.ack_wait, std::chrono::seconds(60));
    EXPECT_TRUE(ci->ack_explicit);
  }
  fs::create_directories(space_ / "sync");
  ASSERT_TRUE(sync_->AddSyncSpace(ugn_, {.UFI = "/ufi/pool-raw/syspool/sync"}));
  sync_->WaitIdle();  // the scan of the empty folder is over: the file is new to the trace
  std::ofstream(space_ / "sync/a.txt") << "hello";
  // An applied raw event below the folder goes out as a folder-change message.
  ASSERT_TRUE(h_->RawFileEventHandle(Ev(fsevent::kActCreate, "sync")));
  // The events are fed by hand, parent folder before file and creation before the end of writing,
  // so this test needs no file monitor.
  ASSERT_TRUE(h_->RawFileEventHandle(Ev(fsevent::kActCreate, "sync/a.txt")));
  ASSERT_TRUE(h_->RawFileEventHandle(Ev(fsevent::kActWriteFinished, "sync/a.txt")));
  ASSERT_TRUE(Eventually([&] { return Traces().count("/ufi/pool-meta/syspool/sync/a.txt") == 1; }));
  hashing::Xxh128Hash x;
  x.Write("hello");
  // The content id is the XXH128 hex digest of the file's bytes, here the five of "hello" without
  // a newline. The space was added under pool-raw, but its trace is keyed under pool-meta.
  EXPECT_EQ(Traces()["/ufi/pool-meta/syspool/sync/a.txt"].Fcid, x.HexDigest());
  // The file's notice: added. (The new folder itself may be announced too.)
  ASSERT_TRUE(Eventually([&] {
    for (auto& [u, n] : notify_->All())
      if (n.EventName == kNoticeEvent && n.Payload["ufi"] == "/ufi/pool-meta/syspool/sync/a.txt")
        return n.Payload["changeType"] == int(kSyncAdded);
    return false;
  }));
}

TEST_F(SyncPipelineTest, ChangesByOrdinaryProgramsReachTheTrace) {
  vfs::MonitorOptions o = vfs::ServiceMonitorOptions(Message(), nullptr);
  o.source = "fanotify";
  o.write_quiet = 300ms;
  // Every path counts as mounted, so the test folder is accepted whatever it lies on.
  o.is_mounted = [](const std::string&) { return true; };
  fs_ = std::make_shared<vfs::TvlFSHandler>(rdb_, o);
  // fanotify usually needs privileges from the kernel, so a refusal here or in the next step skips
  // the test instead of failing it.
  if (auto st = fs_->Init(); !st) GTEST_SKIP() << "fanotify: " << st.error().msg;
  if (auto st = fs_->AddFSEventMonitor(ugn_, "syspool"); !st) GTEST_SKIP() << "fanotify: " << st.error().msg;
  auto d = Deps(true);
  d.tvlfs = fs_;
  d.writing_counter = [f = fs_.get()] { return f->GetWriteTracker()->WritingCounter(); };
  d.wait_write_idle = [f = fs_.get()](std::chrono::milliseconds l) { return f->GetWriteTracker()->WaitIdle(l); };
  Start(d);
  StartSync();

  const std::string S = space_.string();
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("mkdir", {S + "/sync"})));
  // The folder must have its own row from the pipeline before it is made a sync space.
  ASSERT_TRUE(Eventually([&] { return Rows().count("/sync") == 1; }));
  ASSERT_TRUE(sync_->AddSyncSpace(ugn_, {.UFI = "/ufi/pool-raw/syspool/sync"}));
  sync_->WaitIdle();
  const std::string base = "/ufi/pool-meta/syspool/sync";
  // One command and its expected result: `present` must have a trace row afterwards and `absent`
  // must have none. An empty string leaves that side unchecked.
  struct Step {
    std::string program;
    std::vector<std::string> args;
    std::string present, absent;
  };
  // Each step starts from the file the previous one left: copy in, rename inside, move out, move
  // back in under a new name.
  const Step steps[] = {
      {"cp", {"/etc/hostname", S + "/sync/a.txt"}, base + "/a.txt", ""},
      {"mv", {S + "/sync/a.txt", S + "/sync/b.txt"}, base + "/b.txt", base + "/a.txt"},
      {"mv", {S + "/sync/b.txt", S + "/out.txt"}, "", base + "/b.txt"},
      {"mv", {S + "/out.txt", S + "/sync/c.txt"}, base + "/c.txt", ""},
  };
  int64_t first_id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.program + " " + s.args.back());
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd(s.program, s.args)));
    bool ok = Eventually(
        [&] {
          // One snapshot per poll, so both conditions are judged on the same read.
          auto t = Traces();
          return (s.absent.empty() || !t.count(s.absent)) && (s.present.empty() || t.count(s.present));
        },
        15s);
    ASSERT_TRUE(ok);
    if (s.present == base + "/a.txt") first_id = Traces()[s.present].ID;
    // A new name keeps the entry's row.
    if (s.present == base + "/b.txt") { EXPECT_EQ(Traces()[s.present].ID, first_id); }
  }
  // The clients heard of the move inside, then of the move out, then of the return.
  ASSERT_TRUE(Eventually(
      [&] {
        // Looks for an ordered subsequence, not an exact list. Added, moved, deleted, added
        // passes; without the last one it fails, because the copy's own "added" lies before the
        // move and each search starts where the previous one ended.
        auto c = Changes();
        auto moved = std::find(c.begin(), c.end(), int(kSyncMoved));
        auto out = std::find(moved, c.end(), int(kSyncDeleted));
        return out != c.end() && std::find(out, c.end(), int(kSyncAdded)) != c.end();
      },
      15s))
      << ::testing::PrintToString(Changes());
}

}  // namespace
}  // namespace tvl::filesync
