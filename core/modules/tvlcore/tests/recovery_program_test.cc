// The appliance as `make run` starts it, attacked with kill -9: `tarvelleos` on a new
// appliance (system mode 2, the virtual disks) in the test's own sandbox root, and
// `tarvellecore` started from it by the OS service's app daemon, on free loopback
// ports. The owner makes the first storage pool; then the database, the message bus
// and the core are killed in turn. Every task must reach a true state, every file
// must be whole at its source or its target, and every read the database cannot
// answer must say so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore {
namespace {

namespace stdfs = std::filesystem;
using namespace cmd::testutil;
using namespace std::chrono_literals;

// The owner: the first account, registered through the core.
constexpr const char* kOwner = "alice01";
using testutil::Call;
using testutil::Got;
using testutil::RegisterAndLogin;

// The update tool's service as the OS service calls it: every call answered, the
// paths recorded (a restart request of the whole service among them).
class UpdateToolStandIn {
 public:
  UpdateToolStandIn() {
    auto app = std::make_shared<web::App>();
    app->SetNotFound([this](web::Context& c) {
      (void)c.Body();
      {
        std::lock_guard lk(mu_);
        paths_.push_back(c.Method() + " " + c.Path());
      }
      c.JSON(200, nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}});
    });
    server_ = std::make_unique<web::Server>(app);
    auto port = server_->Listen("127.0.0.1", 0);
    port_ = port ? *port : 0;
    server_->Start();
  }
  ~UpdateToolStandIn() { server_->Shutdown(2s); }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }
  int Count(const std::string& call) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), call));
  }

 private:
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A listener that holds a port of 127.0.0.1 while it lives (-1 when it could not).
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;  // the server's closed connections linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether two files hold the same bytes, read a block at a time.
bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

