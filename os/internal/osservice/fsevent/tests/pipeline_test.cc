// The task stream and the raw consumer on a real nats-server: the stream's and the
// consumers' settings, events reaching the table, retries and repair, restarts of
// NATS and of the service, directory watchers and folder notices.
#include <fstream>
#include <set>

#include "os/internal/osservice/fsevent/tests/fixture.h"

namespace tvl::fsevent::testing {
namespace {

using osservice::RawFileEvent;

// A connection of the test's own, for looking at the server's state.
class Probe {
 public:
  explicit Probe(const std::string& url) {
    if (auto c = natsasync::Dial(url, std::chrono::seconds(5))) nc_ = std::move(*c);
    if (auto js = nc_.JetStream()) js_ = std::move(*js);
  }
  std::optional<natsasync::ConsumerInfo> Consumer(const char* durable) {
    auto ci = js_.GetConsumerInfo(std::string(kTaskStream), durable);
    if (!ci) return std::nullopt;
    return std::move(*ci);
  }
  // Collects the plain messages of a subject.
  void Listen(const std::string& subject) {
    if (auto sub = nc_.SubscribeSync(subject)) sub_ = std::move(*sub);
    (void)nc_.Flush(std::chrono::seconds(5));
  }
  // What has arrived so far.
  std::vector<nlohmann::json> Got() {
    while (auto m = sub_.NextMsg(std::chrono::milliseconds(1)))
      got_.push_back(nlohmann::json::parse(m->Data(), nullptr, false));
    return got_;
  }
  void Clear() {
    (void)Got();
    got_.clear();
  }

