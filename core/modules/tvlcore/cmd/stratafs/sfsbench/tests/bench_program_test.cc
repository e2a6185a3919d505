// The self-test bench and the hash search through the real tarvellecore program as the
// run script starts it: its own sandbox root, free ports, small test trees through
// the bench's settings, and the OS service played by the shared stand-in.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::stratafs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;

class BenchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/sfs-bench.XXXXXX";
    // mkdtemp fills in the X's of the array it is given, so the template must be a writable local
    // array, not a string literal.
    root_ = ::mkdtemp(t);
    pool_ = root_ / "home/alice/main/syspool";
    stdfs::create_directories(pool_ / "d1");
    // Data of the user at the names the copies of a run take: never touched.
    std::ofstream(pool_ / "f1") << "the user's own f1";
    std::ofstream(pool_ / "d1/keep.txt") << "the user's own d1";
    os_.Set("/os/user/token/validate",
            testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    // Keeps the tree to at most 4 * 65536 + 2 * 13 * 4096 = 368640 bytes: four big files and two
    // subtrees of limit+1 small ones. With a share of 0 percent to keep free, a nearly full disk
    // under /tmp does not refuse the preparation.
    core_.Start(root_, os_.Base(),
                {{"TVL_SFS_BENCH_BIG_FILE_SIZE", "65536"},
                 {"TVL_SFS_BENCH_SMALL_FILE_SIZE", "4096"},
                 {"TVL_SFS_BENCH_TREE_LIMIT", "12"},
                 {"TVL_SFS_BENCH_KEEP_FREE_PERCENT", "0"},
                 {"TVL_SFS_BENCH_POLL_MS", "20"},
                 {"TVL_SFS_BENCH_TASK_WAIT_MS", "5000"}});
  }
  // The program stops before its root is removed, so it cannot write into a folder that is being
  // deleted. The error code overload keeps a failed removal from throwing.
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // Members are destroyed in reverse order, so core_ goes before the os_ it was started against.
  stdfs::path root_, pool_;
  testing::OSStandIn os_;
  testing::CoreProgram core_;
};

TEST_F(BenchProgramTest, PrepareListAndRunThroughTheProgram) {
  auto ready = core_.Post("/tvl/v2/bench/sfs/ready/fs/list");
  EXPECT_EQ(ready, (nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}})) << core_.StderrTail();
  EXPECT_EQ(core_.Post("/tvl/v2/bench/sfs/do/test")["msg"], "当前未有就绪的存储");

  // An empty msg means that only the code is compared.
  struct Refusal {
    std::string ufi, code, msg;
  } refusals[] = {
      {"/ufi/alipan/x", "A00500", "目前只测试挂载类型的FS"},
      {"/ufi/ftp/x", "A00500", "初始化VFS失败"},
      {"not-a-ufi", "A00400", ""},
      {"", "A00400", ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.ufi);
    auto got = core_.Post("/tvl/v2/bench/sfs/prepare?ufi=" + r.ufi);
    EXPECT_EQ(got["code"], r.code) << got.dump();
    if (!r.msg.empty()) { EXPECT_EQ(got["msg"], r.msg); }
  }

  // The part of the ufi after the pool name does not move the tree: the files are looked for at
  // the top of the pool, not below ignored/path.
  auto prepared = core_.Post("/tvl/v2/bench/sfs/prepare?ufi=/ufi/pool-raw/syspool/ignored/path");
  ASSERT_EQ(prepared["code"], "A00200") << prepared.dump() << core_.StderrTail();
  EXPECT_EQ(stdfs::file_size(pool_ / ".tarvelle-sfs-test/f1"), 65536u);
  EXPECT_EQ(stdfs::file_size(pool_ / ".tarvelle-sfs-test/d2/d2f"), 65536u);
  std::string list = ReadAll(pool_ / ".tarvelle-sfs-test/md5sum.list");
  EXPECT_TRUE(list.starts_with("/.tarvelle-sfs-test 0\n")) << list.substr(0, 200);

  ready = core_.Post("/tvl/v2/bench/sfs/ready/fs/list");
  // These checks are fatal because the lines after them index data[0].
  ASSERT_EQ(ready["code"], "A00200") << ready.dump();
  ASSERT_TRUE(ready["data"].is_array()) << ready.dump();
  ASSERT_EQ(ready["data"].size(), 1u) << ready.dump();
  EXPECT_EQ(ready["data"][0]["storageType"], "pool-raw");
  EXPECT_EQ(ready["data"][0]["uuid"], "syspool");
  EXPECT_TRUE(ready["data"][0].contains("vfsDesc"));
  EXPECT_FALSE(ready["data"][0].contains("configs"));

  // The tree of the first preparation is still there, so this one fails. The list read above is
  // compared again at the end, which also shows that this attempt did not rewrite it.
  auto again = core_.Post("/tvl/v2/bench/sfs/prepare?ufi=/ufi/pool-raw/syspool");
  EXPECT_EQ(again["code"], "A00500");
  EXPECT_TRUE(again["msg"].get<std::string>().starts_with("初始化VFS数据失败: ")) << again.dump();

  // The run answers at once. This program has no task center (no message bus), so its
  // first copy is refused: the run ends with the failure in its own log, and leaves
  // the storage as it found it.
  auto run = core_.Post("/tvl/v2/bench/sfs/do/test");
  ASSERT_EQ(run["code"], "A00200") << run.dump();
  const stdfs::path log = root_ / "tarvelle/log/sfs-test.log";
  std::string text;
  // The run goes on after its answer, so the log is polled until the failure line appears. When 30
  // seconds pass without it, the loop just ends and the checks below fail with the text read last.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    text = ReadAll(log);
    if (text.find("测试失败: ") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stdfs::is_symlink(log));
  EXPECT_NE(text.find("[DEBU] 开始执行测试,共计[1]个文件系统"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERRO] [SFS-TEST]复制任务开启失败: "), std::string::npos) << text;
  EXPECT_NE(text.find("[ERRO] 测试失败: "), std::string::npos) << text;
  EXPECT_EQ(ReadAll(pool_ / "f1"), "the user's own f1");
  EXPECT_EQ(ReadAll(pool_ / "d1/keep.txt"), "the user's own d1");
  // Looked at right after the failure line shows up, so the run must remove its folder before it
  // logs that line.
  EXPECT_FALSE(stdfs::exists(pool_ / ".tarvelle-sfs-test-run"));
  EXPECT_EQ(ReadAll(pool_ / ".tarvelle-sfs-test/md5sum.list"), list);
}

