// Raw events applied in runs (many rows a transaction): how a pull is split into runs,
// and what batching must not break on a real nats-server and PostgreSQL: a bad row
// among good ones, a replay of events already applied, and the order of changes of
// one path inside one pull. Also the monitor's batched publishing.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <mutex>

#include "os/internal/osservice/fsevent/tests/fixture.h"
#include "os/internal/osservice/vfs/stream_publisher.h"

namespace tvl::fsevent::testing {
namespace {

using osservice::RawFileEvent;

RawFileEvent Make(int action, uint64_t ino, uint64_t parent, const std::string& name, uint8_t type = 1) {
  RawFileEvent e;
  e.fsDev = 0xFFF00001u;
  e.ugn = {.Username = "alice", .GroupName = "alice", .Namespace = "main"};
  e.action = action;
  e.inode = ino;
  e.parentIno = parent;
  e.name = name;
  e.fileType = type;
  e.sendTimes = 1;
  return e;
}
RawFileEvent Ren(uint64_t ino, uint64_t from_parent, const std::string& from, uint64_t parent, const std::string& to) {
  RawFileEvent e = Make(kActRename, ino, parent, to);
  e.srcParentIno = from_parent;
  e.srcName = from;
  return e;
}

TEST(PlanRunsTest, SplitsWhereOrderOrKindMatters) {
  const uint64_t R = 2;  // a folder inode
  RawFileEvent other_space = Make(kActCreate, 20, R, "x");
  other_space.poolName = "tank";
  struct Case {
    const char* name;
    std::vector<RawFileEvent> evs;
    std::vector<std::vector<size_t>> want;
  };
  const Case cases[] = {
      {"independent creations form one run",
       {Make(kActCreate, 10, R, "a"), Make(kActCreate, 11, R, "b"), Make(kActCreate, 12, R, "c")},
       {{0, 1, 2}}},
      {"a rename of a file created in the same pull comes after it; other creations join the first run",
       {Make(kActCreate, 10, R, "a"), Ren(10, R, "a", R, "b"), Make(kActCreate, 11, R, "c")},
       {{0, 2}, {1}}},
      {"a folder is applied alone, and nothing after it moves before it",
       {Make(kActCreate, 10, R, "a"), Make(kActCreate, 30, R, "d", 2), Make(kActCreate, 11, 30, "b"),
        Make(kActCreate, 12, R, "c")},
       {{0}, {1}, {2, 3}}},
      {"a place used twice splits the run",
       {Make(kActCreate, 10, R, "a"), Make(kActCreate, 11, R, "b"), Make(kActUnlink, 10, R, "a"),
        Make(kActUnlink, 11, R, "b")},
       {{0, 1}, {2, 3}}},
      {"a rename onto the source of an earlier rename comes after it",
       {Ren(10, R, "a", R, "t"), Ren(11, R, "b", R, "a"), Ren(12, R, "c", R, "e")},
       {{0, 2}, {1}}},
      {"a create of a name freed by a removal in the same run is split off",
       {Make(kActUnlink, 10, R, "a"), Make(kActUnlink, 11, R, "b"), Make(kActCreate, 12, R, "a")},
       {{0, 1}, {2}}},
      {"each space has its runs", {Make(kActCreate, 10, R, "a"), other_space, Make(kActCreate, 11, R, "b")},
       {{0, 2}, {1}}},
      {"finished writes and renames of other files gather in two runs",
       {Make(kActWriteFinished, 10, 0, ""), Ren(11, R, "b", R, "b2"), Make(kActWriteFinished, 12, 0, ""),
        Ren(13, R, "c", R, "c2"), Ren(10, R, "a", R, "a2"), Make(kActWriteFinished, 11, 0, "")},
       {{0, 2}, {1, 3, 4}, {5}}},
      {"two finished writes of one file are split",
       {Make(kActWriteFinished, 10, 0, ""), Make(kActWriteFinished, 11, 0, ""), Make(kActWriteFinished, 10, 0, "")},
       {{0, 1}, {2}}},
      {"subtree renames stay alone",
       {Make(kActSubtreeRename, 30, R, "d", 2), Make(kActSubtreeRename, 31, R, "e", 2)},
       {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanRuns(c.evs), c.want);
  }
}

class BatchTest : public PipelineFixture {
 protected:
  // The raw loop waits (as while files are written) until Release.
  FSEventDeps HeldDeps() {
    auto d = Deps(true);
    d.writing_counter = [this] { return held_.load() ? int64_t(1) : int64_t(0); };
    d.wait_write_idle = [this](std::chrono::milliseconds) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !held_.load(); });
      return true;
    };
    return d;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void TearDown() override {
    Release();
    PipelineFixture::TearDown();
  }
  void Publish(const RawFileEvent& e) {
    ASSERT_TRUE(Message()->JetStreamPublish(std::string(kSubjRaw), e.ToJSON()));
  }
  RawFileEvent At(RawFileEvent e) {
    e.rootIno = root_ino_;
    if (e.parentIno == 0 && e.action != kActWriteFinished) e.parentIno = root_ino_;
    if (e.srcParentIno == 0 && e.action == kActRename) e.srcParentIno = root_ino_;
    e.fullPath = e.action == kActCreate ? "/" + e.name : "";
    return e;
  }
  // True once the raw consumer has nothing left to deliver or to settle.
  bool Drained() {
    auto js = ProbeJetStream();
    if (!js) return false;
    auto ci = js->GetConsumerInfo(std::string(kTaskStream), "rawFileEventConsumer");
    return ci && ci->num_ack_pending == 0 && ci->num_pending == 0;
  }
  // path -> inode of every row.
  std::map<std::string, uint64_t> Paths() {
    std::map<std::string, uint64_t> out;
    for (const auto& [p, r] : Rows()) out[p] = r.inode;
    return out;
  }

