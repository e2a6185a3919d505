// The self-test bench in process: the test tree and its check list on the pool space
// backends of a sandbox root, and whole runs whose copy route and task table are
// played by a copier on the host folder, so that every failure of a run can be made.
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/sfsbench.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "common/ufi/ufi.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsbench/bench_log.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsbench {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;

std::string MD5Of(const std::string& data) {
  auto h = utils::NewMD5();
  h->Write(data);
  return h->HexDigest();
}

Settings Small() {
  Settings s;
  s.big_file_size = 70'000;
  s.small_file_size = 3'000;
  s.tree_limit = 15;
  s.keep_free_percent = 0;  // the machine's disk is shared: only the tree's own size counts
  s.poll = 5ms;
  s.task_wait = 5s;
  return s;
}

// What the copier does with a case: copy it, corrupt the copy, refuse it, or leave
// its task in some status.
struct Behaviour {
  std::string status = "success";  // the task row's status after the copy ("" no row)
  bool corrupt = false;            // flips the first byte of every copied f1
  std::string refuse;              // the copy route's failure msg
};

class BenchTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    pool_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(pool_);
    Env env;
    env.settings = Small();
    env.request = [this](const std::string& method, const std::string& path, const nlohmann::json& body,
                         const web::Headers& h) { return Copy(method, path, body, h); };
    env.task_status = [this](const std::string& uuid) -> Result<std::string> {
      std::lock_guard lk(mu_);
      auto it = tasks_.find(uuid);
      return it == tasks_.end() ? std::string() : it->second;
    };
    SetEnv(env);
  }
  void TearDown() override {
    WaitRuns(true);
    SetEnv({});
    SpacesTest::TearDown();
  }

  vfs::VFSPtr Mount(const std::string& type, const std::string& pool = "syspool") {
    stdfs::create_directories(root_ + "/home/alice/main/" + pool);
    configs::VFSConfigs rec;
    rec.UGN = space_;
    rec.StorageType = type;
    rec.UUID = pool;
    auto v = vfs::LoadFromConfig(std::move(rec));
    EXPECT_TRUE(v) << v.error().msg;
    return v ? *v : nullptr;
  }

  // The copy route and the task center: copies on the host folder of the pool.
  Result<nlohmann::json> Copy(const std::string& method, const std::string& path, const nlohmann::json& body,
                              const web::Headers& h) {
    std::lock_guard lk(mu_);
    ++requests_;
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/tvl/v2/fs/copy");
    EXPECT_EQ(h.Get("x-username"), "alice");
    EXPECT_EQ(h.Get("x-token"), "tok");
    EXPECT_EQ(h.Get("x-device-id"), "dev1");
    if (!behaviour_.refuse.empty()) {
      return nlohmann::json{{"code", "A00403"}, {"data", nullptr}, {"msg", behaviour_.refuse}};
    }
    auto host = [&](const std::string& text) {
      auto u = ufi::NewUFIFromSerialize(text);
      EXPECT_TRUE(u) << text;
      return stdfs::path(root_ + "/home/alice/main/" + (u ? u->UUID + u->FullPath : std::string("nowhere")));
    };
    stdfs::path dest = host(body["destUFI"]);
    const auto& srcs = body["srcUFIs"];
    for (const auto& s : srcs) {
      stdfs::path src = host(s);
      stdfs::path to = (srcs.size() == 1 && !stdfs::exists(dest)) ? dest : dest / src.filename();
      stdfs::copy(src, to, stdfs::copy_options::recursive);
      if (behaviour_.corrupt && to.filename() == "f1") {
        std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
        char c;
        f.read(&c, 1);
        f.seekp(0);
        c = static_cast<char>(c ^ 1);
        f.write(&c, 1);
      }
    }
    if (!behaviour_.status.empty()) tasks_[body["taskUUID"]] = behaviour_.status;
    return nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}};
  }

  RunArgs Args(std::vector<vfs::VFSPtr> storages) {
    return RunArgs{space_, "tok", "dev1", std::move(storages)};
  }
  // Every path below the space's pools but the test trees, with file contents.
  std::map<std::string, std::string> Others() {
    std::map<std::string, std::string> out;
    const std::string space = root_ + "/home/alice/main";
    for (auto it = stdfs::recursive_directory_iterator(space); it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().string().substr(space.size());
      if (rel.find("/.tarvelle-sfs-test/") != std::string::npos || rel.ends_with("/.tarvelle-sfs-test")) continue;
      out[rel] = it->is_regular_file() ? ReadAll(it->path()) : "<dir>";
    }
    return out;
  }

  const osentity::UserGroupNamespace space_{"alice", "alice", "main"};
  std::string pool_;
  std::mutex mu_;
  Behaviour behaviour_;
  std::map<std::string, std::string> tasks_;
  int requests_ = 0;
};

