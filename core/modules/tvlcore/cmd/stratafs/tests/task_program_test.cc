// Copies and moves as tasks of the real tarvellecore program: its own task-center
// client on a private nats-server, the OS service's real task store (PostgreSQL) behind
// the task routes, and every other OS route played by a recording stand-in. A copy
// and a move run to their end; a cancelled copy stops; a move cut by a kill loses no file.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "os/cmd/task/routes_task.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using core::tarvehttp::testing::Envelope;

// The OS service of the test: the task routes on the real store, the rest recorded.
// An armed hold keeps every file-record request that comes after a task was filed
// waiting until it is released: the copy task is then held inside its run.
class OSService {
 public:
  explicit OSService(taskstore::testing::StoreEnv& env) {
    app_ = std::make_shared<web::App>();
    app_->Use([this](web::Context& c) {
      if (c.Path() == "/os/task/save") saved_ = true;
      c.Next();
    });
    cmd::task::RegisterTaskRoutesWith(app_->Group("/os").Group(cmd::task::kGroupTask), [&env] { return env.store; });
    app_->SetNotFound([this](web::Context& c) { Other(c); });
    server_.emplace(app_);
    port_ = server_->Port();
    EXPECT_GT(port_, 0);
  }
  ~OSService() {
    Release();
    ReleaseProgress();
    server_.reset();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Holds the requests of the next task filed from now on.
  void Arm() {
    std::lock_guard lk(mu_);
    saved_ = false;
    armed_ = true;
  }
  // Waits until a request is held.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    armed_ = false;
    cv_.notify_all();
  }
  // Holds the reply to every progress notice from now on until ReleaseProgress.
  void HoldProgress() {
    std::lock_guard lk(mu_);
    hold_progress_ = true;
  }
  // Waits until a progress notice is held.
  bool WaitProgressHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return progress_held_ > 0; });
  }
  void ReleaseProgress() {
    std::lock_guard lk(mu_);
    hold_progress_ = false;
    cv_.notify_all();
  }
  // The progress notices pushed so far.
  std::vector<nlohmann::json> Progress() {
    std::lock_guard lk(mu_);
    return progress_;
  }

 private:
  void Other(web::Context& c) {
    auto body = c.Body();
    const std::string& path = c.Path();
    if (path == "/os/user/token/validate") {
      return Send(c, Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    }
    if (path.starts_with("/os/notify/publish")) {
      auto n = nlohmann::json::parse(body ? *body : "", nullptr, false);
      std::unique_lock lk(mu_);
      if (n.is_object() && n.value("eventName", "") == "server_progress_update") {
        progress_.push_back(n);
        if (hold_progress_) {
          ++progress_held_;
          cv_.notify_all();
          cv_.wait(lk, [&] { return !hold_progress_; });
          --progress_held_;
        }
      }
      return Send(c, Envelope("A00200", nullptr));
    }
    if (path == "/os/fs/file/info/by/inode") {
      std::unique_lock lk(mu_);
      if (armed_ && saved_) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !armed_; });
        --held_;
      }
      return Send(c, Envelope("A00500", nullptr, "record not found"));
    }
    if (path == "/os/disk/pool/label") return Send(c, Envelope("A00200", "System pool"));
    if (path == "/os/disk/pool/list") return Send(c, Envelope("A00200", nlohmann::json::array()));
    if (path == "/os/fs/file/infos") {
      return Send(c, Envelope("A00200", {{"total", 0}, {"data", nlohmann::json::array()}}));
    }
    Send(c, Envelope("A00200", nullptr));
  }
  static void Send(web::Context& c, const core::tarvehttp::testing::Reply& r) {
    c.Data(r.status, r.content_type, r.body);
  }

  std::shared_ptr<web::App> app_;
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
  std::atomic<bool> saved_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int held_ = 0;
  bool hold_progress_ = false;
  int progress_held_ = 0;
  std::vector<nlohmann::json> progress_;
};