 private:
  natsasync::Connection nc_;
  natsasync::JetStream js_;
  natsasync::SyncSubscription sub_;
  std::vector<nlohmann::json> got_;
};

class PipelineTest : public PipelineFixture {
 protected:
  void Write(const std::string& rel, const std::string& data = "test") {
    fs::create_directories((space_ / rel).parent_path());
    std::ofstream(space_ / rel) << data;
  }
  void Publish(const RawFileEvent& e) { ASSERT_TRUE(Message()->JetStreamPublish(std::string(kSubjRaw), e.ToJSON())); }
  bool RowAt(const std::string& p) { return Rows().contains(p); }
};

TEST_F(PipelineTest, StreamAndConsumersCarryTheirSettings) {
  Start(Deps(true));
  ASSERT_TRUE(h_->StreamReady());
  Probe p(nats_->url());
  struct Want {
    const char* durable;
    const char* subject;
    int64_t ack_wait_s;
    int64_t max_ack_pending;
    int64_t max_batch;
  };
  const Want cases[] = {
      {"rawFileEventConsumer", "task.raw-file-event-pipe", 3600, kRawMaxAckPending, kRawBatch},
      {"highTaskConsumer", "task.high-spread-pipe", 600, 10, 1},
      {"midTaskConsumer", "task.mid-spread-pipe", 300, 15, 1},
      {"lowTaskConsumer", "task.low-spread-pipe", 60, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durable);
    auto ci = p.Consumer(c.durable);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->config.filter_subject, c.subject);
    EXPECT_TRUE(ci->ack_explicit);
    EXPECT_TRUE(ci->deliver_all);
    EXPECT_EQ(ci->config.max_deliver, 5);
    EXPECT_EQ(ci->config.ack_wait, std::chrono::seconds(c.ack_wait_s));
    EXPECT_EQ(ci->config.max_ack_pending, c.max_ack_pending);
    EXPECT_EQ(ci->config.max_request_batch, c.max_batch);
    EXPECT_EQ(ci->config.max_request_expires, std::chrono::seconds(30));
  }
  // A second start brings the same stream and consumers up again.
  (void)h_->Destroy();
  Start(Deps(true));
  EXPECT_TRUE(h_->StreamReady());
}

TEST_F(PipelineTest, SystemMode99SetsNothingUp) {
  auto d = Deps(true);
  d.system_mode = [] { return 99; };
  Start(d);
  EXPECT_FALSE(h_->StreamReady());
  EXPECT_EQ(h_->GetRestoreHolder(), nullptr);
  EXPECT_EQ(h_->RunningRestoreHolder(), nullptr);
  Probe p(nats_->url());
  EXPECT_FALSE(p.Consumer("rawFileEventConsumer"));  // no stream, no consumer
  Write("a");
  EXPECT_FALSE(h_->RawFileEventHandle(Ev(kActCreate, "a")));
  EXPECT_EQ(Count(), 0);
}

TEST_F(PipelineTest, EventsReachTheTableAndBadBodiesAreDropped) {
  Start(Deps(true));
  ASSERT_TRUE(Message()->JetStreamPublish(std::string(kSubjRaw), "not json"));
  for (int i = 0; i < 20; ++i) {
    Write("f" + std::to_string(i));
    Publish(Ev(kActCreate, "f" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return Count() == 20; })) << Count();
  Probe p(nats_->url());
  ASSERT_TRUE(Eventually([&] {
    auto ci = p.Consumer("rawFileEventConsumer");
    return ci && ci->num_ack_pending == 0 && ci->num_pending == 0;
  }));
}

TEST_F(PipelineTest, AnEventThatKeepsFailingIsRepairedFromDisk) {
  Start(Deps(true));
  // A rename whose source row never comes: retried, then rebuilt from the disk.
  Write("renamed.txt");
  auto e = Ev(kActRename, "renamed.txt");
  e.srcParentIno = root_ino_;
  e.srcName = "never-seen.txt";
  e.fullPath.clear();
  Publish(e);
  ASSERT_TRUE(Eventually([&] { return RowAt("/renamed.txt"); })) << "not repaired";
  // Five attempts: the first and four redeliveries. The last one is counted once the
  // repair has written its row, so the count is awaited too.
  EXPECT_TRUE(Eventually([&] { return h_->RawHandled() >= 5u; })) << h_->RawHandled();
}

TEST_F(PipelineTest, NatsRestartMidStreamLosesNoEventAndLoopsDoNotSpin) {
  Start(Deps(true));
  for (int i = 0; i < 10; ++i) {
    Write("a" + std::to_string(i));
    Publish(Ev(kActCreate, "a" + std::to_string(i)));
  }
  nats_->Stop();
  uint64_t before = h_->PullErrors();
  std::this_thread::sleep_for(1500ms);
  // Failed pulls back off (100 ms doubling): a handful, not a spin.
  EXPECT_LT(h_->PullErrors() - before, 20u);
  ASSERT_TRUE(nats_->Start());
  ASSERT_TRUE(Eventually([&] { return Message()->JetStreamPublish("task.probe-none", "{}").has_value() || true; }));
  for (int i = 0; i < 10; ++i) {
    Write("b" + std::to_string(i));
    auto ev = Ev(kActCreate, "b" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return Message()->JetStreamPublish(std::string(kSubjRaw), ev.ToJSON()).has_value(); }));
  }
  ASSERT_TRUE(Eventually([&] { return Count() == 20; }, 30s)) << Count();
}

TEST_F(PipelineTest, ServiceRestartDuringADelayedRetryLosesNothing) {
  auto d = Deps(true);
  d.opts.retry_unit = 1s;
  Start(d);
  Write("x.txt");
  auto create = Ev(kActCreate, "x.txt");
  fs::rename(space_ / "x.txt", space_ / "y.txt");
  auto rename = Ev(kActRename, "y.txt");
  rename.srcParentIno = root_ino_;
  rename.srcName = "x.txt";
  Publish(rename);
  // The rename fails (no source row) and waits in the stream for its next delivery.
  ASSERT_TRUE(Eventually([&] { return h_->RawHandled() >= 1; }));
  (void)h_->Destroy();
  h_.reset();
  ASSERT_TRUE(Start(Deps(true))->RawFileEventHandle(create));
  ASSERT_TRUE(Eventually([&] { return RowAt("/y.txt"); }, 15s));
  EXPECT_FALSE(RowAt("/x.txt"));
}

