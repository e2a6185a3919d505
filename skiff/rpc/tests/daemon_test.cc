// The client against the real download daemon: calls and their errors, downloads from
// a loopback file server with their notifications, two transports, time-outs and the
// reconnection after a restart of the daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log/testing/capture.h"
#include "common/sutils/testing/files.h"
#include "common/sutils/testing/wait.h"
#include "skiff/rpc/rpc.h"
#include "skiff/rpc/testing/aria2d.h"

namespace tvl::skiff::rpc {
namespace {

using json = nlohmann::json;
using sutils::testing::WaitUntil;
using testing::Aria2Daemon;
using testing::FileServer;
namespace fs = std::filesystem;

// The daemon is started with this secret and the clients present it, so both sides must take it
// from here; the last test searches the captured log for the same text.
constexpr char kSecret[] = "4fb7e4cceea4d715ea76";

// Records each notification as "kind:gid". The client's reader thread writes while the test thread
// polls, so both sides take mu_. Nothing is ever cleared: once Saw is true for a pair it stays
// true, and a test that needs a second event of the same kind and gid cannot tell it from the
// first.
class Events final : public Notifier {
 public:
  void OnBtDownloadComplete(const std::vector<Event>& e) override { Add("bt", e); }
  void OnDownloadComplete(const std::vector<Event>& e) override { Add("complete", e); }
  void OnDownloadError(const std::vector<Event>& e) override { Add("error", e); }
  void OnDownloadPause(const std::vector<Event>& e) override { Add("pause", e); }
  void OnDownloadStart(const std::vector<Event>& e) override { Add("start", e); }
  void OnDownloadStop(const std::vector<Event>& e) override { Add("stop", e); }
  bool Saw(const std::string& what, const std::string& gid) {
    std::lock_guard lk(mu_);
    for (const auto& s : seen_)
      if (s == what + ":" + gid) return true;
    return false;
  }

