// Copy and move tasks from a pool space into a mounted Baidu Netdisk drive of the
// providers' stand-in: the drive's three-step upload carries the file, its blocks are the
// task's progress, and the account's membership bounds the file's size.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::baidu {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Runs copy tasks against a local fake of the provider and checks the outcome on disk. SetUp
// points the provider's hosts at the fake, mounts an account and writes the source file; Record
// then builds a task from that source to the mounted drive. The drive is a local folder named in
// the fake's reply, so tests read results straight from drive_. MountAccount replaces drive_ but
// only returns the uuid, so a caller must store it in uuid_ before calling Record.
class BaiduCopyTaskTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    fake_ = core::tarvehttp::testing::CloudFake::Start();
    for (const auto* s : {&netdisk::kBaiduAPIHost, &netdisk::kBaiduUploadHost, &netdisk::kBaiduOAuthHost}) {
      ::setenv(std::string(s->env).c_str(), fake_->Host().c_str(), 1);
    }
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    // Must follow the setenv calls, so that the REST configuration is built with the fake's CA
    // file already in the environment.
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    ResetOpenAPIForTesting();
    uuid_ = MountAccount("panuser", 0);
    // 9437261 bytes: the count is odd, so no even block size divides it and the last block is a
    // short one.
    data_.resize((9 << 20) + 77);
    // Keeps bits 24 to 31 of the product, so i = 1 gives 0x9E and i = 2 gives 0x3C. The varied
    // bytes make a lost or misplaced block show in the comparison.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 2654435761u) >> 24);
    testing::Put(root_ + "/home/alice/main/syspool/big.bin", data_);
  }
  // Mounts a new account of that membership; its uuid.
  std::string MountAccount(const std::string& name, int64_t vip) {
    auto acc = fake_->Control("POST", "/_sim/account", {{"provider", "baidu"}, {"name", name}, {"vip", vip}});
    drive_ = acc["drive"].get<std::string>();
    stdfs::create_directories(drive_ + "/in");
    configs::VFSConfigs rec;
    rec.UGN = owner_;
    rec.StorageType = "baiduyun";
    rec.Configs = {{"ugn", owner_},
                   {"last_refresh_time", fs::NowMillis()},
                   {"access_token", acc["access_token"]},
                   {"refresh_token", acc["refresh_token"]}};
    auto v = vfs::LoadFromConfig(rec, true);
    EXPECT_TRUE(v) << v.error().msg;
    return v ? (*v)->Configs().UUID : "";
  }
  void TearDown() override {
    // Mounts are destroyed while the fake still runs and the base fixture's folders still exist.
    for (auto& v : vfs::AllMounts()) (void)v->Backend()->Destroy();
    SpacesTest::TearDown();
    fake_.reset();
  }
  task::SFSCopyTask Record(bool move) const {
    task::SFSCopyTask t;
    t.SrcUGN = t.DestUGN = owner_;
    t.SrcUFIs = {*ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/big.bin")};
    t.DestUFI = *ufi::NewUFIFromSerialize("/ufi/baiduyun/" + uuid_ + "/in");
    t.TotalSize = static_cast<int64_t>(data_.size());
    t.TotalFile = 1;
    t.PreferRename = move;
    return t;
  }

  osentity::UserGroupNamespace owner_{"alice", "alice", "main"};
  std::unique_ptr<core::tarvehttp::testing::CloudFake> fake_;
  std::string drive_, uuid_, data_;
};

TEST_F(BaiduCopyTaskTest, CopyAndMoveFromAPoolSpaceWithProgress) {
  // The copy has to come first: it leaves the source in place for the move, which removes it.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    stdfs::remove(drive_ + "/in/big.bin");
    taskcenter::TaskDO task;
    task::SFSCopyTaskProcessor p(Record(move));
    auto st = p.Run(task);
    ASSERT_TRUE(st) << st.error().msg;
    // Compared inside EXPECT_TRUE so that a mismatch does not print nine megabytes.
    EXPECT_TRUE(sutils::testing::ReadAll(drive_ + "/in/big.bin") == data_);
    ASSERT_TRUE(task.Progress);
    EXPECT_EQ(task.Progress->Snapshot().Current, static_cast<int64_t>(data_.size()));
    EXPECT_EQ(stdfs::exists(root_ + "/home/alice/main/syspool/big.bin"), !move);
  }
  // A refused block fails the task with the drive's error and lands nothing.
  testing::Put(root_ + "/home/alice/main/syspool/big.bin", data_);
  stdfs::remove(drive_ + "/in/big.bin");
  // Only the block path is refused. The locate call, at /rest/2.0/pcs/file, still works, so the
  // run gets as far as sending blocks.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/pcs/superfile2"}, {"status", 500}, {"times", 100}}}}});
  taskcenter::TaskDO task;
  task::SFSCopyTaskProcessor p(Record(false));
  auto st = p.Run(task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with(kErrBlockUpload)) << st.error().msg;
  EXPECT_FALSE(stdfs::exists(drive_ + "/in/big.bin"));
  // is_empty throws for a missing folder, so this also shows that the block folder was created.
  EXPECT_TRUE(stdfs::is_empty(root_ + std::string(kBlockDir)));
}

TEST_F(BaiduCopyTaskTest, EachMembershipBoundsTheFileSize) {
  // Sparse sources one byte beyond each limit: refused before anything is sent.
  for (int64_t vip : {0, 1, 2}) {
    SCOPED_TRACE(vip);
    uuid_ = MountAccount("vip" + std::to_string(vip), vip);
    // For type 0 this is 4294967297 bytes, one more than 4 GiB; a file of exactly the limit would
    // pass the size check.
    const int64_t size = LimitsFor(vip).largest + 1;
    const std::string path = root_ + "/home/alice/main/syspool/big.bin";
    stdfs::remove(path);
    { std::ofstream(path, std::ios::binary); }
    stdfs::resize_file(path, static_cast<uintmax_t>(size));
    // Drops the requests made while mounting, so the loop below sees those of the task.
    fake_->ClearRequests();
    auto t = Record(false);
    t.TotalSize = size;
    taskcenter::TaskDO task;
    task::SFSCopyTaskProcessor p(t);
    auto st = p.Run(task);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, kErrOverLimit);
    // Locate and block calls both live under this prefix, so a match would mean the upload had
    // begun.
    for (auto& r : fake_->Requests()) EXPECT_EQ(r["path"].get<std::string>().find("/rest/2.0/pcs/"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(drive_ + "/in/big.bin"));
  }
}

}  // namespace
}  // namespace tvl::stratafs::baidu