TEST_F(PipelineTest, WatchersGetTheirChangeTypes) {
  Start(Deps(true));
  Probe p(nats_->url());
  p.Listen(std::string(kSubjDirWatch));
  h_->AddDirWatcher(ugn_, "", "/photos");
  h_->AddDirWatcher(ugn_, "", "/photos/2024");  // inside the first: never chosen
  h_->AddDirWatcher(ugn_, "", "/docs");
  h_->AddDirWatcher(ugn_, "", "/gone");
  h_->RemoveDirWatcher(ugn_, "", "/gone");
  h_->RemoveDirWatcher(ugn_, "", "/never-added");
  struct Want {
    std::string watch;
    int change;
    std::string src, full;
  };
  struct Case {
    std::string name;
    int action;
    int type;
    std::string src, full;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"folder created", kActCreate, 2, "", "/photos/new", {{"/photos", 1, "", "/photos/new"}}},
      {"file created", kActCreate, 1, "", "/photos/a.jpg", {}},
      {"file written", kActWriteFinished, 1, "", "/photos/2024/a.jpg", {{"/photos", 2, "", "/photos/2024/a.jpg"}}},
      {"deleted", kActUnlink, 1, "", "/docs/x", {{"/docs", 3, "", "/docs/x"}}},
      {"renamed within", kActRename, 1, "/docs/x", "/docs/sub/y", {{"/docs", 6, "/docs/x", "/docs/sub/y"}}},
      {"moved across", kActRename, 1, "/photos/a", "/docs/a", {{"/photos", 4, "", "/photos/a"}, {"/docs", 5, "", "/docs/a"}}},
      {"moved out", kActRename, 1, "/docs/a", "/elsewhere/a", {{"/docs", 4, "", "/docs/a"}}},
      {"moved in", kActRename, 1, "/elsewhere/a", "/docs/a", {{"/docs", 5, "", "/docs/a"}}},
      {"subtree", kActSubtreeRename, 2, "/docs/a", "/docs/b", {}},
      {"removed watcher", kActUnlink, 1, "", "/gone/x", {}},
      {"look-alike", kActUnlink, 1, "", "/photosx/y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.Clear();
    RawFileEvent e;
    e.ugn = ugn_;
    e.action = c.action;
    e.fileType = c.type;
    e.inode = 77;
    e.srcFullPath = c.src;
    e.fullPath = c.full;
    h_->DetectWatchDirChange(e);
    // A marker event on a watched folder closes the case.
    RawFileEvent marker = e;
    marker.action = kActUnlink;
    marker.fullPath = "/docs/marker";
    marker.srcFullPath.clear();
    std::this_thread::sleep_for(100ms);
    h_->DetectWatchDirChange(marker);
    ASSERT_TRUE(Eventually([&] {
      for (auto& g : p.Got())
        if (g.value("fullPath", "") == "/docs/marker") return true;
      return false;
    }));
    std::multiset<std::string> got, want;
    for (auto& g : p.Got()) {
      if (g.value("fullPath", "") == "/docs/marker") continue;
      got.insert(fmt::format("{} {} {} {} {}", g.value("watchDir", ""), g.value("changeType", 0),
                             g.value("srcFullPath", ""), g.value("fullPath", ""), g.value("inode", 0)));
    }
    for (auto& w : c.want) want.insert(fmt::format("{} {} {} {} {}", w.watch, w.change, w.src, w.full, 77));
    EXPECT_EQ(got, want);
  }
}

TEST_F(PipelineTest, FolderNoticesAreDebounced) {
  Start(Deps(false));
  const osentity::UserGroupNamespace space{.Username = "alice", .GroupName = "", .Namespace = "main"};
  for (int i = 0; i < 10; ++i) h_->TriggerRefreshTimer(space, "syspool", {"/docs"});
  // One at once, one at the first tick; none after the quiet time.
  ASSERT_TRUE(Eventually([&] { return notify_->Count("server_meta_status") >= 2; }, 5s));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(notify_->Count("server_meta_status"), 2u);
  auto all = notify_->All();
  EXPECT_EQ(all[0].first, space);
  EXPECT_EQ(all[0].second.Payload.value("pufi", ""), "/ufi/pool-raw/syspool/docs");
  EXPECT_GT(all[0].second.Payload.value("time", int64_t{0}), 0);
  EXPECT_FALSE(all[0].second.Persist);
  // After the debounce has ended a change starts a new one, announced at once.
  h_->TriggerRefreshTimer(space, "syspool", {"/docs", "", "/other"});
  ASSERT_TRUE(Eventually([&] { return notify_->Count("server_meta_status") == 4; }, 5s));
}

}  // namespace
}  // namespace tvl::fsevent::testing