  std::atomic<bool> held_{true};
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(BatchTest, OneBadRowDoesNotLoseTheOthers) {
  Start(HeldDeps());
  ASSERT_TRUE(h_->StreamReady());
  // Enough events for a run applied in slices side by side: the slice with the bad
  // row falls back to one by one, the others stand.
  std::map<std::string, uint64_t> want;
  for (int i = 0; i < 400; ++i) {
    std::string name = fmt::format("f{}", i);
    uint64_t ino = 0;
    if (i == 170) {
      name = std::string(300, 'x');  // longer than a name may be: its row cannot be written
      ino = 9000170;
    } else {
      std::ofstream(space_ / name) << "x";
      ino = Ino(name);
      want["/" + name] = ino;
    }
    Publish(At(Make(kActCreate, ino, 0, name)));
  }
  Release();
  ASSERT_TRUE(Eventually([&] { return Drained() && Paths() == want; }, 30s)) << Count();
  EXPECT_EQ(Paths(), want);
}

TEST_F(BatchTest, AReplayOfAppliedEventsAddsNoRowAndNeedsNoRetry) {
  // Files on disk, so that renames and finished writes read real sizes.
  std::vector<RawFileEvent> creates, renames, writes;
  const int files = 300;  // runs long enough to go in slices
  for (int i = 0; i < files; ++i) {
    std::ofstream(space_ / fmt::format("r{}", i)) << "0123456789";
    uint64_t ino = Ino(fmt::format("r{}", i));
    creates.push_back(At(Make(kActCreate, ino, 0, fmt::format("f{}", i))));
    renames.push_back(At(Ren(ino, 0, fmt::format("f{}", i), 0, fmt::format("r{}", i))));
    writes.push_back(At(Make(kActWriteFinished, ino, 0, "")));
  }
  Start(HeldDeps());
  struct Step {
    const char* name;
    const std::vector<RawFileEvent>& evs;
    const char* settled;  // rows once the step is applied
  };
  const Step steps[] = {{"creations", creates, "name LIKE 'f%'"},
                        {"renames", renames, "name LIKE 'r%'"},
                        {"finished writes", writes, "name LIKE 'r%' AND length = 10"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    held_ = true;
    for (const auto& e : step.evs) Publish(e);
    Release();
    ASSERT_TRUE(Eventually([&] { return Drained() && Count(step.settled) == files; }, 30s)) << Count(step.settled);
    const auto rows = Rows();
    const size_t apps = apps_.All().size();
    const uint64_t handled = h_->RawHandled();
    // The same events again, as after a crash between the write and the acknowledgement.
    held_ = true;
    for (const auto& e : step.evs) Publish(e);
    Release();
    ASSERT_TRUE(Eventually([&] { return Drained() && h_->RawHandled() >= handled + step.evs.size(); }, 30s));
    auto again = Rows();
    EXPECT_EQ(again.size(), rows.size());
    for (const auto& [path, r] : rows) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(again.contains(path));
      EXPECT_EQ(again[path].id, r.id);
      EXPECT_EQ(again[path].inode, r.inode);
    }
    // Each replayed event settled at its first delivery: none waited for a retry.
    EXPECT_EQ(h_->RawHandled(), handled + step.evs.size());
    // A rename done already tells the apps nothing again.
    auto all = apps_.All();
    for (size_t i = apps; i < all.size(); ++i) EXPECT_NE(all[i].Action, kAppRename);
  }
}

TEST_F(BatchTest, ChangesOfOnePathInOnePullKeepTheirOrder) {
  Start(HeldDeps());
  const std::vector<RawFileEvent> evs = {
      // a: created, renamed to b, removed; a new a created.
      At(Make(kActCreate, 801, 0, "a")), At(Ren(801, 0, "a", 0, "b")), At(Make(kActUnlink, 801, 0, "b")),
      At(Make(kActCreate, 802, 0, "a")),
      // c: created and renamed to d, beside others.
      At(Make(kActCreate, 803, 0, "c")), At(Make(kActCreate, 804, 0, "x")), At(Ren(803, 0, "c", 0, "d")),
      // e: created, removed, created again with another inode.
      At(Make(kActCreate, 805, 0, "e")), At(Make(kActUnlink, 805, 0, "e")), At(Make(kActCreate, 806, 0, "e")),
      // g and h swap names through t.
      At(Make(kActCreate, 807, 0, "g")), At(Make(kActCreate, 808, 0, "h")), At(Ren(807, 0, "g", 0, "t")),
      At(Ren(808, 0, "h", 0, "g")), At(Ren(807, 0, "t", 0, "h")),
  };
  for (const auto& e : evs) Publish(e);
  const uint64_t before = h_->RawHandled();
  Release();
  const std::map<std::string, uint64_t> want = {{"/a", 802}, {"/d", 803}, {"/x", 804},
                                                {"/e", 806}, {"/g", 808}, {"/h", 807}};
  ASSERT_TRUE(Eventually([&] { return Drained() && Paths() == want; }, 30s));
  // In order, every event applied at its first delivery.
  EXPECT_EQ(h_->RawHandled() - before, evs.size());
}

TEST_F(BatchTest, FinishedWritesOfFilesMovedMeanwhileSettleWithoutRetry) {
  // Six files in two folders; two of them move on disk before their finished writes
  // are applied (their renames still to come).
  fs::create_directories(space_ / "dir");
  std::vector<RawFileEvent> creates, writes;
  for (const char* rel : {"a", "b", "c", "dir/d", "dir/e", "dir/f"}) {
    std::ofstream(space_ / rel) << "12345";
    fs::path p(rel);
    RawFileEvent e = At(Make(kActCreate, Ino(rel), 0, p.filename().string()));
    if (p.has_parent_path() && !p.parent_path().empty()) e.parentIno = Ino("dir");
    e.fullPath = "/" + std::string(rel);
    creates.push_back(e);
    writes.push_back(At(Make(kActWriteFinished, Ino(rel), 0, "")));
  }
  Start(HeldDeps());
  Publish(At(Make(kActCreate, Ino("dir"), 0, "dir", 2)));
  for (const auto& e : creates) Publish(e);
  Release();
  ASSERT_TRUE(Eventually([&] { return Drained() && Count("type = 1") == 6; }, 30s));
  for (const char* rel : {"a", "c", "dir/e"}) std::ofstream(space_ / rel) << "1234567890";
  fs::rename(space_ / "b", space_ / "b2");
  fs::rename(space_ / "dir/f", space_ / "dir/f2");
  const uint64_t before = h_->RawHandled();
  held_ = true;
  for (const auto& e : writes) Publish(e);
  Release();
  ASSERT_TRUE(Eventually([&] { return Drained() && h_->RawHandled() >= before + writes.size(); }, 30s));
  // The files still in place have their new size; the moved ones wait for their
  // renames; nothing waited for a retry.
  auto rows = Rows();
  EXPECT_EQ(rows["/a"].length, 10);
  EXPECT_EQ(rows["/c"].length, 10);
  EXPECT_EQ(rows["/dir/e"].length, 10);
  EXPECT_EQ(rows["/dir/d"].length, 5);
  EXPECT_TRUE(rows.contains("/b"));
  EXPECT_EQ(h_->RawHandled() - before, writes.size());
}

TEST_F(BatchTest, BatchedPublishesLoseNothingAcrossANatsRestart) {
  Start(Deps(true));  // the stream
  // A consumer of the probe subject first: the stream keeps what some consumer wants.
  auto js = ProbeJetStream();
  ASSERT_TRUE(js) << js.error().msg;
  const std::string stream(kTaskStream);
  ASSERT_TRUE(js->AddConsumer(stream, {.durable = "batchProbe", .filter_subject = "task.batch-probe"}));
  auto sub = js->PullSubscribe(stream, "batchProbe", "task.batch-probe");
  ASSERT_TRUE(sub) << sub.error().msg;

  vfs::StreamPublisher pub([this] { return Message()->GetNatsConn(); }, 2s);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(pub.Publish("task.batch-probe", fmt::format("{}", i)));
  ASSERT_TRUE(pub.Flush());
  nats_->Stop();
  // Published while the server is away: kept (or buffered by the client), none lost.
  for (int i = 300; i < 400; ++i) (void)pub.Publish("task.batch-probe", fmt::format("{}", i));
  (void)pub.Flush();
  ASSERT_TRUE(nats_->Start());
  ASSERT_TRUE(Eventually([&] { return pub.Flush().has_value(); }, 30s)) << pub.Kept();
  // The stream holds every number (some perhaps twice).
  std::set<int> got;
  for (int round = 0; round < 50 && got.size() < 400; ++round) {
    auto msgs = sub->Fetch({.batch = 500, .wait = 1s});
    if (!msgs) continue;
    for (auto& m : *msgs) {
      got.insert(std::stoi(std::string(m.Data())));
      (void)m.Ack();
    }
  }
  EXPECT_EQ(got.size(), 400u);
}

TEST_F(BatchTest, APublishTheServerRefusesIsKeptUntilAFlushGetsItStored) {
  Start(Deps(true));
  vfs::StreamPublisher pub([this] { return Message()->GetNatsConn(); }, 2s);
  // No stream takes the subject yet: the server refuses the message after the publish.
  ASSERT_TRUE(pub.Publish("held.back", "1"));
  auto st = pub.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "stream publish: 1 messages waiting to be sent again");
  EXPECT_EQ(pub.Kept(), 1u);
  auto js = ProbeJetStream();
  ASSERT_TRUE(js) << js.error().msg;
  ASSERT_TRUE(js->EnsureStream({.name = "HELD", .subjects = {"held.>"}}, 5s));
  ASSERT_TRUE(pub.Flush());
  EXPECT_EQ(pub.Kept(), 0u);
  auto si = js->GetStreamInfo("HELD");
  ASSERT_TRUE(si) << si.error().msg;
  EXPECT_EQ(si->msgs, 1u);
  ASSERT_TRUE(js->DeleteStream("HELD"));
}

}  // namespace
}  // namespace tvl::fsevent::testing