TEST_F(BenchTest, TheTestTreeAndItsCheckList) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  auto st = CreateTestStructure(*raw, Small());
  ASSERT_TRUE(st) << st.error().msg;
  const std::string tree = pool_ + "/.tarvelle-sfs-test";
  for (const char* f : {"/f1", "/f2", "/d1/d1f", "/d2/d2f"}) EXPECT_EQ(stdfs::file_size(tree + f), 70'000u) << f;
  EXPECT_NE(ReadAll(tree + "/f1"), ReadAll(tree + "/f2"));
  EXPECT_EQ((stdfs::status(tree).permissions() & stdfs::perms::all), stdfs::perms(0755));

  // Each random subtree: exactly limit+1 entries, named by their counter, files of the
  // small size, folder chains of depth 1 to 4.
  for (const char* sub : {"/d1/d1d", "/d2/d2d"}) {
    SCOPED_TRACE(sub);
    std::set<int> counters;
    int entries = 0;
    for (auto it = stdfs::recursive_directory_iterator(tree + sub); it != stdfs::recursive_directory_iterator();
         ++it) {
      ++entries;
      std::string name = it->path().filename();
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, std::regex("([0-9]+)-[0-9a-zA-Z]{10}"))) << name;
      counters.insert(std::stoi(m[1]));
      // Folders of a chain stand at depths 0 to 3, their files one below.
      EXPECT_LE(it.depth(), it->is_directory() ? 3 : 4) << it->path();
      if (it->is_regular_file()) { EXPECT_EQ(it->file_size(), 3'000u); }
    }
    EXPECT_EQ(entries, 16);
    EXPECT_EQ(counters.size(), 16u);
    EXPECT_EQ(*counters.rbegin(), 15);
  }

  // One line per folder and file, the tree's own folder and the list itself included;
  // every file line carries its MD5, every folder line "0".
  std::string list = ReadAll(tree + "/md5sum.list");
  std::istringstream in(list);
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    std::string path = line.substr(0, sp), md5 = line.substr(sp + 1);
    listed.insert(path);
    if (path == "/.tarvelle-sfs-test/md5sum.list") continue;
    if (stdfs::is_directory(pool_ + path)) {
      EXPECT_EQ(md5, "0") << path;
    } else {
      EXPECT_EQ(md5, MD5Of(ReadAll(pool_ + path))) << path;
    }
  }
  std::set<std::string> on_disk{"/.tarvelle-sfs-test"};
  for (const auto& e : stdfs::recursive_directory_iterator(tree)) on_disk.insert(e.path().string().substr(pool_.size()));
  EXPECT_EQ(listed, on_disk);
  EXPECT_TRUE(list.starts_with("/.tarvelle-sfs-test 0\n"));

  // The list reads back as written; a second preparation fails at its first folder.
  auto loaded = LoadCheckList(*raw);
  ASSERT_TRUE(loaded) << loaded.error().msg;
  EXPECT_EQ(loaded->size(), on_disk.size());
  EXPECT_EQ(loaded->at("/.tarvelle-sfs-test/f1"), MD5Of(ReadAll(tree + "/f1")));
  EXPECT_FALSE(CreateTestStructure(*raw, Small()));
  EXPECT_EQ(ReadAll(tree + "/md5sum.list"), list);
}

