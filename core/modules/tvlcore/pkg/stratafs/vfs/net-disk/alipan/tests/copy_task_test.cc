// Copy and move tasks from a pool space into a mounted Alipan drive of the providers'
// stand-in: the drive's own upload carries the file, its parts are the task's progress.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::alipan {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

class AlipanCopyTaskTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    SpacesTest::SetUp();
    fake_ = core::tarvehttp::testing::CloudFake::Start();
    ::setenv(std::string(netdisk::kAlipanAPIHost.env).c_str(), fake_->Host().c_str(), 1);
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    auto acc = fake_->Account("alipan", "nick");
    drive_ = acc["drive"].get<std::string>();
    stdfs::create_directories(drive_ + "/in");
    configs::VFSConfigs rec;
    rec.UGN = owner_;
    rec.StorageType = "alipan";
    rec.Configs = {{"ugn", owner_},
                   {"last_refresh_time", fs::NowMillis()},
                   {"device_code", "dev"},
                   {"access_token", acc["access_token"]},
                   {"refresh_token", acc["refresh_token"]},
                   {"expires_in", 7200}};
    auto v = vfs::LoadFromConfig(rec, true);
    ASSERT_TRUE(v) << v.error().msg;
    uuid_ = (*v)->Configs().UUID;
    // 9 MiB and 77 bytes, 9437261 in all: a part size of whole MiBs leaves a short last part.
    data_.resize((9 << 20) + 77);
    // Bits 24 to 31 of the product give bytes that hardly repeat (i = 1 gives 0x9E, i = 2 gives
    // 0x3C), so swapped or doubled parts show up in the comparison.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 2654435761u) >> 24);
    testing::Put(root_ + "/home/alice/main/syspool/big.bin", data_);
  }
  void TearDown() override {
    for (auto& v : vfs::AllMounts()) (void)v->Backend()->Destroy();
    SpacesTest::TearDown();
    fake_.reset();
  }
  task::SFSCopyTask Record(bool move) const {
    task::SFSCopyTask t;
    t.SrcUGN = t.DestUGN = owner_;
    t.SrcUFIs = {*ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/big.bin")};
    t.DestUFI = *ufi::NewUFIFromSerialize("/ufi/alipan/" + uuid_ + "/in");
    t.TotalSize = static_cast<int64_t>(data_.size());
    t.TotalFile = 1;
    // The one difference between the two tasks: a move is a copy task that prefers a rename.
    t.PreferRename = move;
    return t;
  }

  osentity::UserGroupNamespace owner_{"alice", "alice", "main"};
  std::unique_ptr<core::tarvehttp::testing::CloudFake> fake_;
  std::string drive_, uuid_, data_;
};

TEST_F(AlipanCopyTaskTest, CopyAndMoveFromAPoolSpaceWithProgress) {
  // The copy has to run first, because the move takes the source away.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    // The create call refuses a name that is taken, so the file of the copy pass must go before
    // the move.
    stdfs::remove(drive_ + "/in/big.bin");
    taskcenter::TaskDO task;
    task::SFSCopyTaskProcessor p(Record(move));
    auto st = p.Run(task);
    ASSERT_TRUE(st) << st.error().msg;
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(sutils::testing::ReadAll(drive_ + "/in/big.bin") == data_);
    ASSERT_TRUE(task.Progress);
    EXPECT_EQ(task.Progress->Snapshot().Current, static_cast<int64_t>(data_.size()));
    EXPECT_EQ(stdfs::exists(root_ + "/home/alice/main/syspool/big.bin"), !move);
  }
  // A refused part fails the task with the drive's error and lands nothing.
  testing::Put(root_ + "/home/alice/main/syspool/big.bin", data_);
  stdfs::remove(drive_ + "/in/big.bin");
  // Only the PUTs to part links get the 500; the create call still passes, so the error must come
  // from a part.
  fake_->SetMode({{"rules", {{{"method", "PUT"}, {"path", "/_link/"}, {"status", 500}, {"times", 100}}}}});
  taskcenter::TaskDO task;
  task::SFSCopyTaskProcessor p(Record(false));
  auto st = p.Run(task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with(kErrUpload)) << st.error().msg;
  // The failed part returns before the complete call, so the drive has no file to show.
  EXPECT_FALSE(stdfs::exists(drive_ + "/in/big.bin"));
}

}  // namespace
}  // namespace tvl::stratafs::alipan
