// The shared fixture of the file-event tests: one real PostgreSQL behind PgBouncer
// with the space schema of alice/main, one real nats-server with JetStream (its own
// free port and store), the message handler connected to it, and the space folder of
// the system pool under a sandbox root.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/db/handle.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/osentity/notify.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/fsevent/edge_row.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"
#include "os/internal/osservice/fsevent/restore.h"
#include "os/internal/osservice/message/message_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::fsevent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) until pred holds, polling.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The steady clock keeps the bound right when the system's wall clock is changed during the
  // wait.
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still evaluates pred once.
  return pred();
}

// The notices pushed to spaces.
class RecordingNotify : public osservice::fakes::FakeNotification {
 public:
  RecordingNotify() : FakeNotification("notification", std::make_shared<osservice::fakes::Journal>()) {}
  Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) override {
    std::lock_guard l(mu_);
    got_.push_back({ugn, n});
    return Ok();
  }
  // Returns a copy taken under the lock, so a test can walk it while further notices are being
  // recorded.
  std::vector<std::pair<osentity::UserGroupNamespace, osentity::CommonNotify>> All() {
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Count(const std::string& event) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& g : got_) n += g.second.EventName == event;
    return n;
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<osentity::UserGroupNamespace, osentity::CommonNotify>> got_;
};

