/*
 * Tests the storage pool handler from start-up to export, first with scripted pool states and then
 * with whole pools on the simulated appliance. Bench supplies the dependencies and records what
 * the handler does to the mode, the database, the LED and the notices; SimRoot provides the
 * temporary root below which the commands work. The PoolLife fixture joins the two with a disk
 * handler and asks for live pool states, and PoolDevices adds helpers for pulling, inserting and
 * naming disks. Tests build a new handler over the same Bench to stand for a restart, since the
 * records outlive the handler.
 */
#include "os/internal/osservice/storage/pool_handler.h"
#include "os/internal/pkg/poolrelease/pool_release.h"
#include "os/internal/pkg/utils/restart.h"

#include <memory>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"
#include "common/sutils/root.h"

namespace tvl::osservice::storage {
namespace {

using osentity::BlockDevice;
using osentity::CreateStoragePoolParam;
using osentity::StoragePoolDO;

// Store with a lock, because the handler also works from a follower thread. `fail_reads` affects
// ReadGroup alone, so writes still succeed while the records cannot be read.
class MemStore : public PoolStore {
 public:
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& g) override {
    std::lock_guard l(mu);
    if (fail_reads) return Err("database is locked");
    return groups[g];
  }
  Status Set(const std::string& g, const std::string& k, const nlohmann::json& v) override {
    std::lock_guard l(mu);
    groups[g][k] = v;
    return Ok();
  }
  Status Del(const std::string& g, const std::string& k) override {
    std::lock_guard l(mu);
    groups[g].erase(k);
    return Ok();
  }
  // Writes a pool's data and config records without creating a pool, so the entry has no members
  // and no state. It takes no lock; the tests call it before they build the handler.
  void AddPool(const std::string& name) {
    StoragePoolDO p;
    p.PoolName = name;
    p.PoolLabel = name;
    p.FS = "zfs";
    groups["pool-data"][name] = jsonrec::ToJson(p);
    groups["pool-config"][name] = nlohmann::json{{"fs", "zfs"}, {"version", 1}};
  }
  std::mutex mu;
  bool fail_reads = false;
  std::map<std::string, std::map<std::string, nlohmann::json>> groups;
};

// Counts connects and stops. The counters are atomic so that a test can read them whichever thread
// the handler calls from.
class RecordingRDB : public fakes::FakeRDB {
 public:
  RecordingRDB() : FakeRDB("rdb", std::make_shared<fakes::Journal>()) {}
  Status CheckServerStateAndConnect() override {
    connects++;
    return Ok();
  }
  void StopServer() override { stops++; }
  std::atomic<int> connects{0};
  std::atomic<int> stops{0};
};

// Keeps "kind/action" for each registration and drops the callback, so no udev event reaches the
// handler by itself. Tests call MonitorDiskRemoved and MonitorDiskReinserted directly instead.
class RecordingSystem : public fakes::FakeSystem {
 public:
  RecordingSystem() : FakeSystem("system", std::make_shared<fakes::Journal>()) {}
  void UdevRegister(const std::string& kind, const std::string& action, std::function<void(const std::string&)>) override {
    std::lock_guard l(mu);
    registered.push_back(kind + "/" + action);
  }
  std::vector<std::string> Registered() {
    std::lock_guard l(mu);
    return registered;
  }
  std::mutex mu;
  std::vector<std::string> registered;
};

// Collects notices under a lock. Sent returns a copy, so a test can walk the list while the
// follower thread adds to it.
class RecordingNotification : public fakes::FakeNotification {
 public:
  RecordingNotification() : FakeNotification("notification", std::make_shared<fakes::Journal>()) {}
  Status PublishToAll(const osentity::CommonNotify& n) override {
    std::lock_guard l(mu);
    sent.push_back(n);
    return Ok();
  }
  std::vector<osentity::CommonNotify> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<osentity::CommonNotify> sent;
};

// A sandbox root with the virtual appliance, restored afterwards.
class SimRoot {
 public:
  // The checks use EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor. A
  // failed init therefore marks the test as failed but lets it run on.
  SimRoot() {
    char tmpl[] = "/tmp/tvl-poolh-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    EXPECT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  }
  // The appliance is stopped while the root override still holds, then the tree is removed, and
  // the override goes last.
  ~SimRoot() {
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    scoped_root_.reset();
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
};

// The handler over an in-memory store with the mode, restarts, database, udev
// registrations and notices recorded. The event stream is a blocking stand-in unless
// a test gives its own.
struct Bench {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<RecordingRDB> rdb = std::make_shared<RecordingRDB>();
  std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
  std::shared_ptr<RecordingNotification> notes = std::make_shared<RecordingNotification>();
  std::atomic<osconst::Mode> mode{osconst::kModeNormal};
  std::atomic<int> restarts{0};
  std::atomic<int> follows{0};
  std::map<std::string, std::string> states;  // pool -> state the refresh reports
  // When true, Deps leaves `refresh` unset and `states` is not consulted. PoolLife uses this to
  // see the state of real simulated pools.
  bool real_refresh = false;
  std::vector<PoolLed> leds;

  // The callbacks capture this Bench by pointer, so it must outlive each handler built from them.
  // Tests therefore declare the Bench before the handler.
  HandlerDeps Deps() {
    HandlerDeps d;
    d.store = store;
    d.rdb = rdb;
    d.system = system;
    d.notification = notes;
    d.get_mode = [this] { return mode.load(); };
    d.set_mode = [this](osconst::Mode m) {
      mode = m;
      return Status(Ok());
    };
    d.restart_service = [this] {
      restarts++;
      return Status(Ok());
    };
    // Work meant for the background runs inline, so its effects are there as soon as the call
    // returns.
    d.go = [](std::function<void()> fn) { fn(); };
    d.system_led = [this](PoolLed l) { leds.push_back(l); };
    d.follow_events = [this](std::stop_token stop, const std::function<void(const std::string&)>&) {
      follows++;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is never true, so the wait ends only when a stop is requested.
      // condition_variable_any is needed because it has the overload that takes a stop token.
      cv.wait(l, stop, [] { return false; });
    };
    if (!real_refresh) {
      d.refresh = [this](StoragePoolDO& p) -> Status {
        auto it = states.find(p.PoolName);
        // A pool that the test gave no state reads as not imported.
        p.State = it == states.end() ? "EXPORTED" : it->second;
        return Ok();
      };
    }
    return d;
  }
};

// ---------------------------------------------------------------- start-up by mode

TEST(PoolHandlerStart, ModeAndDatabaseFollowTheRecordsAndTheSystemPool) {
  SimRoot root;
  // One start-up: the situation before Init, then the mode, the restarts, the connects and the
  // watch expected after it.
  struct Case {
    std::string name;
    osconst::Mode mode;
    std::vector<std::string> pools;
    std::string sys_state;
    bool store_fails;
    osconst::Mode want_mode;
    int want_restarts;
    int want_connects;
    bool want_watch;  // udev callbacks and the event follower
  };
  // The row names tell what the mode numbers are: 2 initial, 3 normal, 8 restore, 10 abnormal, 99
  // hibernation. The fifth row, for example, starts at 10 with an online system pool and must end
  // at 3 with one database connect. The watch does not depend on the system pool: the last row has
  // it with only "pool-1a2" on record, while hibernation goes without it despite a record.
  const std::vector<Case> cases = {
      {"normal, no records: restore and restart", 3, {}, "", false, 8, 1, 0, false},
      {"initial, no records: nothing", 2, {}, "", false, 2, 0, 0, false},
      {"normal, unreadable records: nothing", 3, {"syspool"}, "ONLINE", true, 3, 0, 0, false},
      {"hibernation: nothing imported", 99, {"syspool"}, "ONLINE", false, 99, 0, 0, false},
      {"abnormal, system pool online: normal", 10, {"syspool"}, "ONLINE", false, 3, 0, 1, true},
      {"normal, system pool degraded: database", 3, {"syspool", "pool-1a2"}, "DEGRADED", false, 3, 0, 1, true},
      {"normal, system pool faulted: abnormal", 3, {"syspool"}, "UNAVAIL", false, 10, 0, 0, true},
      {"normal, system pool not imported: abnormal", 3, {"syspool"}, "EXPORTED", false, 10, 0, 0, true},
      {"initial, other pool only: nothing", 2, {"pool-1a2"}, "", false, 2, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.mode = c.mode;
    for (const auto& p : c.pools) b.store->AddPool(p);
    b.store->fail_reads = c.store_fails;
    b.states["syspool"] = c.sys_state;
    b.states["pool-1a2"] = "ONLINE";
    StoragePoolHandler h(b.Deps());
    // Init reports success in every row, also when the records cannot be read; the trouble shows
    // in the mode and the counters.
    EXPECT_TRUE(h.Init());
    EXPECT_EQ(b.mode.load(), c.want_mode);
    EXPECT_EQ(b.restarts.load(), c.want_restarts);
    EXPECT_EQ(b.rdb->connects.load(), c.want_connects);
    // A watch means two registrations, one for added and one for removed disks.
    EXPECT_EQ(b.system->Registered().size(), c.want_watch ? 2u : 0u);
    (void)h.Destroy();
  }
}

// Start-up work is repeated by Reload, but the watch must not be. One Init and two reloads connect
// to the database three times, while the registrations stay at two and the follower at one run.
TEST(PoolHandlerStart, ReloadRegistersTheWatchOnce) {
  SimRoot root;
  Bench b;
  b.store->AddPool("syspool");
  b.states["syspool"] = "ONLINE";
  StoragePoolHandler h(b.Deps());
  ASSERT_TRUE(h.Init());
  h.Reload();
  h.Reload();
  EXPECT_EQ(b.system->Registered(), (std::vector<std::string>{"sata/add", "sata/remove"}));
  EXPECT_EQ(b.rdb->connects.load(), 3);
  // The follower starts on its own thread, so the test polls for it, for up to 200 times 10 ms, or
  // about two seconds.
  for (int i = 0; i < 200 && b.follows.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.follows.load(), 1);
  (void)h.Destroy();
}

// The follower here returns at once, so each return looks like an event stream that ended and has
// to be started again. The recorded waits show the growth: 1000, 2000 and 4000 ms at first. Plain
// doubling would give 128000 ms for the eighth wait, but the cap holds it at 60000.
TEST(PoolHandlerStart, EventFollowerStartsAgainWithGrowingWaits) {
  SimRoot root;
  Bench b;
  b.store->AddPool("syspool");
  b.states["syspool"] = "ONLINE";
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::condition_variable cv;
  auto d = b.Deps();
  std::atomic<int> runs{0};
  d.follow_events = [&](std::stop_token, const std::function<void(const std::string&)>& on_line) {
    runs++;
    on_line("Dec 17 2026 10:00:00.000000000\tsysevent.fs.zfs.resilver_start");
  };
  // Records the wait and returns immediately, so the minutes of back-off take no real time.
  d.sleep = [&](std::chrono::milliseconds w) {
    std::lock_guard l(mu);
    waits.push_back(w);
    cv.notify_all();
  };
  {
    StoragePoolHandler h(d);
    ASSERT_TRUE(h.Init());
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return waits.size() >= 8; }));
    // The follower may be waiting for this mutex inside the sleep callback. Holding it during
    // Destroy could keep that thread from finishing, so it is released first. Once the handler is
    // gone at the end of the block, `waits` can be read without the lock.
    l.unlock();
    (void)h.Destroy();
  }
  ASSERT_GE(waits.size(), 8u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(1000));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(2000));
  EXPECT_EQ(waits[2], std::chrono::milliseconds(4000));
  EXPECT_EQ(waits[7], std::chrono::milliseconds(60000));  // capped
  EXPECT_GE(b.notes->Sent().size(), 8u);                  // every run's event was read
}