pid_t PidIn(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_port_ = FreePort();
    ASSERT_TRUE(NewApplianceWithCore(root_, core_port_));
    os_port_ = FreePort();
    pg_port_ = FreePort();
    std::vector<std::string> settings{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                      "PGBOUNCER_HOST=127.0.0.1", "PG_PORT=" + std::to_string(pg_port_),
                                      "KUP_LISTEN=" + kup_.Listen()};
    for (auto& s : CoreListenSettings(core_port_, os_port_)) settings.push_back(std::move(s));
    os_ = std::make_unique<OSProgram>(root_, settings);
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port_)) << root_.Read("/stderr.txt");
    ASSERT_TRUE(CoreReady(60s)) << root_.OsLog();
    std::string why;
    token_ = RegisterAndLogin(client_, CoreBase(), kOwner, "alice-pw", "dev1", &why);
    ASSERT_FALSE(token_.empty()) << why;
  }
  void TearDown() override {
    if (os_) {
      EXPECT_EQ(os_->Stop(), 0);
    }
    os_.reset();
    for (pid_t p : AppPids(root_.path(), "tarvellecore")) ::kill(p, SIGKILL);
  }

  std::string OSBase() const { return "http://127.0.0.1:" + std::to_string(os_port_); }
  std::string CoreBase() const { return "http://127.0.0.1:" + std::to_string(core_port_); }
  bool CoreReady(std::chrono::milliseconds limit) {
    return WaitUntil([&] { return Call(client_, CoreBase(), "HEAD", "/tvl/status/ready", {}, "").status == 200; },
                     limit, 100ms);
  }
  std::vector<std::pair<std::string, std::string>> Login() const {
    return {{"x-token", token_}, {"x-device-id", "dev1"}};
  }
  Got Core(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(client_, CoreBase(), method, target, Login(), body);
  }

  // The first storage pool, made as the web client makes it: through the core.
  void MakeFirstPool() {
    const std::string body = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
    auto r = RawExchange(core_port_,
                         "POST /tvl/disk/pool/create HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nx-token: " +
                             token_ + "\r\nx-device-id: dev1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body,
                         240s);
    ASSERT_EQ(Code(Json(r)), "A00200") << r.body << root_.OsLog();
    ASSERT_EQ(root_.Read("/tarvelle-mode"), "3");
    space_ = root_.path() + "/home/" + std::string(kOwner) + "/main/syspool";
    ASSERT_TRUE(WaitUntil([&] { return stdfs::is_directory(space_); }, 60s)) << space_;
  }
  // One-time links live in the core's database: they work once the first pool made
  // the appliance normal, without a restart of the core.
  void ExpectOnceLinkWorks() {
    std::ofstream(space_ + "/note.txt") << "hello";
    Got g;
    // The core's layer starts on a task of its own right after the pool.
    EXPECT_TRUE(WaitUntil(
        [&] {
          g = Core("GET", "/tvl/v2/fs/share/once/uri?ufi=/ufi/pool-raw/syspool/note.txt");
          return g.json.is_object() && g.json.value("code", "") == "A00200";
        },
        60s, 500ms))
        << g.json.dump();
    ASSERT_TRUE(g.json["data"].is_object()) << g.json.dump();
    EXPECT_FALSE(g.json["data"].value("token", "").empty());
    EXPECT_EQ(root_.OsLog().find("MigrateUserSchema err"), std::string::npos);
    EXPECT_EQ(root_.OsLog().find("数据库连接池未初始化"), std::string::npos);
  }

  // A file of `n` bytes in the main space that is not all one value; its host path.
  std::string Put(const std::string& rel, size_t n) {
    const std::string path = space_ + rel;
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(n);
    std::vector<char> block(1 << 20);
    for (size_t done = 0; done < n;) {
      for (size_t i = 0; i + 8 <= block.size(); i += 4096) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      const size_t k = std::min(block.size(), n - done);
      out.write(block.data(), static_cast<std::streamsize>(k));
      done += k;
    }
    return path;
  }
  // Queues a copy of `src` into the folder `dest` of the main space; the task's uuid.
  std::string Copy(const std::string& src, const std::string& dest, const std::string& uuid) {
    nlohmann::json body = {{"srcUFIs", {"/ufi/pool-raw/syspool" + src}},
                           {"destUFI", "/ufi/pool-raw/syspool" + dest},
                           {"destNamespace", "main"},
                           {"taskUUID", uuid}};
    auto r = Core("POST", "/tvl/v2/fs/copy", body.dump());
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
    return uuid;
  }
  // The task as listed, or null.
  nlohmann::json Task(const std::string& uuid) {
    auto r = Core("GET", "/tvl/task/list?status=all&pageSize=100");
    if (!r.json.is_object() || r.json.value("code", "") != "A00200") return nullptr;
    for (const auto& t : r.json["data"]["data"]) {
      if (t.value("uuid", "") == uuid) return t;
    }
    return nullptr;
  }
  bool WaitStatus(const std::string& uuid, const std::string& status, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          auto t = Task(uuid);
          return t.is_object() && t.value("status", "") == status;
        },
        limit, 100ms);
  }
  // Polls the task list until it answers success again, checking every answer on the
  // way: an error, or a success that lists the `at_least` tasks there are; never an
  // empty success. The number of error answers seen.
  int ReadsUntilBack(size_t at_least, std::chrono::milliseconds limit) {
    int errors = 0;
    bool back = WaitUntil(
        [&] {
          auto r = Core("GET", "/tvl/task/list?status=all&pageSize=100");
          if (!r.json.is_object()) return false;  // the core busy restarting: no answer
          if (r.json.value("code", "") != "A00200") {
            ++errors;
            EXPECT_TRUE(r.json["data"].is_null()) << r.json.dump();
            return false;
          }
          EXPECT_GE(r.json["data"].value("total", 0), static_cast<int64_t>(at_least)) << r.json.dump();
          EXPECT_GE(r.json["data"]["data"].size(), at_least) << r.json.dump();
          return true;
        },
        limit, 50ms);
    EXPECT_TRUE(back) << root_.OsLog();
    return errors;
  }
  std::string PgDir() const { return root_.path() + "/var/lib/postgresql/15/main"; }
  pid_t Postmaster() const { return PidIn(PgDir() + "/data/postmaster.pid"); }
  pid_t Bouncer() const { return PidIn(PgDir() + "/run/pgbouncer.pid"); }
  pid_t NatsServer() const { return PidIn(root_.path() + "/run/tarvelle/nats-server.pid"); }
  static void KillHard(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(pid); }, 10s));
  }
  size_t Count(const std::string& text) const {
    const std::string log = root_.OsLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempRoot root_;
  UpdateToolStandIn kup_;
  int os_port_ = 0, core_port_ = 0, pg_port_ = 0;
  std::unique_ptr<OSProgram> os_;
  web::Client client_;
  std::string token_;
  std::string space_;
};