// App file events handed on.
class AppEvents {
 public:
  // The handler's app_events callback ends here. Events can arrive after the call that caused them
  // has returned, so tests poll All() for them.
  void Push(osentity::FileEvent e) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(e));
  }
  std::vector<osentity::FileEvent> All() {
    std::lock_guard l(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<osentity::FileEvent> got_;
};

// The sandbox root, database and nats-server are static and live for a whole suite, because
// starting them is slow. The handlers, recorders and space folder belong to one test: SetUp
// empties what the shared servers kept, and TearDown ends the handlers.
class PipelineFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-fse-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    auto s = osservice::testing::SandboxPgSettings(root_);
    rdb_ = std::make_shared<osservice::PostgresqlHandler>(nullptr, nullptr, s);
    // A failed start is kept in error_ and reported by the assertion in SetUp, so every test of
    // the suite fails with the reason. After the early return nats_ is still null; SetUp stops
    // before DropStream would use it.
    if (auto st = rdb_->CheckServerStateAndConnect(); !st) {
      error_ = st.error().msg;
      return;
    }
    if (auto m = rdb_->MigrateUserSchema(ugn_, ""); !m) error_ = m.error().msg;
    nats_ = std::make_unique<natsasync::testing::NatsServer>();
    if (!nats_->Start()) error_ = "nats-server did not start";
  }
  static void TearDownTestSuite() {
    if (rdb_) {
      (void)rdb_->Destroy();
      rdb_->StopServer();
    }
    rdb_.reset();
    nats_.reset();
    scoped_root_.reset();
    std::error_code ec;
    // The overload with an error code does not throw when something cannot be removed.
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    space_ = fs::path(root_) / "home/alice/main/syspool";
    fs::remove_all(space_);
    fs::create_directories(space_);
    DropStream();
    // The database outlives the test, so rows written by the previous one have to go.
    Exec("DELETE FROM tarve_meta_edge");
    Exec("DELETE FROM tarve_meta_node");
    // Read only after the folder was made again: its inode can differ from test to test, and Ino
    // gives 0 for a missing folder.
    root_ino_ = Ino("");
  }
  void TearDown() override {
    // The file-event handler goes before the message handler whose connection it uses.
    if (h_) (void)h_->Destroy();
    h_.reset();
    if (msg_) (void)msg_->Destroy();
    msg_.reset();
  }

  // Each test starts with no task stream (and so no deliveries left by another test).
  static void DropStream() {
    // The result is dropped because the stream need not exist, as before a suite's first test.
    auto js = ProbeJetStream();
    if (js) (void)js->DeleteStream(std::string(kTaskStream));
  }
  // A JetStream context on a connection of the test's own, for looking at the
  // server's state apart from the handlers'.
  static Result<natsasync::JetStream> ProbeJetStream() {
    auto nc = natsasync::Dial(nats_->url(), std::chrono::seconds(5));
    if (!nc) return std::unexpected(nc.error());
    return nc->JetStream();
  }

  // A connected message handler.
  std::shared_ptr<osservice::MessageHandler> Message() {
    // Made on first use and then shared, so a test that asks twice, once for the monitor and once
    // through Deps, gets the same connection.
    if (!msg_) {
      osservice::MessageHandler::Options o;
      o.url = nats_->url();
      o.ready_deadline = 10s;
      // Answers every command with "running", so no real service manager is asked.
      o.systemctl = [](const std::vector<std::string>&) -> Result<std::string> { return std::string("running"); };
      msg_ = std::make_shared<osservice::MessageHandler>(o);
      EXPECT_TRUE(msg_->Init());
    }
    return msg_;
  }

  // Short intervals keep the tests quick; a caller may change them before Start. Without NATS the
  // message handler stays unset, and tests apply events directly through RawFileEventHandle.
  FSEventDeps Deps(bool with_nats) {
    FSEventDeps d;
    d.rdb = rdb_;
    d.notify = notify_;
    if (with_nats) d.message = Message();
    d.app_events = [this](const osentity::FileEvent& e) { apps_.Push(e); };
    d.opts.retry_unit = 50ms;
    d.opts.pull_wait = 1s;
    d.opts.refresh_tick = 100ms;
    d.opts.refresh_quiet = 400ms;
    return d;
  }
  std::shared_ptr<FSEventHandler> Start(FSEventDeps d) {
    h_ = std::make_shared<FSEventHandler>(std::move(d));
    EXPECT_TRUE(h_->Init());
    return h_;
  }

  // The assertion needs a void function and leaves only this one: on failure the test is marked
  // failed but its next statement still runs.
  static void Exec(const std::string& sql, const db::Params& p = {}) {
    auto st = rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql, p);
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().msg;
  }
  // The rows of the edge table by full path.
  std::map<std::string, EdgeRow> Rows() {
    std::map<std::string, EdgeRow> out;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Query(fmt::format("SELECT {} FROM tarve_meta_edge ORDER BY id", kEdgeColumns));
      if (!r) return std::unexpected(r.error());
      for (int i = 0; i < r->Size(); ++i) {
        auto e = ScanEdge(*r, i);
        // Were two rows to share a path, the one with the higher id would win, as the query sorts
        // by id.
        out[e.full_path] = e;
      }
      return Ok();
    });
    return out;
  }
  int64_t Count(const std::string& where = "true") {
    // Stays -1 when the query fails, so an expected count of 0 cannot match by accident.
    int64_t n = -1;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT count(*) FROM tarve_meta_edge WHERE " + where);
      if (r) n = r->Int(0, 0);
      return Ok();
    });
    return n;
  }
  uint64_t Ino(const std::string& rel) {
    struct stat st {};
    // lstat does not follow links, so a symlink gives its own inode and not its target's.
    if (::lstat((space_ / rel).c_str(), &st) < 0) return 0;
    return st.st_ino;
  }
  // A raw event of an entry on disk (parent and type from the disk).
  osservice::RawFileEvent Ev(int action, const std::string& rel) {
    osservice::RawFileEvent e;
    e.fsDev = 0xFFF00001u;
    e.ugn = ugn_;
    e.poolName = "";
    e.rootIno = root_ino_;
    e.action = action;
    e.sendTimes = 1;
    // Inode and type come from the disk now, so an unlink event has to be built before the entry
    // is removed; afterwards the inode would be 0.
    e.inode = Ino(rel);
    struct stat st {};
    if (::lstat((space_ / rel).c_str(), &st) == 0) e.fileType = TypeOfMode(st.st_mode);
    fs::path p(rel);
    std::string parent = p.parent_path().string();
    // For "docs/a.jpg" the parent is the inode of "docs" and the name "a.jpg"; for "a.txt" the
    // parent path is empty and the space folder's inode stands in.
    e.parentIno = parent.empty() ? root_ino_ : Ino(parent);
    e.name = p.filename().string();
    e.fullPath = "/" + rel;
    return e;
  }

  static inline std::string root_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline std::shared_ptr<osservice::PostgresqlHandler> rdb_;
  static inline std::unique_ptr<natsasync::testing::NatsServer> nats_;
  static inline std::string error_;
  static inline const osentity::UserGroupNamespace ugn_{.Username = "alice", .GroupName = "alice", .Namespace = "main"};

  fs::path space_;
  uint64_t root_ino_ = 0;
  // gtest makes a new fixture object for each test, so both recorders start empty.
  std::shared_ptr<RecordingNotify> notify_ = std::make_shared<RecordingNotify>();
  AppEvents apps_;
  std::shared_ptr<osservice::MessageHandler> msg_;
  std::shared_ptr<FSEventHandler> h_;
};

}  // namespace tvl::fsevent::testing