// ---------------------------------------------------------------- events and notices

TEST(PoolHandlerEvents, ReaderHandsOnSyseventsWithTheirPool) {
  std::vector<std::pair<std::string, std::string>> got;
  // An event is a header line followed by indented fields up to a blank line or the next header.
  // The resilver event has no pool line and is cut off by the next header, so it arrives with an
  // empty pool name. The ereport is dropped, and its "syspool" must not stick to the event after
  // it.
  ZPoolEventReader r([&](const std::string& cls, const std::string& pool) { got.emplace_back(cls, pool); });
  for (const char* line : {"Dec 17 2026 10:00:00.1\tsysevent.fs.zfs.scrub_start",
                           "        class = \"sysevent.fs.zfs.scrub_start\"",
                           "        pool = \"pool-1a2\"",
                           "",
                           "Dec 17 2026 10:00:01.1\tereport.fs.zfs.checksum",
                           "        pool = \"syspool\"",
                           "",
                           "",
                           "Dec 17 2026 10:00:02.1\tsysevent.fs.zfs.resilver_finish",
                           "Dec 17 2026 10:00:03.1\tsysevent.fs.zfs.scrub_finish",
                           "        pool = \"media\""}) {
    r.Line(line);
  }
  // No blank line or header follows the last event, so End is what tells the reader that the input
  // is over.
  r.End();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"sysevent.fs.zfs.scrub_start", "pool-1a2"},
                                                                    {"sysevent.fs.zfs.resilver_finish", ""},
                                                                    {"sysevent.fs.zfs.scrub_finish", "media"}}));
}