// The first pool made straight through the OS service (as the README's walk-through
// does): the core follows the mode change by itself.
TEST_F(RecoveryTest, FirstPoolThroughTheOSServiceStartsTheCoresDatabaseLayer) {
  const std::string body = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
  auto r = LongPost(os_port_, "/os/disk/pool/create", "Content-Type: application/json\r\nx-username: " + std::string(kOwner) + "\r\n", body);
  ASSERT_EQ(Code(Json(r)), "A00200") << r.body << root_.OsLog();
  ASSERT_EQ(root_.Read("/tarvelle-mode"), "3");
  space_ = root_.path() + "/home/" + std::string(kOwner) + "/main/syspool";
  ASSERT_TRUE(WaitUntil([&] { return stdfs::is_directory(space_); }, 60s)) << space_;
  ExpectOnceLinkWorks();
}

// kill -9 of the postmaster, then of PgBouncer: both come back within seconds by
// themselves, and the checks go on after each. While the database cannot answer, the
// task list answers an error, never an empty success. A cluster that cannot start
// again in place (its port taken) has the update tool restart the whole service, and
// comes back in place once it can.
TEST_F(RecoveryTest, KilledDatabaseComesBackAndReadsNeverAnswerAnEmptySuccess) {
  ASSERT_NO_FATAL_FAILURE(MakeFirstPool());
  ExpectOnceLinkWorks();
  Put("/small.bin", 1 << 20);
  stdfs::create_directories(space_ + "/dst");
  const std::string done = Copy("/small.bin", "/dst", "pg-kill-before");
  ASSERT_TRUE(WaitStatus(done, "success", 60s)) << root_.OsLog();
  // The cluster commits asynchronously (synchronous_commit off): a crash may lose what
  // was committed in the last moments before it. The task's row is on disk after this.
  std::this_thread::sleep_for(2s);

  for (const char* what : {"postmaster", "pgbouncer"}) {
    SCOPED_TRACE(what);
    const size_t recovered = Count("PostgreSQL服务已恢复");
    KillHard(std::string(what) == "postmaster" ? Postmaster() : Bouncer());
    ReadsUntilBack(1, 60s);
    EXPECT_TRUE(WaitUntil([&] { return Count("PostgreSQL服务已恢复") > recovered; }, 60s)) << root_.OsLog();
    EXPECT_TRUE(Alive(Postmaster()));
    EXPECT_TRUE(Alive(Bouncer()));
  }
  EXPECT_GE(Count("检测到PostgreSQL服务异常停止"), 2u);
  EXPECT_EQ(kup_.Count("POST /restart"), 0);

  // Now the port is taken as the cluster dies: it cannot start again in place.
  std::unique_ptr<PortHolder> held;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    KillHard(Postmaster());
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      auto h = std::make_unique<PortHolder>(pg_port_);
      if (h->Held()) {
        held = std::move(h);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(held) << "the cluster's port could not be taken";
  // The restart of the whole service is asked for once its in-place start failed...
  EXPECT_TRUE(WaitUntil([&] { return kup_.Count("POST /restart") == 1; }, 90s)) << root_.OsLog();
  // ... and meanwhile every read answers an error.
  for (int i = 0; i < 5; ++i) {
    auto r = Core("GET", "/tvl/task/list?status=all&pageSize=100");
    ASSERT_TRUE(r.json.is_object());
    EXPECT_NE(r.json.value("code", ""), "A00200") << r.json.dump();
    EXPECT_TRUE(r.json["data"].is_null()) << r.json.dump();
  }
  // The port free again: the checks that went on bring it back in place.
  held.reset();
  EXPECT_GT(ReadsUntilBack(1, 120s), 0);
  EXPECT_EQ(kup_.Count("POST /restart"), 1);
  auto t = Task(done);
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t.value("status", ""), "success");
}