std::string ReadAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CoreTaskProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = env_.Open();
    ASSERT_TRUE(st) << st.error().msg;
    char t[] = "/tmp/sfs-task.XXXXXX";
    root_ = ::mkdtemp(t);
    pool_ = root_ / "home/alice/main/syspool";
    stdfs::create_directories(pool_ / "docs/sub");
    std::ofstream(pool_ / "docs/hello.txt") << "hello from the pool";
    std::ofstream(pool_ / "docs/sub/deep.txt") << "deeper";
    big_.resize(3u << 20);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
    std::ofstream(pool_ / "big.bin", std::ios::binary) << big_;
    os_ = std::make_unique<OSService>(env_);
    core_.Start(root_, os_->Base(), {{"NATS_PORT", std::to_string(env_.nats.port())}});
  }
  void TearDown() override {
    os_->Release();
    os_->ReleaseProgress();
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // The task's stored status once it is `want` (bounded), or its last status.
  std::string WaitStatus(const std::string& uuid, const std::string& want) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (auto row = env_.Row(uuid)) {
        last = row->Status;
        if (last == want) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }
  osentity::UserGroupNamespace Owner(const std::string& uuid) {
    auto row = env_.Row(uuid);
    return row ? row->UGN : osentity::UserGroupNamespace{};
  }

  taskstore::testing::StoreEnv env_;
  stdfs::path root_, pool_;
  std::string big_;
  std::unique_ptr<OSService> os_;
  testing::CoreProgram core_;
};

TEST_F(CoreTaskProgramTest, CopyAndMoveRunToTheirEndWithProgressNotices) {
  auto copy = core_.Post("/tvl/v2/fs/copy", R"({"srcUFIs":["/ufi/pool-raw/syspool/docs"],
      "destUFI":"/ufi/pool-raw/syspool/backup","destNamespace":"main","taskUUID":"copy-1"})");
  ASSERT_EQ(copy["code"], "A00200") << copy.dump() << core_.StderrTail();
  ASSERT_EQ(WaitStatus("copy-1", "success"), "success") << core_.StderrTail();
  EXPECT_EQ(ReadAll(pool_ / "backup/hello.txt"), "hello from the pool");
  EXPECT_EQ(ReadAll(pool_ / "backup/sub/deep.txt"), "deeper");
  EXPECT_EQ(ReadAll(pool_ / "docs/hello.txt"), "hello from the pool");

  auto move = core_.Post("/tvl/v2/fs/rename", R"({"srcUFIs":["/ufi/pool-raw/syspool/big.bin"],
      "destUFI":"/ufi/pool-raw/syspool/backup","taskUUID":"move-1"})");
  ASSERT_EQ(move["code"], "A00200") << move.dump();
  ASSERT_EQ(WaitStatus("move-1", "success"), "success") << core_.StderrTail();
  EXPECT_FALSE(stdfs::exists(pool_ / "big.bin"));
  EXPECT_TRUE(ReadAll(pool_ / "backup/big.bin") == big_);

  // Every end of a task reached the clients as a progress notice of the task.
  auto notices = os_->Progress();
  bool copy_done = false;
  for (const auto& n : notices) {
    if (n["payload"].value("id", "") == "copy-1" && n["payload"].value("status", "") == "success") copy_done = true;
  }
  EXPECT_TRUE(copy_done) << nlohmann::json(notices).dump();
}

TEST_F(CoreTaskProgramTest, CancelStopsARunningCopy) {
  // The run is held before its first block; the core takes the cancel word (it
  // records the task as cancelled) before the run is let go.
  os_->Arm();
  auto r = core_.Post("/tvl/v2/fs/copy", R"({"srcUFIs":["/ufi/pool-meta/syspool/big.bin"],
      "destUFI":"/ufi/pool-meta/syspool/backup.bin","destNamespace":"main","taskUUID":"cancel-1"})");
  ASSERT_EQ(r["code"], "A00200") << r.dump();
  ASSERT_TRUE(os_->WaitHeld());
  ASSERT_EQ(WaitStatus("cancel-1", "processing"), "processing");
  ASSERT_TRUE(env_.store->CancelTask(Owner("cancel-1"), "cancel-1"));
  ASSERT_EQ(WaitStatus("cancel-1", "cancel"), "cancel") << core_.StderrTail();
  os_->Release();
  // The run was stopped before it was let go: it never writes a byte, and the core
  // goes on running copies.
  r = core_.Post("/tvl/v2/fs/copy", R"({"srcUFIs":["/ufi/pool-raw/syspool/docs/hello.txt"],
      "destUFI":"/ufi/pool-raw/syspool/after.txt","destNamespace":"main","taskUUID":"after-1"})");
  ASSERT_EQ(r["code"], "A00200") << r.dump();
  ASSERT_EQ(WaitStatus("after-1", "success"), "success");
  EXPECT_EQ(WaitStatus("cancel-1", "cancel"), "cancel");
  EXPECT_TRUE(!stdfs::exists(pool_ / "backup.bin") || stdfs::file_size(pool_ / "backup.bin") == 0);
  EXPECT_TRUE(ReadAll(pool_ / "big.bin") == big_);
}