TEST_F(BenchTest, TheReadyListHoldsOnlyPreparedMountsInTypeOrder) {
  EXPECT_TRUE(DoGetCurrentReadyFS(space_).empty());
  auto raw = Mount("pool-raw");
  auto meta = Mount("pool-meta");
  ASSERT_TRUE(raw && meta);
  EXPECT_TRUE(DoGetCurrentReadyFS(space_).empty());
  ASSERT_TRUE(CreateTestStructure(*raw, Small()));
  // Both views of the pool see the list: "pool-meta" comes before "pool-raw".
  auto ready = DoGetCurrentReadyFS(space_);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]->Configs().StorageType, "pool-meta");
  EXPECT_EQ(ready[1]->Configs().StorageType, "pool-raw");
  // Another space sees none of them.
  EXPECT_TRUE(DoGetCurrentReadyFS({"bob", "bob", "main"}).empty());
}

TEST_F(BenchTest, ARunChecksEveryPairAndLeavesOnlyWhatWasThere) {
  auto first = Mount("pool-raw");
  auto second = Mount("pool-raw", "pool-a1b");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(CreateTestStructure(*first, Small()));
  ASSERT_TRUE(CreateTestStructure(*second, Small()));
  // The user's own data at the names a run's copies take.
  stdfs::create_directories(pool_ + "/d1");
  std::ofstream(pool_ + "/f1") << "mine";
  std::ofstream(pool_ + "/d1/keep") << "mine too";
  stdfs::create_directories(pool_ + "/.tarvelle-sfs-test-dest");
  std::ofstream(pool_ + "/.tarvelle-sfs-test-dest/f1") << "an earlier run's";
  auto before = Others();
  const std::string list = ReadAll(pool_ + "/.tarvelle-sfs-test/md5sum.list");

  auto ready = DoGetCurrentReadyFS(space_);
  ASSERT_EQ(ready.size(), 2u);
  auto st = RunTest(Args(ready), {});
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(requests_, 2 * 2 * 8);
  EXPECT_EQ(Others(), before);
  EXPECT_EQ(ReadAll(pool_ + "/.tarvelle-sfs-test/md5sum.list"), list);
}

TEST_F(BenchTest, EachFailureEndsTheRunAndItsFolderGoes) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(CreateTestStructure(*raw, Small()));
  std::ofstream(pool_ + "/f1") << "mine";
  struct Case {
    std::string name;
    Behaviour b;
    Settings s;
    std::string error;  // exact, or a prefix ending in ": "
    int requests;
  };
  Settings waits = Small();
  waits.task_wait = 30ms;
  Case cases[] = {
      {"task cancelled", {"cancel", false, ""}, Small(), "任务状态错误", 1},
      {"task failed", {"failed", false, ""}, Small(), "任务状态错误", 1},
      {"task paused", {"paused", false, ""}, Small(), "任务状态错误", 1},
      {"no task row", {"", false, ""}, Small(), "任务获取失败", 1},
      {"task never ends", {"processing", false, ""}, waits, "任务等待超时", 1},
      {"copy refused", {"success", false, "权限不足"}, Small(), "权限不足", 1},
      {"copy differs", {"success", true, ""}, Small(), "[SFS-TEST]MD5校验失败: [/.tarvelle-sfs-test/f1]-[", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      behaviour_ = c.b;
      requests_ = 0;
    }
    Env env;
    env.settings = c.s;
    env.request = [this](const std::string& m, const std::string& p, const nlohmann::json& b, const web::Headers& h) {
      return Copy(m, p, b, h);
    };
    env.task_status = [this](const std::string& uuid) -> Result<std::string> {
      std::lock_guard lk(mu_);
      auto it = tasks_.find(uuid);
      return it == tasks_.end() ? std::string() : it->second;
    };
    SetEnv(env);
    auto st = RunTest(Args({raw}), {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with(c.error)) << st.error().msg;
    EXPECT_EQ(requests_, c.requests);
    EXPECT_FALSE(stdfs::exists(pool_ + "/.tarvelle-sfs-test-run"));
    EXPECT_EQ(ReadAll(pool_ + "/f1"), "mine");
  }
}