TEST(PoolHandlerEvents, NoticesByEventClass) {
  SimRoot root;
  Bench b;
  StoragePoolHandler h(b.Deps());
  // An event class and the message keys it should produce.
  struct Case {
    std::string cls;
    std::string title, content;  // empty: no notice
  };
  for (const auto& c : std::vector<Case>{
           {"sysevent.fs.zfs.scrub_start", "message.notify.pool_scrub_title", "message.notify.pool_scrub_start_content"},
           {"sysevent.fs.zfs.scrub_abort", "message.notify.pool_scrub_title", "message.notify.pool_scrub_abort_content"},
           {"sysevent.fs.zfs.scrub_finish", "message.notify.pool_scrub_title", "message.notify.pool_scrub_finish_content"},
           {"sysevent.fs.zfs.resilver_start", "message.notify.pool_resilver_start_title",
            "message.notify.pool_resilver_start_content"},
           {"sysevent.fs.zfs.resilver_finish", "message.notify.pool_resilver_finish_title",
            "message.notify.pool_resilver_finish_content"},
           {"sysevent.fs.zfs.config_sync", "", ""},
           {"ereport.fs.zfs.checksum", "", ""},
       }) {
    SCOPED_TRACE(c.cls);
    // Cleared without the lock, which works because Init was not called and no follower is
    // running.
    b.notes->sent.clear();
    // The notice depends on the event class here; the pool name is left empty, as it is for an
    // event that carried none.
    h.NotifyByZPoolEvent(c.cls, "");
    auto sent = b.notes->Sent();
    if (c.title.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].EventName, "server_notice");
    EXPECT_TRUE(sent[0].Persist);
    EXPECT_EQ(sent[0].Payload.value("title", ""), c.title);
    EXPECT_EQ(sent[0].Payload.value("content", ""), c.content);
    EXPECT_EQ(sent[0].Payload.value("source", ""), "storagemana");
    EXPECT_EQ(sent[0].Payload.value("type", ""), "normal");
  }
}

// One LED stands for all pools, so the worst state decides. An exported pool outranks a degraded
// one, and SUSPENDED and UNAVAIL count as abnormal like EXPORTED. With no pools at all the result
// is kNone, not kNormal.
TEST(PoolHandlerEvents, SystemLedFollowsTheWorstPool) {
  SimRoot root;
  struct Case {
    std::map<std::string, std::string> pools;
    PoolLed want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, PoolLed::kNone},
           {{{"syspool", "ONLINE"}}, PoolLed::kNormal},
           {{{"syspool", "ONLINE"}, {"pool-1a2", "DEGRADED"}}, PoolLed::kDegraded},
           {{{"syspool", "DEGRADED"}, {"pool-1a2", "EXPORTED"}}, PoolLed::kAbnormal},
           {{{"syspool", "SUSPENDED"}}, PoolLed::kAbnormal},
           {{{"syspool", "UNAVAIL"}}, PoolLed::kAbnormal},
       }) {
    // A new Bench for each row keeps the recorded LEDs apart, so exactly one is expected.
    Bench b;
    for (const auto& [p, s] : c.pools) {
      b.store->AddPool(p);
      b.states[p] = s;
    }
    StoragePoolHandler h(b.Deps());
    h.SetSystemLedByPool();
    ASSERT_EQ(b.leds.size(), 1u);
    EXPECT_EQ(b.leds[0], c.want);
  }
}

// ---------------------------------------------------------------- the update tool's restart

// One-request HTTP server on 127.0.0.1 answering with a fixed body; bounded in time.
class TinyServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // listening before the thread starts, so a client that connects early waits in the backlog and
  // is not refused.
  explicit TinyServer(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses `fd_`, so it is joined before the socket is closed. The join ends even if no
  // client came, since Serve stops waiting after ten seconds.
  ~TinyServer() {
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string RequestLine() {
    std::lock_guard l(mu_);
    return request_line_;
  }

 private:
  // Handles a single connection. It reads up to the blank line that ends the headers, ignores a
  // request body, and gives up when ten seconds pass without data.
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      // The request line is stored before the reply is sent, so it is there once the client has
      // its answer. If no line end arrived, find returns npos and substr keeps the whole text.
      std::lock_guard l(mu_);
      request_line_ = req.substr(0, req.find("\r\n"));
    }
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\n\r\n" + body_;
    (void)!write(c, resp.data(), resp.size());
    close(c);
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_line_;
};