 private:
  // Holds the lock over the whole batch, so Saw finds either none or all of the events of one
  // notification.
  void Add(const std::string& what, const std::vector<Event>& e) {
    std::lock_guard lk(mu_);
    for (const auto& ev : e) seen_.push_back(what + ":" + ev.Gid);
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ empty and daemon_ null, and gtest still calls TearDown, which has to cope
    // with both.
    if (!testing::Aria2Installed()) GTEST_SKIP() << "aria2c is not installed (scripts/packages/sim.txt)";
    std::string tmpl = (fs::temp_directory_path() / "skiffrpc-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, which is why the string is mutable and dir_ is
    // set only after the call succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    daemon_ = Aria2Daemon::Start(dir_, kSecret);
    ASSERT_TRUE(daemon_) << sutils::testing::ReadAll(dir_ + "/aria2.log");
    ASSERT_TRUE(files_.ok());
  }
  void TearDown() override {
    // The daemon has to end before its directory goes, because it saves its session there every
    // second.
    daemon_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Gives nullptr after a non-fatal failure, since ASSERT cannot be used in a function that
  // returns a value. Callers must therefore assert the pointer before they use it.
  std::unique_ptr<Client> Connect(std::chrono::milliseconds timeout = std::chrono::seconds(3), Options o = {}) {
    auto c = New(daemon_->WsURL(), kSecret, timeout, &events_, std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().msg);
    return c ? std::move(*c) : nullptr;
  }
  std::string Tmp(const std::string& name) {
    fs::create_directories(dir_ + "/" + name);
    return dir_ + "/" + name;
  }

  std::string dir_;
  std::unique_ptr<Aria2Daemon> daemon_;
  FileServer files_;
  // The notifier must outlive the client. Tests keep their client in a local variable, so it is
  // gone before this member is.
  Events events_;
};

TEST_F(DaemonTest, CallsReachTheDaemonWithTheTokenAndItsErrorsComeBackAsTheirMessage) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto v = c->GetVersion();
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_FALSE(v->Version.empty());
  EXPECT_NE(std::find(v->Features.begin(), v->Features.end(), "BitTorrent"), v->Features.end());
  auto m = c->ListMethods();
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_NE(std::find(m->begin(), m->end(), "aria2.addUri"), m->end());
  // The entries of a multicall carry the token in their own parameters, written here by the test
  // as "token:" plus the secret.
  auto mc = c->Multicall({{"aria2.getVersion", {json(std::string("token:") + kSecret)}},
                          {"aria2.getGlobalStat", {json(std::string("token:") + kSecret)}}});
  ASSERT_TRUE(mc) << mc.error().msg;
  EXPECT_EQ(mc->size(), 2u);
  auto st = c->TellStatus("00000000000000ff");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "GID 00000000000000ff is not found");
  auto g = c->GetGlobalStat();
  ASSERT_TRUE(g) << g.error().msg;
  EXPECT_EQ(g->NumActive, "0");
  // A wrong token is refused by the daemon.
  auto bad = New(daemon_->WsURL(), "0000000000", std::chrono::seconds(3), nullptr);
  // Connecting succeeds even with a wrong token; the refusal comes only as the error of the first
  // call.
  ASSERT_TRUE(bad);
  auto u = (*bad)->GetVersion();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "Unauthorized");
}

TEST_F(DaemonTest, ADownloadRunsToItsEndWithStartAndCompleteNotifications) {
  const std::string body(300000, 'q');
  files_.Put("/big.bin", body);
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string out = Tmp("out");
  auto gid = c->AddURI({files_.URL("/big.bin")}, {Option{{"dir", out}}});
  ASSERT_TRUE(gid) << gid.error().msg;
  EXPECT_EQ(gid->size(), 16u);
  ASSERT_TRUE(WaitUntil([&] { return events_.Saw("complete", *gid); }));
  // No waiting is needed here: notifications are handled in their order of arrival, and the start
  // comes before the completion already seen.
  EXPECT_TRUE(events_.Saw("start", *gid));
  auto st = c->TellStatus(*gid, {"gid", "status", "dir", "files"});
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(st->Status, "complete");
  EXPECT_EQ(st->Dir, out);
  EXPECT_TRUE(st->TotalLength.empty());  // not asked for
  ASSERT_EQ(st->Files.size(), 1u);
  EXPECT_EQ(st->Files[0].Path, out + "/big.bin");
  EXPECT_EQ(sutils::testing::ReadAll(out + "/big.bin"), body);
  auto stopped = c->TellStopped(0, 1000, {"gid", "status"});
  ASSERT_TRUE(stopped);
  // Each test has a daemon and session of its own, so the list holds just this one download.
  ASSERT_EQ(stopped->size(), 1u);
  EXPECT_EQ((*stopped)[0].Gid, *gid);
  EXPECT_TRUE(c->RemoveDownloadResult(*gid));
  EXPECT_TRUE(c->TellStopped(0, 1000)->empty());
}

TEST_F(DaemonTest, PauseResumeAndRemoveOfASlowDownloadNotifyTheirGid) {
  files_.Put("/slow.bin", std::string(2 << 20, 's'));
  // 2 << 20 is 2097152 bytes, or 128 pieces of 16 KiB. With 20 ms after each, one connection needs
  // at least 2.56 s, which leaves time to pause the download while it is still active.
  files_.SetDelay(std::chrono::milliseconds(20));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto gid = c->AddURI({files_.URL("/slow.bin")}, {Option{{"dir", Tmp("slow")}}});
  ASSERT_TRUE(gid) << gid.error().msg;
  ASSERT_TRUE(WaitUntil([&] { return events_.Saw("start", *gid); }));
  auto active = c->TellActive({"gid"});
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  ASSERT_TRUE(c->ForcePause(*gid));
  ASSERT_TRUE(WaitUntil([&] { return events_.Saw("pause", *gid); }));
  // The daemon lists a paused download among the waiting ones, not the active ones.
  auto waiting = c->TellWaiting(0, 1000, {"gid", "status"});
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].Status, "paused");
  ASSERT_TRUE(c->Unpause(*gid));
  // Unpause only queues the download again, so its status is polled until the daemon has made it
  // active.
  ASSERT_TRUE(WaitUntil([&] {
    auto s = c->TellStatus(*gid, {"status"});
    return s && s->Status == "active";
  }));
  ASSERT_TRUE(c->ForceRemove(*gid));
  ASSERT_TRUE(WaitUntil([&] { return events_.Saw("stop", *gid); }));
}

TEST_F(DaemonTest, AFailedDownloadNotifiesItsError) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // The path was never Put, so the file server answers 404.
  auto gid = c->AddURI({files_.URL("/missing.bin")}, {Option{{"dir", Tmp("miss")}, {"max-tries", "1"}}});
  ASSERT_TRUE(gid) << gid.error().msg;
  ASSERT_TRUE(WaitUntil([&] { return events_.Saw("error", *gid); }));
  auto st = c->TellStatus(*gid, {"status", "errorCode"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "error");
  EXPECT_EQ(st->ErrorCode, "3");  // resource not found
}