TEST_F(BenchTest, CheckListsThatDoNotReadEndTheRunBeforeAnyCopy) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  stdfs::create_directories(pool_ + "/.tarvelle-sfs-test");
  const std::string list = pool_ + "/.tarvelle-sfs-test/md5sum.list";
  struct Case {
    std::string name, text, error;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"carriage returns and a last line without a line feed", "/a 0\r\n/b x y\n/a 1", "",
       {{"/a", "1"}, {"/b", "x y"}}},
      {"an empty line", "/a 0\n\n/b 1\n", std::string(kErrLineFormat), {}},
      {"a line without a blank", "/a 0\n/b\n", std::string(kErrLineFormat), {}},
      {"a line too long", "/a " + std::string(70'000, 'f') + "\n", "failed to read the checksum list: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(list, std::ios::binary | std::ios::trunc) << c.text;
    auto got = LoadCheckList(*raw);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().msg.starts_with(c.error)) << got.error().msg;
    requests_ = 0;
    auto st = RunTest(Args({raw}), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(requests_, 0);
  }
}

TEST_F(BenchTest, ACancelledRunStopsAtItsNextStep) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(CreateTestStructure(*raw, Small()));
  behaviour_.status = "processing";  // the copy never ends
  std::stop_source stop;
  std::jthread canceller([&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (requests_ > 0) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    stop.request_stop();
  });
  auto st = RunTest(Args({raw}), stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "cancelled");
  EXPECT_FALSE(stdfs::exists(pool_ + "/.tarvelle-sfs-test-run"));
}

// One preparation or run of a space at a time, through the routes: a run that waits
// for its copy holds the space until the program's end cancels it.
TEST_F(BenchTest, ASpaceRunsOneSelfTestAtATimeAndTheEndCancelsIt) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(CreateTestStructure(*raw, Small()));
  {
    std::lock_guard lk(mu_);
    behaviour_.status = "processing";  // the copy never ends
  }
  auto app = std::make_shared<web::App>();
  auto& g = app->Root().Group("/tvl/v2/bench/sfs");
  g.POST("/prepare", PrepareTestFile);
  g.POST("/do/test", DoTest);
  web::testing::RouteServer server(app);
  web::Client client;
  auto post = [&](const std::string& target, const std::string& user, bool device = true) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = server.URL(target);
    req.headers.Set("x-username", user);
    req.headers.Set("x-group-name", user);
    req.headers.Set("x-namespace", "main");
    req.headers.Set("x-token", "tok");
    if (device) req.headers.Set("x-device-id", "dev1");
    auto r = client.Do(std::move(req));
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(post("/tvl/v2/bench/sfs/do/test", "alice", false)["msg"], "设备信息为空");
  EXPECT_EQ(post("/tvl/v2/bench/sfs/do/test", "bob")["msg"], "当前未有就绪的存储");
  EXPECT_EQ(post("/tvl/v2/bench/sfs/do/test", "alice")["code"], "A00200");
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu_);
      if (requests_ > 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(post("/tvl/v2/bench/sfs/do/test", "alice")["msg"], "存储自测正在进行中");
  EXPECT_EQ(post("/tvl/v2/bench/sfs/prepare?ufi=/ufi/pool-raw/syspool", "alice")["msg"], "存储自测正在进行中");
  WaitRuns(true);
  EXPECT_FALSE(stdfs::exists(pool_ + "/.tarvelle-sfs-test-run"));
  // Free again: the next preparation fails only because the tree is there.
  auto again = post("/tvl/v2/bench/sfs/prepare?ufi=/ufi/pool-raw/syspool", "alice");
  EXPECT_TRUE(again["msg"].get<std::string>().starts_with("初始化VFS数据失败: ")) << again.dump();
}