// The HTTP status is 200 in each row, so the verdict must come from the "code" field in the body.
// A body that is not JSON counts as a failed restart too.
TEST(PoolHandlerRestart, AsksTheUpdateToolAndReadsItsCode) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{R"({"code":"A00200","msg":"ok"})", true},
                                         {R"({"code":"A00500","msg":"busy"})", false},
                                         {R"(not json)", false}}) {
    SCOPED_TRACE(c.body);
    TinyServer srv(c.body);
    // Each server has its own port, so the address is set again for each row before the call.
    setenv("KUP_LISTEN", ("127.0.0.1:" + std::to_string(srv.Port())).c_str(), 1);
    auto st = osutils::RestartTarvelle();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) { EXPECT_EQ(st.error().msg, "restart failed"); }
    EXPECT_EQ(srv.RequestLine(), "POST /restart?username=init HTTP/1.1");
  }
  // Nobody listening.
  setenv("KUP_LISTEN", ("127.0.0.1:" + std::to_string(natsasync::testing::FreePort())).c_str(), 1);
  // A port without a listener must give the same message as a refusal from the tool, so callers
  // have one error to handle.
  auto st = osutils::RestartTarvelle();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "restart failed");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("KUP_LISTEN");
}

// ---------------------------------------------------------------- whole pools on the virtual appliance

class PoolLife : public ::testing::Test {
 protected:
  // `root_` is constructed before SetUp runs, so the sandbox is already in force when the secret
  // and the disk handler are made.
  void SetUp() override {
    secret::IdentityEnv env;
    env.device_serial = [] { return std::string("SER-H"); };
    env.board_name = [] { return std::string(); };
    ASSERT_TRUE(secret::EnsureSecretExist(3, env));
    disk_ = std::make_shared<disk::DiskHandler>(disk::DefaultDeps(nullptr, {}));
    b_.real_refresh = true;
  }
  // Builds a handler over the shared Bench. Calling it again after dropping the old one plays a
  // restart: the records, the mode and the counters carry over, but the handler's own state does
  // not.
  std::unique_ptr<StoragePoolHandler> Handler() {
    auto d = b_.Deps();
    d.disk = disk_;
    return std::make_unique<StoragePoolHandler>(d);
  }
  CreateStoragePoolParam Req(std::string name, std::vector<std::string> disks, int64_t parity, bool enc) {
    CreateStoragePoolParam r;
    r.PoolName = std::move(name);
    r.ParityShards = parity;
    r.Encryption = enc;
    r.Password = "admin-pw";
    for (const auto& d : disks) {
      BlockDevice bd;
      bd.Name = d;
      bd.Type = "disk";
      r.Devices.push_back(d);
      r.BlockDevices.push_back(bd);
    }
    return r;
  }
  // Asks for a refreshed record. A failed read comes back as text, so a mismatch in a test prints
  // the reason.
  std::string State(StoragePoolHandler& h, const std::string& pool) {
    auto p = h.GetStoragePool(true, pool);
    return p ? p->State : "error: " + p.error().msg;
  }

  // Declared first and so destroyed last: the Bench and the disk handler are gone before the
  // sandbox is removed.
  SimRoot root_;
  Bench b_;
  std::shared_ptr<disk::DiskHandler> disk_;
};

TEST_F(PoolLife, ExportImportScrubDestroy) {
  auto h = Handler();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, false)));
  ASSERT_TRUE(h->CreateStoragePool(Req("media", {"sdc"}, 0, false)));
  EXPECT_EQ(State(*h, "syspool"), "ONLINE");
  EXPECT_EQ(State(*h, "media"), "ONLINE");

  // Exporting takes the pools out of use but keeps their records, so "media" can still be asked
  // for and reads as EXPORTED.
  ASSERT_TRUE(h->ExportStoragePool());
  EXPECT_FALSE(zfsutils::IsPoolImported("syspool"));
  EXPECT_EQ(State(*h, "media"), "EXPORTED");
  h.reset();

  // A new start imports both pools again; the database starts on the system pool.
  b_.mode = osconst::kModeAbnormal;
  // Reset so that the count below covers the new start alone.
  b_.rdb->connects = 0;
  h = Handler();
  ASSERT_TRUE(h->Init());
  EXPECT_EQ(State(*h, "syspool"), "ONLINE");
  EXPECT_EQ(State(*h, "media"), "ONLINE");
  EXPECT_EQ(b_.mode.load(), osconst::kModeNormal);
  EXPECT_EQ(b_.rdb->connects.load(), 1);

  // Scrubs: one at a time, cancel only while one runs.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"set", "scrub-seconds", "30"})));
  // A scrub now lasts thirty seconds, long enough for the second request to find the first one
  // still running.
  EXPECT_TRUE(h->ScrubStoragePool("media", false));
  auto twice = h->ScrubStoragePool("media", false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().i18n_key, "error.storage.pool_scrubbing_exist");
  EXPECT_TRUE(h->ScrubStoragePool("media", true));
  auto none = h->ScrubStoragePool("media", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().i18n_key, "error.storage.pool_not_scrubbing");
  auto unknown = h->ScrubStoragePool("pool-fff", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().i18n_key, "error.storage.pool_not_exist");

  // An unknown name destroys nothing; then the pool goes with its records.
  auto bad = h->DestroyStoragePool({"media", "pool-fff"});
  ASSERT_FALSE(bad);
  // "media" stands before the unknown name in the list, so its survival shows that the names are
  // checked before the first pool is destroyed.
  EXPECT_TRUE(zfsutils::IsPoolImported("media"));
  ASSERT_TRUE(h->DestroyStoragePool({"media"}));
  EXPECT_FALSE(zfsutils::IsPoolImported("media"));
  EXPECT_EQ(b_.store->groups["pool-data"].count("media"), 0u);
  EXPECT_EQ(b_.store->groups["pool-config"].count("media"), 0u);
  EXPECT_TRUE(zfsutils::IsPoolImported("syspool"));
  ASSERT_FALSE(b_.leds.empty());
  // With "media" gone, the online system pool alone decides the LED.
  EXPECT_EQ(b_.leds.back(), PoolLed::kNormal);
  (void)h->Destroy();
}

TEST_F(PoolLife, DestroyingAnExportedPoolOnlyForgetsIt) {
  auto h = Handler();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda"}, 0, false)));
  ASSERT_TRUE(h->CreateStoragePool(Req("media", {"sdb"}, 0, false)));
  // The driver exports this one pool, whereas the handler's ExportStoragePool, called without a
  // name, exports them all.
  ASSERT_TRUE(h->GetStoragePoolInterface("zfs").ExportStoragePool("media"));
  ASSERT_TRUE(h->DestroyStoragePool({"media"}));
  EXPECT_EQ(b_.store->groups["pool-data"].count("media"), 0u);
  // The disks still hold the pool: it can be imported by hand.
  EXPECT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"import", "-d", "/dev/disk/by-id", "media"})));
}

