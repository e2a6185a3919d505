// Copies and moves between a USB stick and an SMB share as tasks of the real
// task-center client (a real NATS server), the share served by a real Samba server of
// the test and mounted through the virtual appliance's CIFS mount.
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/task_center_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/testing/smb_server.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"

namespace tvl::stratafs::task {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sutils::testing::ReadAll;
using testing::Put;

// Copies and moves files between a mounted USB stick and an SMB share and checks the host folders
// behind both. SetUp starts the task center, fills and mounts the stick, starts the Samba server,
// mounts its share and finally installs a CopyEnv that allows everything. The tests queue requests
// with RunTask and compare files by host path. TearDown goes the other way: tasks end first, then
// the mounts, then the server the share depends on.
class SMBCopyTest : public testing::TaskCenterTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartTaskCenter({std::make_shared<SFSCopyTaskProcessor>()}));
    // The stick: a host folder mounted as the OS service would announce it.
    stick_ = root_ + "/mnt/5A1C-77E0";
    // Filled before the mount, so the stick already has its content when it is announced.
    stdfs::create_directories(stick_ + "/photos/2024");
    Put(stick_ + "/photos/a.jpg", "jpeg-a");
    Put(stick_ + "/photos/2024/b.jpg", "jpeg-b");
    Put(stick_ + "/notes.txt", "notes");
    osentity::BlockDevice dev;
    dev.Name = "sdf1";
    dev.Tran = "usb";
    dev.Label = "STICK";
    ASSERT_TRUE(device::MountBlockDevice(dev, "/mnt/5A1C-77E0"));
    // The share.
    served_ = root_ + "/srv/backup";
    stdfs::create_directories(served_);
    // Has to run before the share is mounted, because the mount's settings take the server's
    // address from it.
    auto st = server_.Start(root_, {{"backup", served_}}, {{samba::testing::kUserA, "pw-a"}});
    ASSERT_TRUE(st) << st.error().msg;
    auto smb = vfs::LoadFromConfig({.UGN = Alice(),
                                    .StorageType = "smb-client",
                                    .UUID = "",
                                    .Configs = {{"ugn", Alice()},
                                                {"host", server_.Addr()},
                                                {"user", samba::testing::kUserA},
                                                {"password", "pw-a"},
                                                {"namespace", "backup"}},
                                    .VfsDesc = std::nullopt});
    ASSERT_TRUE(smb) << smb.error().msg;
    // The configuration leaves the UUID empty, so the one the mount ended up with is read back;
    // Share() needs it to build its paths.
    smb_uuid_ = (*smb)->Configs().UUID;

    CopyEnv env;
    // Rights are not the subject here, so both checks agree to everything, and no on_block hook is
    // set to hold a copy.
    env.check_write = [](const UGN&, const std::string&) -> Status { return Ok(); };
    env.can_remove = [](const UGN&) { return true; };
    env.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) { return RequestTask(t); };
    SetCopyEnv(env);
  }
  void TearDown() override {
    StopTaskCenter();
    SetCopyEnv({});
    // Mounts are removed while the server still answers, and the wait for storage events also
    // comes before it stops.
    for (const auto& v : vfs::AllMounts()) (void)vfs::Destroy(v);
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    server_.Stop();
    TaskCenterTest::TearDown();
  }
  static UGN Alice() { return {"alice", "alice", "main"}; }
  // The id in the path is the last part of the stick's mount point, /mnt/5A1C-77E0.
  std::string Stick(const std::string& p) { return "/ufi/usb/5A1C-77E0" + p; }
  std::string Share(const std::string& p) { return "/ufi/smb-client/" + smb_uuid_ + p; }

  // Queues a request and waits for the task's end; the final status.
  std::string RunTask(SFSCopyTaskReq req) {
    // Forgets the previous row's task so the wait can't end on its status.
    ForgetLastTask();
    auto st = NewSFSCopyTask(Alice(), std::move(req));
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    if (!st) return "refused";
    return WaitLastTask();
  }

  std::string stick_, served_, smb_uuid_;
  samba::testing::SMBServer server_;
};

TEST_F(SMBCopyTest, FromTheStickOntoTheShareAndBack) {
  struct Case {
    std::string name;
    SFSCopyTaskReq req;
    std::map<std::string, std::string> after;  // host path -> content, "<none>" absent
  };
  const std::vector<Case> cases = {
      {"copy of a folder onto the share",
       {{Stick("/photos")}, Share("/"), "main", false, "", ""},
       {{served_ + "/photos/a.jpg", "jpeg-a"}, {served_ + "/photos/2024/b.jpg", "jpeg-b"},
        {stick_ + "/photos/a.jpg", "jpeg-a"}}},
      {"move of a file onto the share removes it from the stick",
       {{Stick("/notes.txt")}, Share("/photos"), "main", true, "", ""},
       {{served_ + "/photos/notes.txt", "notes"}, {stick_ + "/notes.txt", "<none>"}}},
      {"move back from the share onto the stick",
       {{Share("/photos/notes.txt")}, Stick("/"), "main", true, "", ""},
       {{stick_ + "/notes.txt", "notes"}, {served_ + "/photos/notes.txt", "<none>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTask(c.req), taskcenter::kStatusSuccess) << ErrMsg();
    // Both sides are checked on the host, so a copy must leave its source and a move must clear
    // it.
    for (const auto& [p, want] : c.after) {
      if (want == "<none>") {
        EXPECT_FALSE(stdfs::exists(p)) << p;
      } else {
        EXPECT_EQ(ReadAll(p), want) << p;
      }
    }
  }
}

}  // namespace
}  // namespace tvl::stratafs::task