TEST_F(CoreTaskProgramTest, AMoveKilledAfterItsFirstProgressNoticeLosesNoFile) {
  // A tree and a big file move from the system pool to another pool of the space: a copy
  // across storages, then the sources removed.
  std::map<std::string, std::string> files = {{"big.bin", big_}};
  for (int i = 0; i < 24; ++i) {
    std::string body(256u << 10, '\0');
    for (size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 31 + i * 7 + j / 511) & 0xff);
    const std::string rel = "tree/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    stdfs::create_directories((pool_ / rel).parent_path());
    std::ofstream(pool_ / rel, std::ios::binary) << body;
    files[rel] = body;
  }
  const stdfs::path dest = root_ / "home/alice/main/pool-a1b/moved";
  stdfs::create_directories(dest);

  // The program dies at the first progress notice of the run (its reply held; the run
  // waits for it before it goes on).
  os_->HoldProgress();
  auto r = core_.Post("/tvl/v2/fs/rename", R"({"srcUFIs":["/ufi/pool-raw/syspool/tree","/ufi/pool-raw/syspool/big.bin"],
      "destUFI":"/ufi/pool-raw/pool-a1b/moved","taskUUID":"move-kill"})");
  ASSERT_EQ(r["code"], "A00200") << r.dump() << core_.StderrTail();
  ASSERT_TRUE(os_->WaitProgressHeld()) << core_.StderrTail();
  core_.Kill();
  os_->ReleaseProgress();

  // Every file is whole at its source or whole at its destination.
  int in_place = 0, moved = 0;
  for (const auto& [rel, body] : files) {
    SCOPED_TRACE(rel);
    const bool at_source = stdfs::exists(pool_ / rel) && ReadAll(pool_ / rel) == body;
    const bool at_dest = stdfs::exists(dest / rel) && ReadAll(dest / rel) == body;
    EXPECT_TRUE(at_source || at_dest) << "lost or cut";
    if (!at_source) {
      EXPECT_FALSE(stdfs::exists(pool_ / rel)) << "a source that differs from what it was";
    }
    in_place += at_source;
    moved += at_dest && !at_source;
  }
  EXPECT_EQ(in_place + moved, static_cast<int>(files.size()));
}

// Packing and unpacking through the program's archive routes: a folder packed into a
// ZIP archive, its entries listed, and the archive unpacked into a folder of its own.
TEST_F(CoreTaskProgramTest, CompressPreviewAndExtractThroughTheRoutes) {
  auto c = core_.Post("/tvl/v2/fs/archiver/compress",
                      R"({"srcUFIs":["/ufi/pool-raw/syspool/docs"],"destPUFI":"/ufi/pool-raw/syspool/"})");
  ASSERT_EQ(c["code"], "A00200") << c.dump() << core_.StderrTail();
  // The archive appears under its name only once it is complete.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !stdfs::exists(pool_ / "docs.zip") && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stdfs::exists(pool_ / "docs.zip")) << core_.StderrTail();

  auto p = core_.Post("/tvl/v2/fs/archiver/preview?ufi=/ufi/pool-raw/syspool/docs.zip");
  ASSERT_EQ(p["code"], "A00200") << p.dump();
  std::set<std::string> names;
  for (const auto& e : p["data"]) names.insert(e["ufi"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"docs/", "docs/hello.txt", "docs/sub/", "docs/sub/deep.txt"}));

  auto x = core_.Post("/tvl/v2/fs/archiver/extract?srcUFI=/ufi/pool-raw/syspool/docs.zip"
                      "&destPUFI=/ufi/pool-raw/syspool/unpacked&package=true");
  ASSERT_EQ(x["code"], "A00200") << x.dump();
  const auto out = pool_ / "unpacked/docs/docs/sub/deep.txt";
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !stdfs::exists(out) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ReadAll(out), "deeper") << core_.StderrTail();
  EXPECT_EQ(ReadAll(pool_ / "unpacked/docs/docs/hello.txt"), "hello from the pool");
}

}  // namespace
}  // namespace tvl::stratafs