TEST_F(PoolLife, EncryptedPoolsAreUnlockedAtTheNextStart) {
  auto h = Handler();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, true)));
  // The record is read before the export because its member names are needed to close the mappers
  // and to look for them after the restart.
  auto pool = h->GetStoragePool(false, "syspool");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(h->ExportStoragePool());
  h.reset();
  // The power goes off: the mappers close.
  for (const auto& m : pool->Vdevs[0].Vdevs) ASSERT_TRUE(secret::LUKSClose(m.VdevName));
  // Proves that the mapping is gone, so finding it after Init shows that Init opened it.
  ASSERT_FALSE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + pool->Vdevs[0].Vdevs[0].VdevName));

  h = Handler();
  // The pool's members are mapper devices, so Init has to unlock the disks before the import can
  // find them.
  ASSERT_TRUE(h->Init());
  EXPECT_EQ(State(*h, "syspool"), "ONLINE");
  EXPECT_TRUE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + pool->Vdevs[0].Vdevs[0].VdevName));
  EXPECT_EQ(b_.mode.load(), osconst::kModeNormal);
  // The key is stored sealed, never plain.
  const std::string stored = b_.store->groups["pool-data"]["syspool"]["luksKey"].get<std::string>();
  EXPECT_NE(stored, PoolRegistry::GetStoragePoolSecretKey("admin-pw"));
  (void)h->Destroy();
}

TEST_F(PoolLife, ScrubScheduleIsRegisteredOnceAndReplacedSafely) {
  std::mutex mu;
  std::map<int64_t, std::string> jobs;
  int64_t next = 0;
  auto d = b_.Deps();
  d.disk = disk_;
  d.scheduler.add = [&](const std::string& spec, std::function<void()>) -> Result<int64_t> {
    std::lock_guard l(mu);
    if (spec.find("bad") != std::string::npos) return Err("invalid spec");
    jobs[++next] = spec;
    return next;
  };
  d.scheduler.remove = [&](int64_t id) {
    std::lock_guard l(mu);
    jobs.erase(id);
  };
  auto h = std::make_unique<StoragePoolHandler>(d);
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda"}, 0, false)));
  auto& drv = h->GetStoragePoolInterface("zfs");
  ASSERT_TRUE(drv.SetScrubSchedule("syspool", "0 3 * * 0"));
  EXPECT_EQ(jobs.size(), 1u);
  // Imports and reloads keep the one entry.
  ASSERT_TRUE(h->Init());
  h->Reload();
  ASSERT_TRUE(drv.ImportStoragePool("syspool"));
  EXPECT_EQ(jobs.size(), 1u);
  // A refused spec leaves the old schedule running and stored.
  EXPECT_FALSE(drv.SetScrubSchedule("syspool", "bad spec"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.begin()->second, "0 3 * * 0");
  EXPECT_EQ(h->GetStoragePool(false, "syspool")->ScrubCron, "0 3 * * 0");
  ASSERT_TRUE(drv.SetScrubSchedule("syspool", "0 4 * * 1"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.begin()->second, "0 4 * * 1");
  // After a replacement the driver must know the id of the new job, as it needs that id to remove
  // the job later.
  EXPECT_EQ(drv.ScrubEntry("syspool"), jobs.begin()->first);
  // An empty spec means no schedule, so the job is removed and nothing takes its place.
  ASSERT_TRUE(drv.SetScrubSchedule("syspool", ""));
  EXPECT_TRUE(jobs.empty());
  (void)h->Destroy();
}

// ---------------------------------------------------------------- pool devices

std::string Sim(std::vector<std::string> args) {
  // A failing command marks the test as failed but still returns its output, so callers have no
  // error to handle.
  auto r = sutils::RunCmdWithRes(sutils::Cmd("simctl", std::move(args)));
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// Inserting a disk takes a slot and not a name, so tests read the slot while the disk is still in
// place and use it to put the disk back. A disk without a slot field gives 0.
int SlotOf(const std::string& disk) {
  auto st = nlohmann::json::parse(Sim({"show"}), nullptr, false);
  return st["disks"][disk].value("slot", 0);
}

// The names of a record's entries, members in brackets: "mirror-0[ata-1 ata-2] ata-3".
std::string Layout(const StoragePoolDO& p) {
  // Each top-level entry is written as class:type, followed by its member count in parentheses if
  // it has members. A mirror of two disks with one spare gives "normal:mirror(2) spares:disk".
  std::string out;
  for (const auto& t : p.Vdevs) {
    if (!out.empty()) out += " ";
    out += t.VdevClass + ":" + t.VdevType;
    if (!t.Vdevs.empty()) out += "(" + std::to_string(t.Vdevs.size()) + ")";
  }
  return out;
}

// Adds device helpers to PoolLife. The wait callback does nothing, so the handler's pauses take no
// time, while the simulated rebuild still runs for as long as `simctl` was told.
class PoolDevices : public PoolLife {
 protected:
  std::unique_ptr<StoragePoolHandler> Quiet() {
    auto d = b_.Deps();
    d.disk = disk_;
    d.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<StoragePoolHandler>(d);
  }
  std::vector<BlockDevice> Disks(std::vector<std::string> names) {
    auto bds = disk_->GetDiskInfos(names);
    EXPECT_TRUE(bds);
    return bds ? *bds : std::vector<BlockDevice>{};
  }
  // The by-id name under which a plain disk appears in the pool. If the lookup fails it gives "?",
  // which matches no member.
  std::string Link(const std::string& name) { return disk_->GetDiskIdSymlink(name).value_or("?"); }
  // The message contents in the order they were published, over the whole test and not just since
  // the last call.
  std::vector<std::string> Contents() {
    std::vector<std::string> out;
    for (const auto& n : b_.notes->Sent()) out.push_back(n.Payload.value("content", ""));
    return out;
  }
};

TEST_F(PoolDevices, AddRemoveAttachDetachKeepTheRecordInStep) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda"}, 0, false)));
  // A spare needs redundancy.
  osentity::AddVdevParam spare{"syspool", "spares", "disk", {"sdd"}, Disks({"sdd"})};
  // The pool is a single disk at this point. The same request is sent again after the attach and
  // then succeeds, so redundancy is what makes the difference.
  auto refused = h->AddVDev(spare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().i18n_key, "error.storage.pool_add_spare_limit");

  // Attaching to the single disk makes a mirror of two.
  osentity::AttachDiskParam attach{"syspool", Link("sda"), "sdb", Disks({"sdb"})[0]};
  // The request names the existing member first and the new disk second; the single disk's entry
  // turns into a mirror around both.
  ASSERT_TRUE(h->AttachDisk(attach));
  auto pool = h->GetStoragePool(true, "syspool");
  ASSERT_TRUE(pool);
  EXPECT_EQ(Layout(*pool), "normal:mirror(2)");
  EXPECT_EQ(pool->State, "ONLINE");

  // Spares and cache go after their class; a data entry cannot be removed.
  ASSERT_TRUE(h->AddVDev(spare));
  ASSERT_TRUE(h->AddVDev({"syspool", "cache", "disk", {"sdc"}, Disks({"sdc"})}));
  pool = h->GetStoragePool(false, "syspool");
  EXPECT_EQ(Layout(*pool), "normal:mirror(2) spares:disk cache:disk");
  const std::string mirror = pool->Vdevs[0].VdevName;
  // The mirror holds the pool's data, so its removal is refused by class. An unknown name gets a
  // different error, which keeps the two cases apart.
  auto forbid = h->DeleteVDev({"syspool", {mirror}});
  ASSERT_FALSE(forbid);
  EXPECT_EQ(forbid.error().i18n_key, "error.storage.pool_device_del_forbid");
  auto unknown = h->DeleteVDev({"syspool", {"ata-nothing"}});
  EXPECT_EQ(unknown.error().i18n_key, "error.storage.pool_device_not_exist");

  ASSERT_TRUE(h->DeleteVDev({"syspool", {Link("sdc")}}));
  EXPECT_EQ(Layout(*h->GetStoragePool(false, "syspool")), "normal:mirror(2) spares:disk");
  // The record was checked just before; this asks the pool itself, so that the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(sutils::RunCmdWithRes(sutils::Cmd("zpool", {"status", "syspool"})).out.find(Link("sdc")),
            std::string::npos);

  // A top-level disk is no member to detach; a mirror of two becomes its other disk.
  EXPECT_EQ(h->DetachDisk({"syspool", Link("sdd")}).error().i18n_key, "error.storage.pool_device_not_exist");
  ASSERT_TRUE(h->DetachDisk({"syspool", Link("sdb")}));
  pool = h->GetStoragePool(true, "syspool");
  // A mirror with one disk left is no longer a mirror: its entry collapses into a plain disk entry
  // for sda. The spare stays, although it could not be added to such a pool.
  EXPECT_EQ(Layout(*pool), "normal:disk spares:disk");
  EXPECT_EQ(pool->Vdevs[0].VdevName, Link("sda"));
  (void)h->Destroy();
}

TEST_F(PoolDevices, RemovalFailsBeforeAnyDiskIsWiped) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, false)));
  // The record names a spare that the pool does not have: `zpool remove` fails, and
  // the disk keeps its partition table.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("parted", {"-s", "/dev/sdc", "mklabel", "msdos"})));
  auto pool = h->GetStoragePool(false, "syspool");
  StoragePoolDO changed = *pool;
  osentity::VDevV1 ghost;
  ghost.VdevName = Link("sdc");
  ghost.VdevClass = "spares";
  ghost.VdevType = "disk";
  changed.Vdevs.push_back(ghost);
  // Saved through the registry without touching the pool, so the handler's lookup finds the spare
  // and the failure comes later, from the pool.
  ASSERT_TRUE(h->Registry().SaveStoragePool(changed));
  EXPECT_FALSE(h->DeleteVDev({"syspool", {Link("sdc")}}));
  auto parts = disk_->GetDiskInfoByName("sdc");
  ASSERT_TRUE(parts);
  // parted calls this table type "msdos", while the disk information reports it as "dos".
  EXPECT_EQ(parts->PTType, "dos") << "the disk was not relabelled";
  (void)h->Destroy();
}