TEST_F(BenchProgramTest, HashSearchRefusesBadLevelsAndMissingHashes) {
  struct Case {
    std::string query, code, msg;
  } cases[] = {
      {"hash=abc&level=5", "A00500", "hash级别错误"},
      {"hash=abc&level=", "A00400", ""},
      {"level=3", "A00400", ""},
      {"hash=abc&level=3&poolName=../x", "A00400", ""},
  };
  // A level of 5 is refused with A00500 and its own message; an empty level, a missing hash and a
  // pool name with a parent step give A00400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = core_.Post("/tvl/v2/fs/object/hash/exists?" + c.query);
    EXPECT_EQ(got["code"], c.code) << got.dump();
    if (!c.msg.empty()) { EXPECT_EQ(got["msg"], c.msg); }
  }
}

// A tree larger than the storage can spare is refused before anything is written.
TEST(BenchRoomProgramTest, APreparationLargerThanTheStorageCanSpareIsRefused) {
  char t[] = "/tmp/sfs-bench-room.XXXXXX";
  const stdfs::path root = ::mkdtemp(t);
  const stdfs::path pool = root / "home/alice/main/syspool";
  stdfs::create_directories(pool);
  testing::OSStandIn os;
  os.Set("/os/user/token/validate",
         testing::Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
  {
    // This inner scope ends the program before the root is removed below.
    testing::CoreProgram core;
    // Four big files of 2^60 bytes make 2^62, which still fits in 64 bits, so the refusal comes
    // from the size itself and not from a saturated sum.
    core.Start(root, os.Base(), {{"TVL_SFS_BENCH_BIG_FILE_SIZE", std::to_string(int64_t{1} << 60)}});
    auto got = core.Post("/tvl/v2/bench/sfs/prepare?ufi=/ufi/pool-raw/syspool");
    EXPECT_EQ(got["code"], "A00500") << got.dump();
    // The type is tested first because get would throw on a msg that is not a string.
    EXPECT_TRUE(got["msg"].is_string() && got["msg"].get<std::string>().starts_with("存储空间不足")) << got.dump();
    EXPECT_FALSE(stdfs::exists(pool / ".tarvelle-sfs-test"));
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::stratafs