// kill -9 of nats-server, then of the core in the middle of a copy. The bus comes
// back by itself (a control word reaches the core again); the core comes back under
// its supervisor and marks its killed copy interrupted at once; retried, the copy
// ends whole. No part of a file is ever seen under its target's name.
TEST_F(RecoveryTest, KilledBusAndCoreLeaveEveryTaskTrueAndEveryFileWhole) {
  ASSERT_NO_FATAL_FAILURE(MakeFirstPool());
  const std::string big = Put("/big.bin", 256u << 20);
  const std::string target = space_ + "/dst/big.bin", part = space_ + "/dst/.big.bin.tvlpart";
  stdfs::create_directories(space_ + "/dst");

  const pid_t nats = NatsServer();
  KillHard(nats);
  EXPECT_TRUE(WaitUntil([&] { return Alive(NatsServer()) && NatsServer() != nats; }, 30s)) << root_.OsLog();
  EXPECT_TRUE(WaitUntil([&] { return Count("NATS服务已恢复") > 0; }, 30s)) << root_.OsLog();
  EXPECT_GT(Count("检测到NATS服务异常停止"), 0u);

  // A control word travels OS service -> bus -> core again: a running copy pauses (a
  // copy that ends before its pause arrives is tried again).
  bool was_paused = false;
  for (int attempt = 0; attempt < 3 && !was_paused; ++attempt) {
    const std::string uuid = Copy("/big.bin", "/dst", "bus-after-kill-" + std::to_string(attempt));
    ASSERT_TRUE(WaitUntil([&] { return stdfs::exists(part) || stdfs::exists(target); }, 60s, 1ms));
    auto p = Core("POST", "/tvl/task/pause?uuid=" + uuid);
    if (p.json.value("code", "") == "A00200") {
      ASSERT_TRUE(WaitUntil(
          [&] {
            auto s = Task(uuid).value("status", "");
            return s == "paused" || s == "success";
          },
          30s, 50ms))
          << root_.OsLog();
      was_paused = Task(uuid).value("status", "") == "paused";
    }
    if (was_paused) {
      EXPECT_FALSE(stdfs::exists(target));
      EXPECT_EQ(Core("POST", "/tvl/task/resume?uuid=" + uuid).json.value("code", ""), "A00200");
    }
    ASSERT_TRUE(WaitStatus(uuid, "success", 120s)) << root_.OsLog();
    EXPECT_TRUE(SameFile(target, big));
    EXPECT_FALSE(stdfs::exists(part));
    stdfs::remove(target);
  }
  EXPECT_TRUE(was_paused) << "no pause reached a running copy";

  // The core killed while a file is half copied.
  std::string killed;
  for (int attempt = 0; attempt < 3 && killed.empty(); ++attempt) {
    const std::string uuid = Copy("/big.bin", "/dst", "core-kill-" + std::to_string(attempt));
    auto pids = AppPids(root_.path(), "tarvellecore");
    ASSERT_EQ(pids.size(), 1u);
    bool mid = WaitUntil([&] { return stdfs::exists(part) || stdfs::exists(target); }, 60s, 1ms);
    ASSERT_TRUE(mid);
    KillHard(pids[0]);
    if (!stdfs::exists(target)) {
      killed = uuid;
    } else {
      // The copy ended before the kill landed: whole, and tried once more after the
      // core is back.
      EXPECT_TRUE(SameFile(target, big));
      stdfs::remove(target);
      ASSERT_TRUE(WaitUntil([&] { return AppPids(root_.path(), "tarvellecore").size() == 1; }, 90s, 200ms));
      ASSERT_TRUE(CoreReady(60s));
    }
  }
  ASSERT_FALSE(killed.empty()) << "no kill landed in the middle of a copy";
  // Whatever lies under the target's name is whole: here nothing does.
  EXPECT_FALSE(stdfs::exists(target));

  // The supervisor starts the core again; its start marks the killed copy interrupted.
  ASSERT_TRUE(WaitUntil([&] { return AppPids(root_.path(), "tarvellecore").size() == 1; }, 90s, 200ms))
      << root_.OsLog();
  ASSERT_TRUE(CoreReady(60s)) << root_.OsLog();
  ASSERT_TRUE(WaitStatus(killed, "failed", 60s)) << root_.OsLog();
  EXPECT_EQ(Task(killed).value("errMsg", ""), "执行中断");
  auto retry = Core("POST", "/tvl/task/retry?uuid=" + killed);
  EXPECT_EQ(retry.json.value("code", ""), "A00200") << retry.json.dump();
  ASSERT_TRUE(WaitStatus(killed, "success", 120s)) << root_.OsLog();
  EXPECT_TRUE(SameFile(target, big));
  EXPECT_FALSE(stdfs::exists(part));

  // Every task listed is in a state that is true: none is left "processing".
  auto all = Core("GET", "/tvl/task/list?status=all&pageSize=100");
  ASSERT_EQ(all.json.value("code", ""), "A00200") << all.json.dump();
  for (const auto& t : all.json["data"]["data"]) {
    EXPECT_NE(t.value("status", ""), "processing") << t.dump();
    EXPECT_NE(t.value("status", ""), "waiting") << t.dump();
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