TEST_F(PoolDevices, PulledDisksAreAnnouncedAndSparesTakeOver) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, false)));
  ASSERT_TRUE(h->CreateStoragePool(Req("media", {"sdc"}, 0, false)));
  ASSERT_TRUE(h->AddVDev({"syspool", "spares", "disk", {"sdd"}, Disks({"sdd"})}));
  const std::string spare = Link("sdd");
  const int slot_a = SlotOf("sda");
  // The simulated pull does not call the handler, since the recorded udev registrations drop their
  // callbacks; the next line plays that part.
  Sim({"disk", "remove", "--name", "sda"});
  h->MonitorDiskRemoved();
  auto pool = h->GetStoragePool(true, "syspool");
  ASSERT_TRUE(pool);
  // The spare moved into the mirror, so the layout is back to two members and no longer has a
  // spares entry.
  EXPECT_EQ(Layout(*pool), "normal:mirror(2)") << "the spare left its own entry";
  std::vector<std::string> members;
  for (const auto& m : pool->Vdevs[0].Vdevs) members.push_back(m.VdevName);
  EXPECT_NE(std::find(members.begin(), members.end(), spare), members.end());
  EXPECT_EQ(b_.mode.load(), osconst::kModeNormal);
  ASSERT_EQ(Contents().size(), 1u);
  // The content is searched and not compared, so text around the message key does not matter.
  EXPECT_NE(Contents()[0].find("message.notify.pool_device_miss_replace"), std::string::npos) << Contents()[0];

  // The single disk of another pool: that pool is lost, the mode stays.
  const int slot_c = SlotOf("sdc");
  Sim({"disk", "remove", "--name", "sdc"});
  // "media" has no redundancy, so losing its one disk loses the pool. The mode follows the system
  // pool and stays normal, while the LED shows the worst pool and turns abnormal.
  h->MonitorDiskRemoved();
  ASSERT_EQ(Contents().size(), 2u);
  EXPECT_NE(Contents()[1].find("message.notify.pool_device_miss_abnormal"), std::string::npos) << Contents()[1];
  EXPECT_EQ(b_.notes->Sent()[1].Payload.value("bizFunc", ""), "system_warning");
  EXPECT_EQ(b_.mode.load(), osconst::kModeNormal);
  EXPECT_EQ(b_.leds.back(), PoolLed::kAbnormal);

  // It comes back.
  Sim({"disk", "insert", "--slot", std::to_string(slot_c)});
  h->MonitorDiskReinserted("sdc");
  const std::string back = State(*h, "media");
  // Either state shows that the pool is imported and usable again, so the test does not insist on
  // one of them.
  EXPECT_TRUE(back == "ONLINE" || back == "DEGRADED") << back;
  Sim({"disk", "insert", "--slot", std::to_string(slot_a)});
  (void)h->Destroy();
}