// What a tree takes at most, saturating instead of wrapping.
TEST(BenchRoomTest, TreeBytesTakesTheLargestTreeOfTheSettings) {
  Settings huge = Small();
  huge.big_file_size = std::numeric_limits<int64_t>::max();
  Settings none = Small();
  none.big_file_size = 0;
  none.small_file_size = 0;
  struct Case {
    std::string name;
    Settings s;
    uint64_t want;
  } cases[] = {
      {"small trees: four big files, two subtrees of 16 files", Small(), 4 * 70'000 + 2 * 16 * 3'000},
      {"the defaults: 4 GiB and two subtrees of 201 files of 10 MiB", Settings{},
       4 * (uint64_t{1} << 30) + 2 * 201 * (uint64_t{10} << 20)},
      {"sizes past the largest value", huge, std::numeric_limits<uint64_t>::max()},
      {"empty files", none, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TreeBytes(c.s), c.want) << c.name;
}

// A preparation that would leave the storage with less than its share of free room is
// refused before it writes anything; one that fits goes ahead.
TEST_F(BenchTest, APreparationNeverTakesTheRoomTheStorageNeeds) {
  auto raw = Mount("pool-raw");
  ASSERT_TRUE(raw);
  Settings too_big = Small();
  too_big.big_file_size = int64_t{1} << 60;  // more than any disk here
  auto refused = CheckRoom(*raw, too_big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with(std::string(kErrNoRoom) + ": ")) << refused.error().msg;
  EXPECT_TRUE(CheckRoom(*raw, Small())) << "a small tree fits";
  Settings whole = Small();
  whole.keep_free_percent = 100;  // a tree that must leave the whole storage free never fits
  EXPECT_FALSE(CheckRoom(*raw, whole));

  Env env;
  env.settings = too_big;
  SetEnv(env);
  web::testing::RouteServer server("/tvl/v2/bench/sfs", [](web::RouteGroup& g) { g.POST("/prepare", PrepareTestFile); });
  auto got = server.Call("POST", "/prepare?ufi=/ufi/pool-raw/syspool", "alice");
  EXPECT_EQ(got.code(), "A00500") << got.body;
  EXPECT_TRUE(got.msg().starts_with(std::string(kErrNoRoom))) << got.body;
  EXPECT_FALSE(stdfs::exists(pool_ + "/.tarvelle-sfs-test")) << "nothing written";
}

TEST(BenchLogTest, LinesAndPeriodFiles) {
  char tmpl[] = "/tmp/tvl-benchlog-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  {
    sutils::ScopedRoot scoped(root);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    auto t0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 11h + 40min + 2s;
    std::chrono::system_clock::time_point now = t0;
    std::source_location at = std::source_location::current();
    EXPECT_EQ(BenchLog::Format(BenchLevel::kInfo, now, "消息", at),
              "2026-12-18 11:40:02 [INFO] 消息 [bench_test.cc:" + std::to_string(at.line()) + "]\n");
    const stdfs::path dir = root + "/tarvelle/log";
    stdfs::create_directories(dir);
    // A period file four days old goes when a period starts; one of two days stays.
    std::ofstream(dir / "sfs-test.log.202612140000") << "old";
    std::ofstream(dir / "sfs-test.log.202612160000") << "recent";
    stdfs::last_write_time(dir / "sfs-test.log.202612140000", stdfs::file_time_type::clock::now() - 96h);
    stdfs::last_write_time(dir / "sfs-test.log.202612160000", stdfs::file_time_type::clock::now() - 48h);
    {
      BenchLog log([&] { return now; });
      log.Log(BenchLevel::kDebug, "first");
      now = t0 + 23h;
      log.Log(BenchLevel::kError, "same period");
      now = t0 + 24h;
      log.Log(BenchLevel::kWarn, "next period");
    }
    EXPECT_FALSE(stdfs::exists(dir / "sfs-test.log.202612140000"));
    EXPECT_TRUE(stdfs::exists(dir / "sfs-test.log.202612160000"));
    std::string first = ReadAll(dir / "sfs-test.log.202612181140");
    EXPECT_NE(first.find("2026-12-18 11:40:02 [DEBU] first [bench_test.cc:"), std::string::npos) << first;
    EXPECT_NE(first.find("2026-12-19 10:40:02 [ERRO] same period ["), std::string::npos) << first;
    EXPECT_EQ(first.find("next period"), std::string::npos);
    EXPECT_EQ(first.find("\x1b["), std::string::npos);
    EXPECT_EQ(stdfs::read_symlink(dir / "sfs-test.log"), "sfs-test.log.202612191140");
    EXPECT_NE(ReadAll(dir / "sfs-test.log").find("[WARN] next period"), std::string::npos);
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::stratafs::sfsbench