TEST_F(DaemonTest, TwoCallsAtOnceEachGetTheirOwnReply) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  // Each thread waits for its reply before it calls again, so at most 8 requests are under way,
  // below the 16 the send queue holds.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Every call asks for a different gid: t = 2, i = 3 gives 2004, or 00000000000007d4. The
        // daemon repeats the gid in its error, so a reply handed to the wrong caller shows up as a
        // wrong text.
        const std::string gid = fmt::format("{:016x}", t * 1000 + i + 1);
        auto st = c->TellStatus(gid);
        // A found download counts as wrong too, and the test order matters: error() is read only
        // when the call failed.
        if (st || st.error().msg != "GID " + gid + " is not found") ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DaemonTest, ACallWithoutReplyEndsWithTheTimeOut) {
  auto c = Connect(std::chrono::milliseconds(300));
  ASSERT_TRUE(c);
  // A stopped process keeps its sockets open, so the client still counts as connected and the
  // request goes out. The call can then end only by its time-out, not with the "not connected"
  // error.
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto v = c->GetVersion();
  auto took = std::chrono::steady_clock::now() - t0;
  ::kill(daemon_->pid(), SIGCONT);
  // Checked only after SIGCONT, so a failed assertion does not leave the daemon stopped.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, kErrDeadline);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The daemon answers again; the late reply of the timed-out call finds nobody.
  ASSERT_TRUE(WaitUntil([&] { return c->GetVersion().has_value(); }));
}

TEST_F(DaemonTest, AfterARestartCallsFailAtOnceUntilTheClientIsConnectedAgain) {
  std::atomic<int> reconnects{0};
  Options o;
  // Runs on the reader thread, hence the atomic, which is declared before the client so that it
  // outlives it. The first connection does not count, only a return after a break.
  o.on_reconnect = [&] { ++reconnects; };
  o.retry_first = std::chrono::milliseconds(50);
  o.retry_max = std::chrono::milliseconds(200);
  auto c = Connect(std::chrono::seconds(3), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->GetVersion());
  daemon_->Stop();
  // The client notices the break on its own thread, a little after Stop returns; the exact error
  // below is certain only from then on.
  ASSERT_TRUE(WaitUntil([&] { return !c->Connected(); }));
  for (int i = 0; i < 20; ++i) {  // more than the send queue holds, none waits
    auto t0 = std::chrono::steady_clock::now();
    auto v = c->GetVersion();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().msg, kErrNotConnected);
    // Far below the 3 s time-out, so a call that waited for a reply would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  // The same port is used again, so the URL the client keeps dialling still fits.
  ASSERT_TRUE(daemon_->Restart());
  ASSERT_TRUE(WaitUntil([&] { return c->Connected(); }));
  EXPECT_EQ(reconnects.load(), 1);
  auto v = c->GetVersion();
  ASSERT_TRUE(v) << v.error().msg;
  // Notifications come on the new connection.
  files_.Put("/after.bin", "after");
  auto gid = c->AddURI({files_.URL("/after.bin")}, {Option{{"dir", Tmp("after")}}});
  ASSERT_TRUE(gid);
  EXPECT_TRUE(WaitUntil([&] { return events_.Saw("complete", *gid); }));
}

TEST_F(DaemonTest, TheHttpCallerCallsOverOneConnectionAndStillHearsNotifications) {
  // Passing a notifier makes New open a websocket beside the HTTP caller; the completion awaited
  // below arrives over it.
  auto c = New(daemon_->HttpURL(), kSecret, std::chrono::seconds(3), &events_);
  ASSERT_TRUE(c) << c.error().msg;
  auto v = (*c)->GetVersion();
  ASSERT_TRUE(v) << v.error().msg;
  auto st = (*c)->TellStatus("00000000000000fe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "GID 00000000000000fe is not found");
  files_.Put("/h.bin", "hello");
  auto gid = (*c)->AddURI({files_.URL("/h.bin")}, {Option{{"dir", Tmp("h")}}});
  ASSERT_TRUE(gid) << gid.error().msg;
  EXPECT_TRUE(WaitUntil([&] { return events_.Saw("complete", *gid); }));
  EXPECT_TRUE((*c)->Close());
}

TEST_F(DaemonTest, TorrentAndMetalinkFilesThatCannotBeReadSendNothing) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // dir_ is fresh, so neither file exists and both calls must fail on reading.
  EXPECT_FALSE(c->AddTorrent(dir_ + "/none.torrent"));
  EXPECT_FALSE(c->AddMetalink(dir_ + "/none.metalink"));
  // A torrent the daemon cannot read is its error.
  auto t = c->AddTorrent2("not bencode");
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().msg.empty());
}

TEST_F(DaemonTest, TheSecretNeverReachesTheLog) {
  // Set up before the client, so that its connecting is captured as well.
  log::testing::LogCapture cap;
  {
    auto c = Connect(std::chrono::seconds(1));
    ASSERT_TRUE(c);
    (void)c->GetVersion();
    // Takes the client through a lost connection and a call after it, so the messages of those
    // paths are searched too. The block ends the client before the text is read.
    daemon_->Stop();
    (void)c->GetVersion();
  }
  EXPECT_EQ(cap.Text().find(kSecret), std::string::npos) << cap.Text();
}

}  // namespace
}  // namespace tvl::skiff::rpc