TEST_F(PoolDevices, MirrorsReportUnsafeWhenTheirRedundancyIsUsedUp) {
  // What decides is how many members remain. Two disks less one leaves a single copy: unsafe.
  // Three less one leaves two, so another loss can be borne: degraded. Three less two is unsafe
  // again.
  struct Case {
    std::vector<std::string> disks;
    int pulled;
    const char* content;
  } cases[] = {
      {{"sda", "sdb"}, 1, "message.notify.pool_device_miss_unsafe"},
      {{"sda", "sdb", "sdc"}, 1, "message.notify.pool_device_miss_degraded"},
      {{"sda", "sdb", "sdc"}, 2, "message.notify.pool_device_miss_unsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.disks.size()) + "-way mirror, " + std::to_string(c.pulled) + " pulled");
    auto h = Quiet();
    ASSERT_TRUE(h->CreateStoragePool(Req("", {c.disks[0]}, 0, false)));
    // The mirror grows by attaching disks one after another to the first, which gives a two-way or
    // three-way mirror.
    for (size_t i = 1; i < c.disks.size(); ++i) {
      ASSERT_TRUE(h->AttachDisk({"syspool", Link(c.disks[0]), c.disks[i], Disks({c.disks[i]})[0]}));
    }
    std::vector<int> slots;
    for (int i = 0; i < c.pulled; ++i) {
      // Disks are taken from the end of the list, so the first one stays: with three disks and two
      // pulled, the indexes are 2 and then 1. The slot is read before the pull.
      slots.push_back(SlotOf(c.disks[c.disks.size() - 1 - i]));
      Sim({"disk", "remove", "--name", c.disks[c.disks.size() - 1 - i]});
    }
    h->MonitorDiskRemoved();
    ASSERT_FALSE(Contents().empty());
    // The rows share one Bench and its notices pile up, so the last one is the one that belongs to
    // this row.
    EXPECT_NE(Contents().back().find(c.content), std::string::npos) << Contents().back();
    // The disks go back and the pool is destroyed because the next row builds its pool from the
    // same disks.
    for (int s : slots) Sim({"disk", "insert", "--slot", std::to_string(s)});
    ASSERT_TRUE(h->DestroyStoragePool({"syspool"}));
    (void)h->Destroy();
  }
}

TEST_F(PoolDevices, ReplacementSavesTheNewMemberWhenTheRebuildEnds) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, false)));
  ASSERT_TRUE(h->CreateStoragePool(Req("media", {"sdc"}, 0, false)));
  // sdc belongs to "media", so it is refused as a replacement. Taking it would destroy the other
  // pool.
  EXPECT_EQ(h->ReplaceDevice({"syspool", Link("sdb"), "sdc"}).error().i18n_key,
            "error.storage.pool_replace_disk_used");
  EXPECT_EQ(h->ReplaceDevice({"syspool", "ata-nothing", "sdd"}).error().i18n_key,
            "error.storage.pool_device_not_exist");
  Sim({"set", "resilver-seconds", "1"});
  const std::string old = Link("sdb");
  ASSERT_TRUE(h->ReplaceDevice({"syspool", old, "sdd"}));
  // The record is read only after the rebuild has ended, because the new member is saved at that
  // point.
  h->GetStoragePoolInterface("zfs").WaitReplacements();
  auto pool = h->GetStoragePool(true, "syspool");
  std::vector<std::string> members;
  for (const auto& m : pool->Vdevs[0].Vdevs) members.push_back(m.VdevName);
  // The order matters: the new disk takes the position of the one it replaced, second after sda.
  EXPECT_EQ(members, (std::vector<std::string>{Link("sda"), Link("sdd")}));
  EXPECT_EQ(pool->State, "ONLINE");
  (void)h->Destroy();
}

// Encrypted pools: a new member is formatted and opened with the pool's key, and a
// returning member is opened again before the pool takes it back.
TEST_F(PoolDevices, EncryptedReplacementOpensTheNewDiskAndClosesTheOld) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, true)));
  auto pool = h->GetStoragePool(false, "syspool");
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->Vdevs[0].Vdevs.size(), 2u);
  // Members are told apart by position, since encrypted ones carry generated mapper names and not
  // the disks' by-id names.
  const std::string kept = pool->Vdevs[0].Vdevs[0].VdevName;
  const std::string old = pool->Vdevs[0].Vdevs[1].VdevName;
  ASSERT_TRUE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + old));
  Sim({"set", "resilver-seconds", "1"});
  ASSERT_TRUE(h->ReplaceDevice({"syspool", old, "sdd"}));
  h->GetStoragePoolInterface("zfs").WaitReplacements();

  pool = h->GetStoragePool(true, "syspool");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->State, "ONLINE");
  ASSERT_EQ(pool->Vdevs[0].Vdevs.size(), 2u);
  EXPECT_EQ(pool->Vdevs[0].Vdevs[0].VdevName, kept);
  const auto& fresh = pool->Vdevs[0].Vdevs[1];
  EXPECT_NE(fresh.VdevName, old);
  EXPECT_TRUE(fresh.Encrypted);
  // The pool uses the new disk through its mapping, which must therefore stay open, while the old
  // member's mapping is no longer needed and has to be closed.
  EXPECT_TRUE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + fresh.VdevName)) << fresh.VdevName;
  EXPECT_FALSE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + old)) << "the old member is closed";
  auto sdd = disk_->GetDiskInfoByName("sdd");
  ASSERT_TRUE(sdd);
  // The LUKS header may sit on the disk itself or on a partition, so the types of both are
  // gathered before the search.
  std::string fs = sdd->FsType;
  for (const auto& c : sdd->Children) fs += " " + c.FsType;
  EXPECT_NE(fs.find("crypto_LUKS"), std::string::npos) << "the new disk holds a LUKS header: " << fs;
  (void)h->Destroy();
}

TEST_F(PoolDevices, EncryptedMemberThatReturnsIsOpenedAgain) {
  auto h = Quiet();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda", "sdb"}, 1, true)));
  ASSERT_TRUE(h->CreateStoragePool(Req("media", {"sdc", "sdd"}, 1, true)));
  auto pool = h->GetStoragePool(false, "media");
  ASSERT_TRUE(pool);
  // The mapper name is kept from the record, because the returning disk must be opened under the
  // same name for the pool to recognise its member.
  const std::string member = pool->Vdevs[0].Vdevs[1].VdevName;
  const int slot = SlotOf("sdd");
  Sim({"disk", "remove", "--name", "sdd"});
  // The kernel drops the mapping of a vanished disk.
  ASSERT_TRUE(secret::LUKSClose(member));
  h->MonitorDiskRemoved();
  // One of two mirror members is gone, so the pool still works. This also confirms that the ONLINE
  // state below comes from the reinsertion.
  EXPECT_EQ(State(*h, "media"), "DEGRADED");

  Sim({"disk", "insert", "--slot", std::to_string(slot)});
  h->MonitorDiskReinserted("sdd");
  EXPECT_TRUE(std::filesystem::exists(root_.Root() + "/dev/mapper/" + member)) << member;
  EXPECT_EQ(State(*h, "media"), "ONLINE");
  (void)h->Destroy();
}

// ---------------------------------------------------------------- freeing and export

TEST(PoolRelease, ProcessIdsOfLsofAndFuser) {
  // Takes the process numbers out of free text. Letters after a number are cut off, as fuser
  // appends access codes: "4711c" gives 4711. Words, zero and negative numbers are skipped, and so
  // is "12x3", where digits follow the letter.
  struct Case {
    const char* out;
    std::vector<pid_t> want;
  } cases[] = {
      {"", {}},
      {"123\n456\n", {123, 456}},
      {"  4711c  4712rce\n", {4711, 4712}},
      {"COMMAND PID\nbash 12 root\n", {12}},
      {"-5 0 12x3 7", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(poolrelease::ParsePids(c.out), c.want) << c.out;
}

TEST(PoolRelease, ProtectedProcessesAreThisProcessAndItsAncestors) {
  // These processes must not be ended when a pool is freed, or the service would kill itself or
  // what started it. Process 1 is in the set as the root of the process tree.
  auto keep = poolrelease::ProtectedPids();
  EXPECT_TRUE(keep.count(::getpid()));
  EXPECT_TRUE(keep.count(::getppid()));
  EXPECT_TRUE(keep.count(1));
}

TEST_F(PoolLife, FreeingThePoolsEndsTheirUsersButNeverThisProcess) {
  auto h = Handler();
  ASSERT_TRUE(h->CreateStoragePool(Req("", {"sda"}, 0, false)));
  const std::string folder = root_.Root() + "/tarvelle/mnt/system";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // A child working inside the pool, and this process too.
  pid_t child = fork();
  // After fork the child calls only chdir, execlp and _exit. _exit skips the exit handlers and
  // buffers copied from the test process, which would otherwise run or be flushed twice.
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(1);
    execlp("sleep", "sleep", "60", nullptr);
    _exit(1);
  }
  ASSERT_GT(child, 0);
  const auto here = std::filesystem::current_path();
  // Makes this process a user of the pool as well, so that sparing it is really put to the test.
  std::filesystem::current_path(folder);
  // Gives the child time to change into the folder before the users are searched for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  poolrelease::ReleaseOptions o;
  o.db_unit = "postgresql@15-main";
  std::vector<pid_t> asked;
  // Notes each process it is asked to end but signals the child alone. For another one it returns
  // 0, as if the kill had worked, so a mistake shows up in `asked` and does not end the test run.
  o.kill = [&](pid_t p) {
    asked.push_back(p);
    return p == child ? ::kill(p, SIGKILL) : 0;
  };
  EXPECT_TRUE(poolrelease::CleanStoragePoolProcess(o));
  // Leaves the folder before the export further down, because a working directory inside a mounted
  // dataset keeps it busy.
  std::filesystem::current_path(here);
  EXPECT_EQ(asked, std::vector<pid_t>{child});
  int status = 0;
  // Collects the child so that no zombie remains, and yields the status that shows it died from a
  // signal and did not simply finish its sleep.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Before hibernation: every pool exported.
  o.pause = std::chrono::milliseconds(1);
  ASSERT_TRUE(poolrelease::ExportAllStoragePool(o));
  EXPECT_FALSE(zfsutils::IsPoolImported("syspool"));
  (void)h->Destroy();
}

}  // namespace
}  // namespace tvl::osservice::storage

namespace tvl::osservice::storage {
namespace {

// The container's factory on a container without a settings store: the records cannot
// be read, so start-up imports nothing and changes no mode.
TEST(PoolHandlerFactory, StartsWithoutASettingsStoreAndChangesNothing) {
  SimRoot root;
  // A container with nothing configured. The handler must still be built and must start and stop
  // without an error, as in the start-up row with unreadable records.
  TvlService built;
  auto h = NewStoragePoolHandler(built);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Init());
  auto pool = h->GetStoragePool(false, "syspool");
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().i18n_key, "error.storage.pool_not_exist");  // a read error, not "no pool"
  EXPECT_TRUE(h->Destroy());
}

}  // namespace
}  // namespace tvl::osservice::storage
